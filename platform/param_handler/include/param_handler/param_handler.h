#pragma once
// YAML parameter files: typed look-up of top-level keys and of keys one
// level down (a map under a top-level key).
//
// The constructor throws std::runtime_error when the file cannot be read or
// parsed or is not a map. The getters never throw: they return true and set
// `out` when the key exists and converts, and return false with `out`
// unchanged otherwise. Conversions are strict: an int is a plain decimal
// integer in range ("3.5" or "3e2" is not an int), a double is a finite
// number, a bool is true/false, a list must be a sequence whose every entry
// converts.
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

class ParamHandler {
 public:
  explicit ParamHandler(const std::string& file);

  bool getString(const std::string& key, std::string& out) const;
  bool getString(const std::string& outer, const std::string& inner, std::string& out) const;
  bool getBoolean(const std::string& key, bool& out) const { return getValue(key, out); }
  bool getInteger(const std::string& key, int& out) const { return getValue(key, out); }

  template <typename T>
  bool getValue(const std::string& key, T& out) const {
    return convert(lookup(key), out);
  }
  template <typename T>
  bool getValue(const std::string& outer, const std::string& inner, T& out) const {
    return convert(lookup(outer, inner), out);
  }
  template <typename T>
  bool getVector(const std::string& key, std::vector<T>& out) const {
    return convert(lookup(key), out);
  }
  template <typename T>
  bool get2DArray(const std::string& key, std::vector<std::vector<T>>& out) const {
    return convert(lookup(key), out);
  }

  // The parsed document.
  const YAML::Node& document() const { return config_; }
  const std::string& fileName() const { return file_; }
  std::vector<std::string> getKeys() const;

  // Strict conversions; false leaves `out` unchanged. Null nodes fail.
  static bool convert(const YAML::Node& node, int& out);
  static bool convert(const YAML::Node& node, double& out);
  static bool convert(const YAML::Node& node, bool& out);
  static bool convert(const YAML::Node& node, std::string& out);
  static bool convert(const YAML::Node& node, std::vector<int>& out);
  static bool convert(const YAML::Node& node, std::vector<double>& out);
  static bool convert(const YAML::Node& node, std::vector<std::string>& out);
  static bool convert(const YAML::Node& node, std::vector<std::vector<double>>& out);
  static bool convert(const YAML::Node& node, std::vector<std::vector<int>>& out);

 private:
  YAML::Node lookup(const std::string& key) const;
  YAML::Node lookup(const std::string& outer, const std::string& inner) const;

  std::string file_;
  YAML::Node config_;
};
