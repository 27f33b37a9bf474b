#include "quor/tools/agent_common/remote_policy.h"

#include <algorithm>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/tools/agent_common/agent_profile.h"

namespace quor {

const char* const kDiagnosticsTopic = "/diagnostics_value";

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool listed(const std::string& name) {
  const auto& list = agentProfile().remote_write;
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Joint command topics of every robot type ("RobotCmdPointFoot",
// "Calibration/RobotCmdPointFoot", "RobotCmdWheel", ...), in any namespace.
bool jointCommandTopic(const std::string& topic) {
  const size_t slash = topic.rfind('/');
  const std::string last = slash == std::string::npos ? topic : topic.substr(slash + 1);
  return startsWith(last, "RobotCmd");
}

bool guardedService(const std::string& service) {
  return startsWith(service, "/srv/upgrade/") || startsWith(service, "/srv/ethercat/") ||
         endsWith(service, "/controller_manager/switch_controller");
}

}  // namespace

bool remotePublishAllowed(const std::string& topic) {
  if (listed(topic)) return true;
  if (jointCommandTopic(topic)) return false;
  // Requests of a service travel on "<service>|svc": publishing there is a call.
  if (endsWith(topic, "|svc")) return remoteCallAllowed(topic.substr(0, topic.size() - 4));
  return true;
}

bool remoteCallAllowed(const std::string& service) { return listed(service) || !guardedService(service); }

bool remoteDiagnosticAllowed(const std::string& name) { return name != "ethercat"; }

bool diagnosticName(const uint8_t* data, uint32_t length, std::string* name) {
  diagnostic_msgs::DiagnosticValue value;
  try {
    value.deserialize(const_cast<uint8_t*>(data), static_cast<int>(length));
  } catch (const std::exception&) {
    return false;
  }
  *name = value.name;
  return true;
}

}  // namespace quor
