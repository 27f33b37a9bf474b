#include "robotkit/drive_file.h"

#include <algorithm>

#include "quor/os/param.h"

namespace robotkit {

namespace {

std::string firstUnknownKey(const YAML::Node& root) {
  if (!root.IsMap()) return "";
  const std::vector<std::string>& keys = driveFileKeys();
  for (const auto& entry : root) {
    std::string key;
    try {
      key = entry.first.as<std::string>();
    } catch (const std::exception&) {
      return "(a key that is not text)";
    }
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return key;
  }
  return "";
}

// The record's lists that carry a value rule, with their keys, in the order
// they are checked.
template <class Visit>
void visitCheckedLists(const DriveFile& f, Visit&& visit) {
  visit("motor_current_limit", f.motor_current_limit);
  visit("gear_ratio", f.gear_ratio);
  visit("tau_current_ratio", f.tau_current_ratio);
  visit("qvel_alpha", f.qvel_alpha);
}

// The text's YAML root; a null node (no map) for a text that does not parse.
YAML::Node loadText(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const std::exception&) {
    return YAML::Node();
  }
}

// The first fault of the list `key` of `root`, read as numbers.
std::string badTextList(const YAML::Node& root, const std::string& key) {
  const YAML::Node list = root[key];
  if (!list) return "";
  if (!list.IsSequence()) return key + ": not a list of numbers";
  std::vector<double> values;
  for (size_t i = 0; i < list.size(); ++i) {
    try {
      values.push_back(list[i].as<double>());
    } catch (const std::exception&) {
      return key + "[" + std::to_string(i) + "]: not a number";
    }
  }
  const DriveValueFault f = checkDriveList(key, values);
  return f ? f.text() : "";
}

}  // namespace

const std::vector<std::string>& driveFileKeys() {
  static const std::vector<std::string> keys = {
      "robot_type", "motor_num",   "device_name",  "encoder_bit", "encoder_type",      "motor_current_limit",
      "motor_dir",  "motor_order", "motor_enable", "gear_ratio",  "tau_current_ratio", "qvel_alpha"};
  return keys;
}

std::string readDriveFile(const std::string& path, DriveFile& file) {
  const quor::Param p(path);
  p.get("robot_type", file.robot_type);
  p.get("motor_num", file.motor_num);
  p.get("device_name", file.device_name);
  p.get("encoder_bit", file.encoder_bit);
  p.get("encoder_type", file.encoder_type);
  p.get("motor_current_limit", file.motor_current_limit);
  p.get("motor_dir", file.motor_dir);
  p.get("motor_order", file.motor_order);
  p.get("motor_enable", file.motor_enable);
  p.get("gear_ratio", file.gear_ratio);
  p.get("tau_current_ratio", file.tau_current_ratio);
  p.get("qvel_alpha", file.qvel_alpha);
  return firstUnknownKey(p.getParamRoot());
}

std::string firstUnknownDriveKey(const std::string& text) { return firstUnknownKey(loadText(text)); }

DriveValueFault checkDriveFile(const DriveFile& f) {
  DriveValueFault fault;
  visitCheckedLists(f, [&fault](const char* key, const auto& values) {
    if (!fault) fault = checkDriveList(key, values);
  });
  return fault;
}

std::string checkDriveText(const std::string& text) {
  const YAML::Node root = loadText(text);
  if (!root.IsMap()) return "";
  std::string bad;
  visitCheckedLists(DriveFile{}, [&](const char* key, const auto&) {
    if (bad.empty()) bad = badTextList(root, key);
  });
  for (const char* key : {"joint_offset", "joint_limit"})
    if (bad.empty()) bad = badTextList(root, key);
  return bad;
}

}  // namespace robotkit
