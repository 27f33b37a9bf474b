#include "dorvex/config_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dorvex/auth.h"
#include "dorvex/utils.h"
#include "quor/os/core.h"
#include "robotkit/drive_file.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "robotkit/signal.h"

namespace dorvex {
namespace {

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::string();
  return buf;
}

bool within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

const std::string& dataString(const quor::json::Object& data, const char* key) {
  const quor::json::String& s = data[key];  // throws when missing or of another kind
  return s.Value();
}

}  // namespace

bool ConfigManager::confine(const std::string& path, bool folder, std::string& resolved) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::string abs = path;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    abs = std::string(cwd) + "/" + abs;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::string result;
  if (folder) {
    result = canonical(abs);
  } else {
    const size_t slash = abs.rfind('/');
    const std::string last = abs.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return false;
    const std::string parent = canonical(slash == 0 ? "/" : abs.substr(0, slash));
    if (parent.empty()) return false;
    result = (parent == "/" ? "" : parent) + "/" + last;
  }
  if (result.empty()) return false;
  const std::string etc = canonical(quor::path::etc());
  const std::string data = canonical(robotkit::ImptData::dataDir());
  if (!within(result, etc) && !within(result, data)) return false;
  // Both password files, by name and by what they resolve to.
  for (const std::string& secret : {PasswordStore::passwordFile(), PasswordStore::defaultPasswordFile()}) {
    std::string c = canonical(secret);
    if (c.empty()) {
      const size_t slash = secret.rfind('/');
      const std::string dir = canonical(slash == std::string::npos ? "." : secret.substr(0, slash));
      if (!dir.empty()) c = dir + "/" + secret.substr(slash + 1);
    }
    if (!c.empty() && result == c) return false;
  }
  resolved = result;
  return true;
}

int ConfigManager::handle(const std::string& title, const quor::json::Object& request, quor::json::Object& reply) {
  const quor::json::Object& data = request["data"];
  int code = ERR_OPEN_FILE;
  if (title.find("request_config_list") != std::string::npos) {
    const std::string dir = dataString(data, "dir");
    std::forward_list<FileInfo> list;
    std::string resolved;
    code = confine(dir, true, resolved) ? getConfigList_(resolved, list) : ERR_OPEN_DIR;
    if (code == ERR_SUCCESS) {
      quor::json::Array files;
      for (const auto& f : list) files.push_back(quor::json::String(f.name));
      reply["file_list"] = files;
    }
  } else if (title.find("request_config_get") != std::string::npos) {
    const std::string file = dataString(data, "file");
    std::string content, resolved;
    code = confine(file, false, resolved) ? Utils::GetConfig(resolved, content) : ERR_OPEN_FILE;
    ROBOTKIT_LOG(robotkit::LOG_INFO, "get %.256s: %s, %zu bytes", file.c_str(), Utils::GetErrMsg(code), content.size());
    if (code == ERR_SUCCESS) {
      reply["file"] = quor::json::String(file);
      reply["content"] = quor::json::String(content);
    }
  } else if (title.find("request_config_set") != std::string::npos) {
    const std::string file = dataString(data, "file");
    const std::string& content = dataString(data, "content");
    std::string resolved;
    // The robot data folder holds the drive and joint zero files: a value
    // the EtherCAT back-ends would refuse never reaches one of them.
    std::string bad;
    if (confine(file, false, resolved) && within(resolved, canonical(robotkit::ImptData::dataDir())))
      bad = robotkit::checkDriveText(content);
    if (!bad.empty()) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "drive parameters refused: %.256s", bad.c_str());
      reply["reason"] = quor::json::String(bad);
      code = ERR_OPEN_FILE;
    } else {
      code = !resolved.empty() ? Utils::SetConfig(resolved, content) : ERR_OPEN_FILE;
    }
  }
  if (code != ERR_SUCCESS)
    ROBOTKIT_LOG(robotkit::LOG_WARN, "%s refused or failed: %s", title.substr(0, 64).c_str(), Utils::GetErrMsg(code));
  reply["result"] = quor::json::String(Utils::GetErrMsg(code));
  return code;
}

int ConfigManager::getConfigList_(const std::string& dir, std::forward_list<FileInfo>& list) {
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "get config list from dir:%s", dir.c_str());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "open %s err:%s", dir.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return ERR_OPEN_DIR;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "lstat file:%s err:%s", e->d_name, std::strerror(errno));
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "file:%s", e->d_name);
      list.push_front({name});
    } else if (S_ISDIR(st.st_mode)) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "dir:%s", e->d_name);
      list.push_front({name + "/"});
    }
  }
  ::closedir(d);
  return ERR_SUCCESS;
}

}  // namespace dorvex
