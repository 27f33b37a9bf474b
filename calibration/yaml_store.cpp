#include "calibration/yaml_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace calibration {

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool updateYamlFile(const std::string& path, const std::function<void(YAML::Node&)>& change, Missing missing,
                    std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  YAML::Node root;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    if (missing == Missing::Fail) return fail(path + ": " + std::strerror(errno));
    root = YAML::Node(YAML::NodeType::Map);
  } else {
    std::ifstream in(path);
    if (!in) return fail(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    try {
      root = YAML::Load(text.str());
    } catch (const std::exception& e) {
      return fail(path + ": not valid YAML (" + e.what() + "), left unchanged");
    }
    if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) return fail(path + ": not a YAML map, left unchanged");
  }
  try {
    change(root);
  } catch (const std::exception& e) {
    return fail(path + ": " + e.what());
  }
  YAML::Emitter out;
  out << root;
  if (!out.good()) return fail(path + ": " + out.GetLastError());
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  const mode_t mode = exists ? (st.st_mode & 07777) : 0664;
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, std::string(out.c_str()) + "\n") && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return fail(path + ": write failed: " + why);
  }
  return true;
}

}  // namespace calibration
