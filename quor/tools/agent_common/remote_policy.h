#pragma once
// What remote clients may write into the robot's graph. Reading is open: a
// remote client may subscribe to anything but a service's requests. Writing
// is closed: a remote publish, service call or service server passes only
// when its name is on the allow-list, which holds what the robot's off-board
// peers send (outside boards' diagnostics, a remote IMU stream, the
// motion-capture pose) plus the names that QUOR_AGENT_REMOTE_WRITE lists.
// Everything that moves the robot, sets its calibration or upgrades it stays
// local unless the operator lists it; no service is served from outside
// unless listed (a server answers the robot's own callers).
#include <cstdint>
#include <string>

namespace quor {

// Topic names carry their leading "/".
bool remotePublishAllowed(const std::string& topic);
bool remoteCallAllowed(const std::string& service);
// Serving a service, or subscribing to its requests ("<service>|svc").
bool remoteServeAllowed(const std::string& service);
bool remoteSubscribeAllowed(const std::string& topic);
// A diagnostic may come from a remote client when its name is listed and its
// frame_id is none that a reader acts on whatever the name ("fallover",
// "contact": the controllers' reports). Empty when allowed, else why not.
std::string remoteDiagnosticRefusal(const std::string& name, const std::string& frame_id);

// The "/diagnostics_value" topic, whose messages are checked one by one.
extern const char* const kDiagnosticsTopic;
// Decodes one encoded diagnostic's name and frame_id; false when it does not
// decode.
bool diagnosticFields(const uint8_t* data, uint32_t length, std::string* name, std::string* frame_id);

}  // namespace quor
