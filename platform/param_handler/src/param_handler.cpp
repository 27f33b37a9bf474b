#include "param_handler/param_handler.h"

#include <filesystem>
#include <system_error>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

ParamHandler::ParamHandler(const std::string& file) : file_(file) {
  // A folder opens as a stream and fails inside the parser, which then leaks
  // its buffers: refuse anything but a regular file first.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error("cannot read parameter file " + file + ": not a regular file");
  try {
    config_ = YAML::LoadFile(file);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read parameter file " + file + ": " + e.what());
  }
  if (!config_.IsMap()) throw std::runtime_error("parameter file " + file + " is not a YAML map");
}

YAML::Node ParamHandler::lookup(const std::string& key) const {
  try {
    const YAML::Node& doc = config_;
    YAML::Node n = doc[key];
    return n;
  } catch (...) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
}

YAML::Node ParamHandler::lookup(const std::string& outer, const std::string& inner) const {
  try {
    const YAML::Node& doc = config_;
    const YAML::Node o = doc[outer];
    if (!o.IsDefined() || !o.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node n = o[inner];
    return n;
  } catch (...) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
}

std::vector<std::string> ParamHandler::getKeys() const {
  std::vector<std::string> keys;
  for (const auto& kv : config_) {
    try {
      keys.push_back(kv.first.as<std::string>());
    } catch (...) {
    }
  }
  return keys;
}

bool ParamHandler::getString(const std::string& key, std::string& out) const { return convert(lookup(key), out); }
bool ParamHandler::getString(const std::string& outer, const std::string& inner, std::string& out) const {
  return convert(lookup(outer, inner), out);
}

namespace {
bool scalarText(const YAML::Node& node, std::string& text) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  text = node.Scalar();
  return true;
}

template <typename T>
bool convertList(const YAML::Node& node, std::vector<T>& out) {
  if (!node.IsDefined() || !node.IsSequence()) return false;
  std::vector<T> tmp;
  tmp.reserve(node.size());
  for (const auto& e : node) {
    T v{};
    if (!ParamHandler::convert(e, v)) return false;
    tmp.push_back(std::move(v));
  }
  out = std::move(tmp);
  return true;
}
}  // namespace

bool ParamHandler::convert(const YAML::Node& node, int& out) {
  std::string s;
  if (!scalarText(node, s) || s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParamHandler::convert(const YAML::Node& node, double& out) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  try {
    double v = node.as<double>();
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

bool ParamHandler::convert(const YAML::Node& node, bool& out) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  try {
    out = node.as<bool>();
    return true;
  } catch (...) {
    return false;
  }
}

bool ParamHandler::convert(const YAML::Node& node, std::string& out) {
  std::string s;
  if (!scalarText(node, s)) return false;
  out = s;
  return true;
}

bool ParamHandler::convert(const YAML::Node& node, std::vector<int>& out) { return convertList(node, out); }
bool ParamHandler::convert(const YAML::Node& node, std::vector<double>& out) { return convertList(node, out); }
bool ParamHandler::convert(const YAML::Node& node, std::vector<std::string>& out) { return convertList(node, out); }
bool ParamHandler::convert(const YAML::Node& node, std::vector<std::vector<double>>& out) {
  return convertList(node, out);
}
bool ParamHandler::convert(const YAML::Node& node, std::vector<std::vector<int>>& out) {
  return convertList(node, out);
}
