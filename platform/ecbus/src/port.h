#pragma once
#include <memory>
#include <string>

#include "platform/ecbus/ecbus.h"

namespace ecbus {
// Raw packet socket on `ifname`, receiving EtherCAT frames only.
std::unique_ptr<Transport> openRaw(const std::string& ifname, std::string* err);
// Both channels of one in-memory wire.
std::unique_ptr<Transport> openMemory(FrameHandler handler);
}  // namespace ecbus
