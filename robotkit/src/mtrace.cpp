#include "robotkit/mtrace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <quor_msgs/Log.h>

#include "quor/os/node_handle_base.h"
#include "quor/os/quor.h"
#include "quor/os/time.h"

namespace robotkit {
namespace {

// Filter and buffer settings; -1 until the environment has been read. Atomics,
// so that after the first call the logging path reads them without a lock.
std::atomic<int> ROBOT_LOG_LEVEL{-1};
std::atomic<int> ROBOT_LOG_SIZE{-1};
std::mutex mutex_;

constexpr int kDefaultLevel = 2;
constexpr int kDefaultSize = 256;

int clampSize(int size) { return size > detail::kMaxLogSize ? detail::kMaxLogSize : size; }

void loadSettings() {
  if (ROBOT_LOG_LEVEL.load(std::memory_order_acquire) < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ROBOT_LOG_LEVEL.load(std::memory_order_relaxed) < 0) {
      int level = kDefaultLevel;
      if (const char* env = std::getenv("QUOR_LOG_LEVEL")) level = detail::parseSetting(env);
      ROBOT_LOG_LEVEL.store(level, std::memory_order_release);
    }
  }
  if (ROBOT_LOG_SIZE.load(std::memory_order_acquire) < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ROBOT_LOG_SIZE.load(std::memory_order_relaxed) < 0) {
      int size = kDefaultSize;
      if (const char* env = std::getenv("QUOR_LOG_SIZE")) {
        int v = detail::parseSetting(env);
        if (v > 0) size = clampSize(v);
      }
      ROBOT_LOG_SIZE.store(size, std::memory_order_release);
    }
  }
}

bool screenEnabled() {
  const char* env = std::getenv("QUOR_LOG_SCREEN");
  return env && detail::parseSetting(env) == 1;
}

}  // namespace

namespace detail {

int parseSetting(const char* text) {
  if (!text) return 0;
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool levelPasses(int setting, int level) {
  if (setting < 1 || setting > 5) return false;
  if (setting == 1) return true;
  return level >= (1 << (setting - 1));
}

const char* levelLetter(int level) {
  switch (level) {
    case 2: return "I";
    case 4: return "W";
    case 8: return "E";
    case 16: return "F";
    default: return "D";
  }
}

const char* levelColour(int level) {
  switch (level) {
    case 4: return "[1;33m";
    case 8:
    case 16: return "[1;31m";
    default: return "[1;00m";
  }
}

const char* baseName(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string formatMessage(int size, const char* format, va_list args) {
  if (size < 1 || !format) return std::string();
  size = clampSize(size);
  // Measure first: the buffer is only as large as the text needs, never more
  // than the setting allows.
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) return std::string();
  const size_t cap = static_cast<size_t>(size);
  const size_t len = static_cast<size_t>(needed) + 1 < cap ? static_cast<size_t>(needed) + 1 : cap;
  std::string out(len, '\0');
  va_list fill;
  va_copy(fill, args);
  std::vsnprintf(&out[0], len, format, fill);
  va_end(fill);
  out.resize(len - 1);
  // A %c of zero ends the text where C formatting would.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string screenLine(const ScreenFields& f) {
  char date[32];
  if (std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &f.local) == 0) date[0] = '\0';
  char ms[8];
  std::snprintf(ms, sizeof(ms), "%03d", static_cast<int>(f.wall_nsec / 1000000u));
  std::string s;
  s.reserve(96 + f.node.size() + f.file.size() + f.msg.size());
  s += date;
  s += '.';
  s += ms;
  s += ' ';
  s += levelLetter(f.level);
  s += '/';
  s += f.node;
  s += '(';
  s += std::to_string(f.pid);
  s += '/';
  s += std::to_string(f.tid);
  s += "): ";
  s += '\x1b';
  s += levelColour(f.level);
  s += f.file;
  s += '(';
  s += std::to_string(f.line);
  s += ") clk(";
  s += std::to_string(f.clk_sec);
  s += '.';
  s += std::to_string(f.clk_nsec);
  s += ") ";
  s += f.msg;
  s += "\x1b[1;00m\n";
  return s;
}

int currentLevel() { return ROBOT_LOG_LEVEL.load(); }
int currentSize() { return ROBOT_LOG_SIZE.load(); }

}  // namespace detail

void set_log_level(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  ROBOT_LOG_LEVEL.store(level, std::memory_order_release);
}

void set_log_size(int size) {
  if (size < 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ROBOT_LOG_SIZE.store(clampSize(size), std::memory_order_release);
}

void mtrace(int level, const char* file, int line, const char* function, const char* format, ...) {
  loadSettings();
  if (!detail::levelPasses(ROBOT_LOG_LEVEL.load(std::memory_order_acquire), level)) return;

  va_list args;
  va_start(args, format);
  std::string text = detail::formatMessage(ROBOT_LOG_SIZE.load(std::memory_order_acquire), format, args);
  va_end(args);

  const char* base = detail::baseName(file);
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));

  if (quor::nh()->ok()) {
    auto rec = std::make_shared<quor::quor_msgs::Log>();
    rec->header.stamp = quor::Time::now();
    rec->level = static_cast<uint8_t>(level);
    rec->name = quor::getNodeName();
    rec->msg = text;
    rec->file = base;
    rec->function = function ? function : "";
    rec->line = static_cast<uint32_t>(line);
    rec->pid = pid;
    rec->tid = tid;
    std::shared_ptr<const quor::quor_msgs::Log> crec = rec;
    quor::nh()->log(crec);
  }

  if (screenEnabled()) {
    detail::ScreenFields f;
    const quor::Time wall = quor::Time::WallTime();
    const std::time_t secs = static_cast<std::time_t>(wall.sec);
    localtime_r(&secs, &f.local);
    f.wall_nsec = wall.nsec;
    f.level = level;
    f.node = quor::getNodeName();
    f.pid = pid;
    f.tid = tid;
    f.file = base;
    f.line = line;
    const quor::Time clk = quor::Time::now();
    f.clk_sec = clk.sec;
    f.clk_nsec = clk.nsec;
    f.msg = std::move(text);
    const std::string out = detail::screenLine(f);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace robotkit
