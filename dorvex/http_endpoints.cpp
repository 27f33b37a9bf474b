// Robot data and system endpoints.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dorvex/config_manager.h"
#include "dorvex/http_server.h"
#include "dorvex/robot_info.h"
#include "dorvex/utils.h"
#include "platform/json/json.h"
#include "quor/os/param.h"
#include "robotkit/diagnostics.h"
#include "robotkit/drive_file.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"

extern char** environ;

namespace dorvex {
namespace http_server {
namespace {

const char* const kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const char* const kBadValue = "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\n";

// A body for a log line: at most 256 bytes.
std::string cut(const char* text, int len) {
  if (!text || len <= 0) return std::string();
  return std::string(text, static_cast<size_t>(std::min(len, 256)));
}

std::string dataDir() {
  std::string d = robotkit::ImptData::dataDir();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The drive parameter file of a serial number; empty for a number whose
// name would not be a plain file name.
std::string driveFile(const std::string& sn) {
  const std::string name = sn.empty() ? std::string("ethercat_.yaml") : robotkit::ImptData::getDriveFileName(sn);
  return name.empty() ? std::string() : dataDir() + "/ethercat/" + name;
}

// Runs a program (no shell) and waits for it; its standard output goes to
// `out` when given, else nowhere. The exit status, -1 when it did not run.
int runProgram(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) ::close(fds[1]);
  if (rc != 0) {
    if (out) ::close(fds[0]);
    return -1;
  }
  if (out) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every entry below `dir` (not followed) is a regular file or a folder.
bool onlyFilesAndFolders(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) return false;
    if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st)) return false;
  }
  return !ec;
}

// Unpacks the uploaded data archive beside the data folder and swaps it in.
bool importArchive() {
  const std::string archive = std::string(PACK_DIR) + "imptdata.tar";
  struct stat st;
  if (::lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: %s is missing or not a regular file", archive.c_str());
    return false;
  }
  // Member types first: only regular files and folders.
  std::string listing;
  if (runProgram({"tar", "-tvf", archive}, &listing) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: %s cannot be listed", archive.c_str());
    return false;
  }
  for (const auto& line : Utils::SplitStringToLines(listing))
    if (!line.empty() && line[0] != '-' && line[0] != 'd') {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: the archive holds something other than files and folders");
      return false;
    }
  const std::string data = dataDir();
  const size_t slash = data.rfind('/');
  const std::string parent = slash == 0 ? "/" : data.substr(0, slash);
  std::string tmpl = parent + "/.imptdata.import.XXXXXX";
  if (!::mkdtemp(&tmpl[0])) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: mkdtemp in %s: %s", parent.c_str(), std::strerror(errno));
    return false;
  }
  const std::string tmp = tmpl;
  bool ok = false;
  const std::string fresh = tmp + "/imptdata";
  if (runProgram({"tar", "-x", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", tmp}, nullptr) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: unpacking failed");
  } else if (!onlyFilesAndFolders(tmp)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: the archive holds something other than files and folders");
  } else if (::lstat(fresh.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: no imptdata folder at the archive's top");
  } else {
    struct stat old;
    int rc;
    if (::lstat(data.c_str(), &old) == 0)
      rc = ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, data.c_str(), RENAME_EXCHANGE);
    else
      rc = ::rename(fresh.c_str(), data.c_str());
    if (rc != 0)
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "import: swapping %s: %s", data.c_str(), std::strerror(errno));
    else
      ok = true;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);  // the new folder on failure, the old one on success
  if (ok) ::chmod((data + "/.robot.yaml").c_str(), 0600);
  return ok;
}

void setModelFile(shttpd_arg* arg, const char* name, const char* sub, const char* suffix, const char* what) {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", name);
  const std::string value = request_value(arg);
  if (value.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s is not set content:%s", what, cut(arg->in.buf, arg->in.len).c_str());
    return reply(arg, kBadValue);
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s: %zu bytes", what, value.size());
  const std::string sn = robotkit::ImptData::getSN();
  const std::string model = sn.empty() ? std::string() : robotkit::ImptData::getRobotModel(sn);
  if (!sn.empty() && model.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "serial number unfit for a file name: nothing written");
    return reply(arg, "HTTP/1.0 500\r\n\r\nwrite failed");
  }
  const std::string path = quor::path::etc() + sub + model + suffix;
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s_file_name:%s", what, path.c_str());
  if (Utils::SetConfig(path, value) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "write %s failed", path.c_str());
    return reply(arg, "HTTP/1.0 500\r\n\r\nwrite failed");
  }
  reply(arg, kOk);
}

}  // namespace

void handle_get_sn(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_sn: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_get_sn");
  const std::string sn = robotkit::ImptData::getSN();
  reply(arg, kOk + sn);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "SN:%s", sn.c_str());
}

void handle_set_sn(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_set_sn: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_set_sn");
  const std::string value = request_value(arg);
  if (value.empty() || !robotkit::ImptData::isValidSN(value)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "sn is not set content:%s", cut(arg->in.buf, arg->in.len).c_str());
    return reply(arg, kBadValue);
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "sn:%s", value.c_str());
  if (!robotkit::ImptData::setSN(value)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "storing the serial number failed");
    return reply(arg, "HTTP/1.0 500\r\n\r\nsn failed");
  }
  reply(arg, kOk);
  robotkit::Diagnostics::publish("sn", 0, 0, value);
}

