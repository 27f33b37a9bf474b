#include "quor/tools/agent_common/remote_policy.h"

#include <algorithm>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/tools/agent_common/agent_profile.h"

namespace quor {

const char* const kDiagnosticsTopic = "/diagnostics_value";

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Topics that off-board peers publish into the robot.
const char* const kRemoteTopics[] = {
    // Outside boards report on the common topic; each record is judged by
    // its name (kRemoteDiagnostics).
    "/diagnostics_value",
    // Power board: battery level (element 6) read by the behaviour tree.
    "/device_status",
    // A remote client streaming raw IMU samples into the topic-fed filter.
    "/EstimatorStateTemp",
    // The outside motion-capture system: ground truth for the estimator's
    // comparison mode.
    "/ground_truth_pose",
};

// Diagnostic names that off-board peers report.
const char* const kRemoteDiagnostics[] = {
    "robot-ctrl",      // outside controller board: its faults damp the robot
    "emergency_stop",  // emergency-stop board: pressed / released
    "crit_low_bat",    // power board: critically low battery
    "battery",         // power board: battery state, shown to SDK clients
    "pms_version",     // power management board: its firmware version
    "camera",          // camera board: its state, shown to SDK clients
};

// Frame words the behaviour app acts on under any name: a fall or a foot
// contact reported by the running controller.
const char* const kLocalFrames[] = {"fallover", "contact"};

// No service is called or served by an off-board peer; "/srv/upgrade" in
// particular is the robot manager's, behind its password.

template <size_t N>
bool among(const char* const (&table)[N], const std::string& name) {
  return std::any_of(table, table + N, [&](const char* entry) { return name == entry; });
}

// QUOR_AGENT_REMOTE_WRITE entries carry a leading "/" (added when missing).
bool listed(const std::string& name) {
  const auto& list = agentProfile().remote_write;
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool remotePublishAllowed(const std::string& topic) {
  // Requests of a service travel on "<service>|svc": publishing there is a call.
  if (endsWith(topic, "|svc")) return remoteCallAllowed(topic.substr(0, topic.size() - 4));
  return listed(topic) || among(kRemoteTopics, topic);
}

bool remoteCallAllowed(const std::string& service) { return listed(service); }

bool remoteServeAllowed(const std::string& service) { return listed(service); }

bool remoteSubscribeAllowed(const std::string& topic) {
  // Subscribed requests reach the subscriber as they reach a server.
  return !endsWith(topic, "|svc") || remoteServeAllowed(topic.substr(0, topic.size() - 4));
}

std::string remoteDiagnosticRefusal(const std::string& name, const std::string& frame_id) {
  if (!among(kRemoteDiagnostics, name) && (name.empty() || name[0] == '/' || !listed("/" + name)))
    return "remote clients may not report it";
  if (among(kLocalFrames, frame_id)) return "remote clients may not report frame_id \"" + frame_id + "\"";
  return std::string();
}

bool diagnosticFields(const uint8_t* data, uint32_t length, std::string* name, std::string* frame_id) {
  diagnostic_msgs::DiagnosticValue value;
  try {
    value.deserialize(const_cast<uint8_t*>(data), static_cast<int>(length));
  } catch (const std::exception&) {
    return false;
  }
  *name = value.name;
  *frame_id = value.header.frame_id;
  return true;
}

}  // namespace quor
