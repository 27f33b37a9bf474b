#include "dorvex/robot_info.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "dorvex/utils.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"

namespace dorvex {

RobotInfo* RobotInfo::getInstance() {
  static RobotInfo* instance = new RobotInfo;  // the status thread uses it until exit
  return instance;
}

RobotInfo::RobotInfo()
    : info_table_{{"sn", ""},
                  {"lan_index", "1"},
                  {"mac", "Unknow"},
                  {"software_version", "Unknow"},
                  {"pms_version", "Unknow"},
                  {"ecm_version", "Unknow"},
                  {"motor_version", "Unknow"},
                  {"imu", "Unknow"},
                  {"camera", "Unknow"},
                  {"camera_service", "Disabled"},
                  {"ethercat", "Unknow"}} {
  info_table_["sn"] = robotkit::ImptData::getSN();
  info_table_["software_version"] = kSoftwareVersion;
  robotkit::Diagnostics::subscribe([this](const robotkit::Diagnostics::MsgPtr& m) { diagHandle_(m); });
  std::string mac;
  Utils::ExecuteCmd("get_mac_addr", mac);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "mac addr:%s", mac.c_str());
  if (!mac.empty()) {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_table_["mac"] = mac;
  }
  std::thread([this] { statusLoop(); }).detach();
  robotkit::Diagnostics::publish("lan_index", 0, 0, "1");
}

void RobotInfo::statusLoop() {
  for (unsigned long cycle = 0;; ++cycle) {
    getDeviceStatus();
    if (cycle % 10 == 0) checkCameraSrvStatus();
    toJsonString(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::string RobotInfo::toJsonString(bool update) {
  std::lock_guard<std::mutex> lock(info_mutex_);
  if (update)
    for (const auto& kv : info_table_) info_json_[kv.first] = quor::json::String(kv.second);
  info_text_ = quor::json::Writer::ToString(quor::json::UnknownElement(info_json_));
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "data:%s", info_text_.c_str());
  return info_text_;
}

void RobotInfo::setLanIndex(const std::string& text) {
  // Leading decimal integer, clamped to the int range; 0 without one.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  ROBOTKIT_LOG(robotkit::LOG_WARN, "switch lan_index:%d->%.64s", lan_index_, text.c_str());
  lan_index_ = static_cast<int>(v);
  {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_table_["lan_index"] = text;
  }
  robotkit::Diagnostics::publish("lan_index", 0, 0, std::to_string(lan_index_));
}

void RobotInfo::checkCameraSrvStatus() {
  if (Utils::System("enable_camera_srv is_running") == 0) {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_table_["camera"] = "Running";
    info_table_["camera_service"] = "Enabled";
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "camera is running!");
    return;
  }
  const bool found = Utils::System("enable_camera_srv find_camera") == 0;
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_table_["camera"] = found ? "Found" : "Not found";
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "%s", found ? "camera is found!" : "camera is not found!");
}

void RobotInfo::getDeviceStatus() {
  std::string temp, usage, mem;
  // Asked every few seconds: a reading that keeps failing is said once at
  // ERROR (and again once it has worked in between), then at DEBUG.
  static bool temp_failed = false;
  const bool temp_run = Utils::ExecuteCmd("sensors|grep Core|awk -F '(' '{print $1}'", temp) == 0;
  if (!temp_run || temp.empty()) {
    ROBOTKIT_LOG(temp_failed ? robotkit::LOG_DEBUG : robotkit::LOG_ERROR, "%s",
                 temp_run ? "get cpu temp output empty" : "get cpu temp fail");
    temp_failed = true;
  } else {
    temp_failed = false;
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "get cpu temp ok");
  }
  // The idle figure is the number before "id,", which top may print
  // without a blank after the previous comma ("ni,100.0 id,").
  if (Utils::ExecuteCmd("top -bn1|grep Cpu|awk '{s=$0; sub(/ *id,.*/, \"\", s); n=split(s, a, /[ ,:]+/); "
                        "usage=100-a[n]} END {print usage \"%\"}'",
                        usage) != 0)
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "get cpu useage fail");
  else if (usage.empty())
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "get cpu useage output empty");
  else
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "get cpu usage ok");
  if (Utils::ExecuteCmd("free|awk 'NR==2{printf \"%.1f%%\", $3/$2 * 100}'", mem) != 0)
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "get memory useage fail");
  else if (mem.empty())
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "get memory useage output empty");
  else
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "get mem usage ok");
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "\nmem_usage:%s\ncpu_usage:%scpu_temp:\n%s", mem.c_str(), usage.c_str(),
               temp.c_str());
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_json_["cpu_temp"] = quor::json::String(temp);
  info_json_["cpu_usage"] = quor::json::String(usage);
  info_json_["mem_usage"] = quor::json::String(mem);
}

void RobotInfo::diagHandle_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg) {
  if (!msg) return;
  ROBOTKIT_LOG(robotkit::LOG_INFO, "name:%s level:%d code:%d msg:%s", msg->name.c_str(), msg->level, msg->code,
               msg->message.c_str());
  static const char* const watched[] = {"camera", "imu", "ethercat", "pms_version", "ecm_version", "motor_version"};
  bool known = false;
  for (const char* w : watched) known = known || msg->name == w;
  if (!known) return;
  {
    std::lock_guard<std::mutex> lock(info_mutex_);
    if (msg->level == 2) {
      info_table_[msg->name] = "ERROR(" + msg->message + ")";
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "exception: %s:%s", msg->name.c_str(), msg->message.c_str());
    } else if (msg->level == 0) {
      const bool version = msg->name.find("_version") != std::string::npos;
      info_table_[msg->name] = version ? msg->message : "OK";
      if (version) ROBOTKIT_LOG(robotkit::LOG_DEBUG, "%s:%s", msg->name.c_str(), msg->message.c_str());
    }
  }
  toJsonString(true);
}

std::string RobotInfo::entry(const std::string& key) {
  std::lock_guard<std::mutex> lock(info_mutex_);
  auto it = info_table_.find(key);
  return it == info_table_.end() ? std::string() : it->second;
}

}  // namespace dorvex
