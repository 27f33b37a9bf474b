#include "robotkit/imptdata.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "quor/os/core.h"
#include "quor/os/log.h"
#include "quor/os/param.h"
#include "robotkit/src/data_file.h"

namespace fs = std::filesystem;

namespace robotkit {
namespace {

constexpr const char* kDefaultDir = "/opt/zelk/imptdata";
constexpr size_t kMaxSNLength = 64;

std::string filePath(const char* name) { return ImptData::dataDir() + "/" + name; }

// Group that the robot's programs share, from QUOR_IMPTDATA_GROUP (a group
// name or number); -1 keeps the group of each entry unchanged.
gid_t sharedGroup() {
  const char* env = std::getenv("QUOR_IMPTDATA_GROUP");
  if (!env || !*env) return static_cast<gid_t>(-1);
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(env, &end, 10);
  if (errno == 0 && end && *end == '\0') return static_cast<gid_t>(v);
  struct group grp;
  struct group* found = nullptr;
  std::string buf(16384, '\0');
  if (getgrnam_r(env, &grp, &buf[0], buf.size(), &found) != 0 || !found)
    throw std::runtime_error(std::string("unknown group in QUOR_IMPTDATA_GROUP: ") + env);
  return found->gr_gid;
}

// Owner and group may read and write (and search folders), others nothing.
// Symbolic links are left alone so that a link placed in the folder cannot
// redirect the change to a file elsewhere.
void restrictOne(const fs::path& p, gid_t group) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot stat", p, std::error_code(errno, std::generic_category()));
  mode_t mode;
  if (S_ISDIR(st.st_mode))
    mode = S_IRWXU | S_IRWXG;
  else if (S_ISREG(st.st_mode))
    // The robot manager's password file stays private to its owner.
    mode = p.filename() == ".robot.yaml" ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
  else
    return;
  if (group != static_cast<gid_t>(-1) && st.st_gid != group && ::lchown(p.c_str(), static_cast<uid_t>(-1), group) != 0)
    throw fs::filesystem_error("cannot change group", p, std::error_code(errno, std::generic_category()));
  if ((st.st_mode & 07777) != mode && ::chmod(p.c_str(), mode) != 0)
    throw fs::filesystem_error("cannot change permissions", p, std::error_code(errno, std::generic_category()));
}

void restrictTree(const fs::path& root) {
  const gid_t group = sharedGroup();
  restrictOne(root, group);
  // The iterator does not descend into linked folders.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    restrictOne(it->path(), group);
}

// Parameter object on an existing data file. A file that cannot be opened,
// or holds something other than a YAML map, is an error: reading it would
// hide the fault and writing it would drop its other keys.
std::unique_ptr<quor::Param> openExisting(const std::string& path) {
  {
    std::ifstream probe(path);
    if (!probe) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  auto param = std::make_unique<quor::Param>(path);
  auto root = param->getParamRoot();
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) throw std::runtime_error(path + " holds no YAML map");
  return param;
}

template <class V>
bool readKey(const char* function, const char* file, const char* key, V& value) {
  const std::string path = filePath(file);
  try {
    // A missing file is the normal "not set" case: no log.
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    return openExisting(path)->get(key, value);
  } catch (const std::exception& e) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, function, "%s", e.what());
    return false;
  }
}

template <class V>
bool writeKey(const char* function, const char* file, const char* key, const V& value) {
  const std::string path = filePath(file);
  try {
    // A new file starts empty (read as "not set"), so that the parameter
    // object finds a file to load instead of warning about a missing one.
    bool created = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd >= 0) {
      ::close(fd);
      created = true;
    } else if (errno != EEXIST) {
      throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    auto param = openExisting(path);
    // The parameter object writes a temporary file beside the target and
    // renames it into place, so readers never see a torn file.
    if (!param->set(key, value)) {
      if (created) ::unlink(path.c_str());
      throw std::runtime_error("cannot write " + path);
    }
    restrictTree(ImptData::dataDir());
    return true;
  } catch (const std::exception& e) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, function, "%s", e.what());
    return false;
  }
}

}  // namespace

namespace internal {

bool readDataKey(const char* function, const char* file, const char* key, std::string& value) {
  return readKey(function, file, key, value);
}
bool readDataKey(const char* function, const char* file, const char* key, std::vector<double>& value) {
  return readKey(function, file, key, value);
}

}  // namespace internal

std::string ImptData::dataDir() {
  const char* env = std::getenv("QUOR_IMPTDATA");
  std::string dir = (env && *env) ? env : kDefaultDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool ImptData::isValidSN(const std::string& sn) {
  if (sn.empty() || sn.size() > kMaxSNLength) return false;
  for (unsigned char c : sn) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ImptData::getRobotModel(const std::string& sn) {
  if (!isValidSN(sn)) return std::string();
  const size_t pos = sn.rfind('_');
  return pos == std::string::npos ? sn : sn.substr(0, pos);
}

std::string ImptData::getDriveFileName(const std::string& sn) {
  if (!isValidSN(sn)) return std::string();
  const size_t pos = sn.find("KEST");
  return "ethercat_" + (pos == std::string::npos ? sn : sn.substr(pos)) + ".yaml";
}

std::string ImptData::getSN() {
  std::string sn;
  if (!internal::readDataKey("getSN", "sn.yaml", "sn", sn)) return std::string();
  return sn;
}

bool ImptData::setSN(const std::string& sn) {
  if (sn.empty()) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "setSN", "sn data is empty");
    return false;
  }
  if (!isValidSN(sn)) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "setSN", "sn data is invalid: 1 to 64 letters, digits, '_' or '-' expected");
    return false;
  }
  return writeKey("setSN", "sn.yaml", "sn", sn);
}

std::vector<double> ImptData::getJointOffset() {
  std::vector<double> v;
  if (!internal::readDataKey("getJointOffset", "joint_offset.yaml", "joint_offset", v)) return {};
  return v;
}

bool ImptData::setJointOffset(const std::vector<double>& offsets) {
  if (offsets.empty()) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "setJointOffset", "joint_offset data is empty");
    return false;
  }
  return writeKey("setJointOffset", "joint_offset.yaml", "joint_offset", offsets);
}

std::vector<double> ImptData::getJointLimit() {
  std::vector<double> v;
  if (!internal::readDataKey("getJointLimit", "joint_limit.yaml", "joint_limit", v)) return {};
  return v;
}

bool ImptData::setJointLimit(const std::vector<double>& limits) {
  if (limits.empty()) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "setJointLimit", "joint_limit data is empty");
    return false;
  }
  return writeKey("setJointLimit", "joint_limit.yaml", "joint_limit", limits);
}

std::string ImptData::getUrdfDir() {
  const fs::path dir = fs::path(dataDir()) / "urdf";
  fs::create_directories(dir);
  restrictTree(dir);
  return dir.string() + "/";
}

}  // namespace robotkit
