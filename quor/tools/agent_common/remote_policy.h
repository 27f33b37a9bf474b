#pragma once
// What remote clients may write into the robot's graph. By default they may
// not publish joint commands, report an "ethercat" diagnostic (the
// controller host stops on an EtherCAT error), nor call the EtherCAT
// maintenance and upgrade services or the controller manager's switch
// service. QUOR_AGENT_REMOTE_WRITE lists names that are open anyway.
#include <cstdint>
#include <string>

namespace quor {

// Topic names carry their leading "/".
bool remotePublishAllowed(const std::string& topic);
bool remoteCallAllowed(const std::string& service);
// A diagnostic with this name may come from a remote client.
bool remoteDiagnosticAllowed(const std::string& name);

// The "/diagnostics_value" topic, whose messages are checked one by one.
extern const char* const kDiagnosticsTopic;
// Decodes one encoded diagnostic; empty when it does not decode.
bool diagnosticName(const uint8_t* data, uint32_t length, std::string* name);

}  // namespace quor
