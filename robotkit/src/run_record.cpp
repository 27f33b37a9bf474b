#include "robotkit/run_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace robotkit {
namespace {

std::mutex g_mutex;
std::string g_path;  // empty until startRun
bool g_ended = false;

std::string runtimeDir() {
  const char* dir = std::getenv("QUOR_RUNTIME_DIR");
  if (dir && *dir) return dir;
  return "/tmp/quor-" + std::to_string(::geteuid());
}

// Replaces the file as a whole: a reader sees the old or the new record.
void writeRecord(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string readRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  std::string text;
  char buf[512];
  // A record is a few lines: anything longer is not ours and is cut.
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The value of "key: value" on its own line, or empty.
std::string field(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size() + 2, key + ": ") == 0) return text.substr(at + key.size() + 2, end - at - key.size() - 2);
    at = end + 1;
  }
  return std::string();
}

// One line, printable: the reason goes into a log line as it is.
std::string oneLine(const std::string& why) {
  std::string out;
  for (char c : why.substr(0, 300)) out += (c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  return out;
}

}  // namespace

std::string startRun(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::string();
  const std::string path = runtimeDir() + "/" + program + ".run";
  const std::string last = readRecord(path);
  std::string text;
  if (!last.empty()) {
    const std::string pid = field(last, "pid");
    const std::string ended = field(last, "ended");
    text = program + " started again: the last run" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
           (ended.empty() ? std::string(" ended without saying why (killed, or it crashed)") : " ended: " + ended);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_path = path;
  writeRecord(path, "pid: " + std::to_string(::getpid()) + "\n");
  return text;
}

void endRun(const std::string& why) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_path.empty() || g_ended) return;
  g_ended = true;
  writeRecord(g_path, "pid: " + std::to_string(::getpid()) + "\nended: " + oneLine(why) + "\n");
}

}  // namespace robotkit
