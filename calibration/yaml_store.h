#pragma once
// Read-change-replace of a shared YAML data file: the file is read just
// before the write, only the caller's keys change, and the new content
// replaces the old one atomically (temporary file beside it, fsync, rename).
// A file that exists but does not parse as a map is never overwritten.
#include <functional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace calibration {

enum class Missing { Create, Fail };

// False with `error` set when the file cannot be read, parsed or written.
bool updateYamlFile(const std::string& path, const std::function<void(YAML::Node&)>& change, Missing missing,
                    std::string* error);

}  // namespace calibration
