#pragma once
// What a remote application shows about the robot: identity, versions,
// device states, CPU and memory figures, MAC address and the language index.
// Refreshed from the diagnostics and by a status thread every second.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "platform/json/json.h"
#include "robotkit/version.h"

namespace dorvex {

using robotkit::kSoftwareVersion;

class RobotInfo {
 public:
  // The one instance; created on the first call and never destroyed.
  static RobotInfo* getInstance();

  std::string toJsonString(bool update);
  void setLanIndex(const std::string& text);
  int lanIndex() const { return lan_index_; }
  void checkCameraSrvStatus();
  void getDeviceStatus();
  // One entry of the table ("" when missing).
  std::string entry(const std::string& key);

 private:
  RobotInfo();
  void diagHandle_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg);
  void statusLoop();

  std::map<std::string, std::string> info_table_;
  quor::json::Object info_json_;
  std::string info_text_;
  std::mutex info_mutex_;
  int lan_index_ = 1;
};

}  // namespace dorvex
