#pragma once
#include <memory>
#include <string>

#include "platform/ecbus/ecbus.h"

namespace ecbus {
// Raw packet socket on `ifname` receiving the EtherCAT frames of one channel
// (real-time exchange or shared).
std::unique_ptr<Transport> openRaw(const std::string& ifname, bool rt, std::string* err);
// Both channels of one in-memory wire.
std::unique_ptr<Transport> openMemory(FrameHandler handler);
}  // namespace ecbus
