#pragma once
// Configuration files over the API websocket: list a folder, read a file,
// write a file. Paths are canonicalised and must lie in the etc folder or
// the robot data folder; the two password files are always refused.
#include <forward_list>
#include <string>

#include "platform/json/json.h"

namespace dorvex {

class ConfigManager {
 public:
  struct FileInfo {
    std::string name;
  };

  // Fills `reply` and returns the outcome code (0, 1 or 2). A malformed
  // request throws quor::json::Exception.
  int handle(const std::string& title, const quor::json::Object& request, quor::json::Object& reply);

  // Canonical form of `path` when it is allowed: relative paths start at the
  // working folder, every component but the last is resolved, the last must
  // not be a link; the result lies in an allowed folder and is no password
  // file. `folder` asks for a folder (the whole path is resolved then).
  static bool confine(const std::string& path, bool folder, std::string& resolved);

 private:
  int getConfigList_(const std::string& dir, std::forward_list<FileInfo>& list);
};

}  // namespace dorvex
