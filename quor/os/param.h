#pragma once
// Parameters over one YAML document. get() is false and leaves the value
// alone when the key is missing or does not convert; set() changes the
// document and writes it back to its file (temporary file, then rename).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "quor/os/core.h"

namespace QUORYAML = YAML;

namespace quor {

class Param {
 public:
  // A missing or unreadable file gives an object whose reads all fail.
  explicit Param(const std::string& file);
  explicit Param(const QUORYAML::Node& node);

  bool has(const std::string& key) const;
  bool get(const std::string& key, bool& value) const;
  bool get(const std::string& key, int& value) const;
  bool get(const std::string& key, unsigned int& value) const;
  bool get(const std::string& key, float& value) const;
  bool get(const std::string& key, double& value) const;
  bool get(const std::string& key, std::string& value) const;
  bool get(const std::string& key, std::vector<int>& value) const;
  bool get(const std::string& key, std::vector<float>& value) const;
  bool get(const std::string& key, std::vector<double>& value) const;
  bool get(const std::string& key, std::vector<std::string>& value) const;
  bool get(const std::string& key, std::map<std::string, int>& value) const;

  // Store the value and write the file; false when it cannot be written.
  bool set(const std::string& key, bool value);
  bool set(const std::string& key, int value);
  bool set(const std::string& key, double value);
  bool set(const std::string& key, const std::string& value);
  bool set(const std::string& key, const std::vector<int>& value);
  bool set(const std::string& key, const std::vector<double>& value);
  // Writes the document to its file; false without a file or on error.
  bool flush();

  QUORYAML::Node getParamRoot() const;
  const std::string& getFile() const { return file_; }

  template <class V>
  void param(const std::string& key, V& value, const V& fallback) const {
    if (!get(key, value)) value = fallback;
  }
  template <class V>
  V param(const std::string& key, const V& fallback) const {
    V value;
    if (!get(key, value)) value = fallback;
    return value;
  }
  // A string literal fallback for string parameters.
  void param(const std::string& key, std::string& value, const char* fallback) const {
    if (!get(key, value)) value = fallback;
  }
  std::string param(const std::string& key, const char* fallback) const {
    std::string value;
    if (!get(key, value)) value = fallback;
    return value;
  }

 private:
  template <class V>
  bool read(const std::string& key, V& value) const;
  template <class V>
  bool store(const std::string& key, const V& value);

  std::string file_;
  QUORYAML::Node root_;
  mutable std::mutex mutex_;
};

}  // namespace quor
