#pragma once
// Reading of policy parameter files: every read starts again at the root key
// "LeggedRobotCfg"; a missing key or a value that does not convert throws
// std::runtime_error naming the key path.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <map>
#include <vector>
#include <stdexcept>
#include <string>

#include "quor/os/core.h"

namespace pointfoot {
namespace params {

// Parses the parameter file at path into doc. A file that does not exist
// logs "cfgFile: %s, no exists!" and gives false; other failures throw.
inline bool loadParamFile(const std::string& path, YAML::Node& doc) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "loadCfg", true, "cfgFile: %s, no exists!", path.c_str());
    return false;
  }
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  doc = YAML::Load(in);
  return true;
}

using KeyPath = std::initializer_list<const char*>;

inline std::string pathText(KeyPath keys) {
  std::string s = "LeggedRobotCfg";
  for (const char* k : keys) s += std::string("/") + k;
  return s;
}

// The node at LeggedRobotCfg/keys...; throws when a step is missing or a
// section is not a mapping. With optional, a missing step gives an undefined
// node instead.
inline YAML::Node find(const YAML::Node& node, const char* const* key, const char* const* end, std::string where,
                bool optional) {
  if (key == end) return node;
  if (!node.IsMap()) {
    if (optional && !node.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
    if (optional && node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    throw std::runtime_error(where + " is not a mapping");
  }
  const YAML::Node child = node[*key];
  where += std::string("/") + *key;
  if (!child.IsDefined()) {
    if (optional) return YAML::Node(YAML::NodeType::Undefined);
    throw std::runtime_error("missing key " + where);
  }
  return find(child, key + 1, end, where, optional);
}

inline YAML::Node at(const YAML::Node& doc, KeyPath keys, bool optional = false) {
  if (!doc.IsMap()) throw std::runtime_error("the file is not a mapping");
  const YAML::Node cfg = doc["LeggedRobotCfg"];
  if (!cfg.IsDefined()) {
    if (optional) return YAML::Node(YAML::NodeType::Undefined);
    throw std::runtime_error("missing key LeggedRobotCfg");
  }
  return find(cfg, keys.begin(), keys.end(), "LeggedRobotCfg", optional);
}

// Numbers must be finite: a NaN or infinity in a parameter file would reach
// the motors through every gain, scale and limit computed from it.
template <class T>
T read(const YAML::Node& doc, KeyPath keys) {
  const YAML::Node node = at(doc, keys);
  T v;
  try {
    v = node.as<T>();
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(pathText(keys) + ": " + e.what());
  }
  if constexpr (std::is_floating_point<T>::value) {
    if (!std::isfinite(v)) throw std::runtime_error(pathText(keys) + " must be a finite number");
  }
  return v;
}

// Stiffnesses, divisors, scales and limits: finite and above 0.
inline float readAbove0(const YAML::Node& doc, KeyPath keys) {
  const float v = read<float>(doc, keys);
  if (v == 0.0f) throw std::runtime_error(pathText(keys) + " must not be 0");
  if (!(v > 0.0f)) throw std::runtime_error(pathText(keys) + " must be above 0");
  return v;
}

// Damping gains and filter constants: finite and not negative.
inline float readNotNegative(const YAML::Node& doc, KeyPath keys) {
  const float v = read<float>(doc, keys);
  if (v < 0.0f) throw std::runtime_error(pathText(keys) + " must not be negative");
  return v;
}

inline int readSize(const YAML::Node& doc, KeyPath keys) {
  int v = read<int>(doc, keys);
  if (v < 0) throw std::runtime_error(pathText(keys) + " must not be negative");
  return v;
}

// A mapping of joint name to angle at LeggedRobotCfg/keys, in file order;
// absent or empty gives no joints. A repeated name is refused: the pose
// vector would be shorter than the joint list.
inline void readJointAngles(const YAML::Node& doc, KeyPath keys, std::vector<std::string>& names,
                            std::map<std::string, double>& angles) {
  const YAML::Node node = at(doc, keys, true);
  const std::string where = pathText(keys);
  const size_t n = (node.IsMap() || node.IsSequence()) ? node.size() : 0;
  names.resize(n);
  if (n > 0 && !node.IsMap()) throw std::runtime_error(where + " is not a mapping");
  size_t i = 0;
  for (auto it = node.begin(); i < n && it != node.end(); ++it, ++i) {
    if (!it->first.IsScalar()) throw std::runtime_error(where + ": a joint name is not a scalar");
    const std::string name = it->first.as<std::string>();
    double value;
    try {
      value = it->second.as<double>();
    } catch (const YAML::Exception& e) {
      throw std::runtime_error(where + "/" + name + ": " + e.what());
    }
    if (!std::isfinite(value)) throw std::runtime_error(where + "/" + name + " must be a finite number");
    if (angles.count(name)) throw std::runtime_error("duplicate joint name " + name + " in " + where);
    angles[name] = value;
    names[i] = name;
  }
}

}  // namespace params
}  // namespace pointfoot
