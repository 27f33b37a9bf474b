// Parameters over one YAML document.
#include "quor/os/param.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quor {

Param::Param(const std::string& file) : file_(file) {
  try {
    root_ = QUORYAML::LoadFile(file);
  } catch (const std::exception& e) {
    root_ = QUORYAML::Node();
    quor::mtrace(quor::TRACE_WARN, "quor/os/param", __LINE__, "Param", true, "cannot read %s: %s", file.c_str(), e.what());
  }
}

Param::Param(const QUORYAML::Node& node) : root_(node) {}

QUORYAML::Node Param::getParamRoot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_;
}

bool Param::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    return root_.IsMap() && root_[key].IsDefined() && !root_[key].IsNull();
  } catch (const std::exception&) {
    return false;
  }
}

template <class V>
bool Param::read(const std::string& key, V& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    if (!root_.IsMap()) return false;
    QUORYAML::Node node = root_[key];
    if (!node.IsDefined() || node.IsNull()) return false;
    V v = node.as<V>();
    value = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Param::get(const std::string& key, bool& value) const { return read(key, value); }
bool Param::get(const std::string& key, int& value) const { return read(key, value); }
bool Param::get(const std::string& key, unsigned int& value) const { return read(key, value); }
bool Param::get(const std::string& key, float& value) const { return read(key, value); }
bool Param::get(const std::string& key, double& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::string& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::vector<int>& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::vector<float>& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::vector<double>& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::vector<std::string>& value) const { return read(key, value); }
bool Param::get(const std::string& key, std::map<std::string, int>& value) const { return read(key, value); }

template <class V>
bool Param::store(const std::string& key, const V& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!root_.IsMap() && !root_.IsNull() && root_.IsDefined()) return false;
    root_[key] = value;
  }
  return flush();
}

bool Param::set(const std::string& key, bool value) { return store(key, value); }
bool Param::set(const std::string& key, int value) { return store(key, value); }
bool Param::set(const std::string& key, double value) { return store(key, value); }
bool Param::set(const std::string& key, const std::string& value) { return store(key, value); }
bool Param::set(const std::string& key, const std::vector<int>& value) { return store(key, value); }
bool Param::set(const std::string& key, const std::vector<double>& value) { return store(key, value); }

namespace {

// The process umask without changing it (umask() itself is not thread-safe
// to query).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Param::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.empty()) return false;
  QUORYAML::Emitter out;
  out << root_;
  if (!out.good()) return false;
  // A crash mid-write must never leave a truncated file behind: write a
  // fresh temporary file beside it (mkstemp never follows or reuses a name),
  // make it durable, then rename it into place.
  std::string tmp = file_ + ".XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) return false;
  struct stat st {};
  const mode_t mode = ::stat(file_.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~currentUmask());
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, std::string(out.c_str()) + "\n") && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), file_.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace quor