void handle_get_config_ecm(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_config_ecm: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_get_config_ecm");
  std::string content;
  const std::string sn = robotkit::ImptData::getSN();
  const std::string path = sn.empty() ? std::string() : driveFile(sn);
  if (!path.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "ecm config:%s", path.c_str());
    if (Utils::GetConfig(path, content) != 0 || content.empty()) {
      content.clear();
      const std::string tmpl = quor::path::etc() + (sn.find("KEST") != std::string::npos
                                                         ? "/dorvex/ethercat_KEST.yaml"
                                                         : "/dorvex/ethercat_PF_SORLA.yaml");
      ROBOTKIT_LOG(robotkit::LOG_WARN, "set default:%s", tmpl.c_str());
      Utils::GetConfig(tmpl, content);
      if (content.empty())
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "ecm config file's content is empty!!");
      else if (Utils::SetConfig(path, content) != 0)
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "writing %s from its template failed", path.c_str());
    }
  }
  reply(arg, kOk + content);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "ecm config: %zu bytes", content.size());
}

void handle_set_config_ecm(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_set_config_ecm: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_set_config_ecm");
  const std::string value = request_value(arg);
  if (value.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "config is not set content:%s", cut(arg->in.buf, arg->in.len).c_str());
    return reply(arg, kBadValue);
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "config: %zu bytes", value.size());
  // A value the back-ends would refuse never reaches the file.
  const std::string bad = robotkit::checkDriveText(value);
  if (!bad.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "drive parameters refused: %.256s", bad.c_str());
    return reply(arg, kBadValue + bad);
  }
  const std::string path = driveFile(robotkit::ImptData::getSN());
  if (path.empty() || Utils::SetConfig(path, value) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "write %s failed", path.c_str());
    return reply(arg, "HTTP/1.0 500\r\n\r\nwrite failed");
  }
  reply(arg, kOk);
}

void handle_set_urdf(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_set_urdf: no request");
  setModelFile(arg, "handle_set_urdf", "/controller/urdf/", ".urdf", "urdf");
}

void handle_set_param(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_set_param: no request");
  setModelFile(arg, "handle_set_param", "/controller/param/", "_Param.yaml", "param");
}

void handle_get_file(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_file: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_get_file");
  const std::string path = request_value(arg);
  std::string content, resolved;
  if (!path.empty()) {
    // Confined like the configuration files; a refused path reads as empty.
    if (!ConfigManager::confine(path, false, resolved) || Utils::GetConfig(resolved, content) != 0 ||
        content.empty()) {
      content.clear();
      ROBOTKIT_LOG(robotkit::LOG_WARN, "%.256s not found", path.c_str());
    } else {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "%.256s: %zu bytes", path.c_str(), content.size());
    }
  }
  reply(arg, kOk + content);
}

void handle_export_imptdata(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_export_imptdata: no request");
  if (Utils::System("tar_imptdata") != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "export imptdata fail");
    return reply(arg, "HTTP/1.0 500\r\n\r\nexport failed");
  }
  reply(arg, kOk);
}

void handle_import_imptdata(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_import_imptdata: no request");
  if (!importArchive()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "import imptdata fail");
    return reply(arg, "HTTP/1.0 500\r\n\r\nimport failed");
  }
  reply(arg, kOk);
}

void handle_get_network_interfaces(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_network_interfaces: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_get_network_interfaces");
  std::string output;
  std::vector<std::string> lines;
  if (Utils::ExecuteCmd("get_none_ip_interface", output) == 0) lines = Utils::SplitStringToLines(output);
  std::string text = "[";
  bool first = true;
  if (!lines.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "old ecm");
    for (const auto& l : lines) {
      if (!first) text += ",";
      first = false;
      quor::json::appendQuoted(text, l);
    }
  } else {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "new ecm");
    for (const auto& i : Utils::GetLocalNetworkInterfaces()) {
      if (!first) text += ",";
      first = false;
      quor::json::appendQuoted(text, i.name + ":" + i.address);
    }
  }
  text += "]";
  reply(arg, kOk + text);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "network interface:%.256s", text.c_str());
}

void handle_get_local_version(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_local_version: no request");
  const std::string pms = RobotInfo::getInstance()->entry("pms_version");
  std::string body = "{\"software_version\":";
  quor::json::appendQuoted(body, kSoftwareVersion);
  body += ",\"pms_version\":";
  quor::json::appendQuoted(body, pms);
  body += "}";
  reply(arg, kOk + body);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "software_version:%s, pms_version:%.256s", kSoftwareVersion, pms.c_str());
}

void handle_get_robot_info(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_get_robot_info: no request");
  const std::string text = RobotInfo::getInstance()->toJsonString(false);
  reply(arg, kOk + text);
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, ">>>>>%.256s", text.c_str());
}

void handle_enable_camera(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_enable_camera: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_enable_camera");
  const int ret = Utils::System("enable_camera_srv enable");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "ret:%d", ret);
  RobotInfo::getInstance()->checkCameraSrvStatus();
  reply(arg, kOk);
}

void handle_disable_camera(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_disable_camera: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", "handle_disable_camera");
  const int ret = Utils::System("enable_camera_srv disable");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "ret:%d", ret);
  RobotInfo::getInstance()->checkCameraSrvStatus();
  reply(arg, kOk);
}

void handle_switch_lan(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_switch_lan: no request");
  const std::string value = request_value(arg);
  if (value.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "lanuage index is not set content:%s", cut(arg->in.buf, arg->in.len).c_str());
    return reply(arg, "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nlanuage index not set");
  }
  RobotInfo::getInstance()->setLanIndex(value);
  reply(arg, kOk);
}

void handle_reboot(shttpd_arg* arg) {
  if (!arg) return ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_reboot: no request");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "reboot pc!");
  if (Utils::System("reboot") != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "reboot fail");
    return reply(arg, "HTTP/1.0 500\r\n\r\nreboot failed");
  }
  reply(arg, kOk);
}

}  // namespace http_server
}  // namespace dorvex
