#pragma once
// What remote clients may write into the robot's graph. Reading is open: a
// remote client may subscribe to anything. Writing is closed: a remote
// publish or service call passes only when its name is on the allow-list,
// which holds what the robot's off-board peers send (outside boards'
// diagnostics, a remote IMU stream, the motion-capture pose) plus the names
// that QUOR_AGENT_REMOTE_WRITE lists. Everything that moves the robot, sets
// its calibration or upgrades it stays local unless the operator lists it.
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
