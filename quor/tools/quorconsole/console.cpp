#include "quor/tools/quorconsole/console.h"

#include <cstdio>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quor {
namespace console {

namespace {
constexpr const char* kPlain = "\033[1;00m";

struct LevelInfo {
  const char* letter;
  const char* colour;
  int min_threshold;  // written when the threshold is at most this
  spdlog::level::level_enum spd;
};

const LevelInfo* levelInfo(int level) {
  static const LevelInfo kDebug{"D", kPlain, 0, spdlog::level::debug};
  static const LevelInfo kInfo{"I", kPlain, 1, spdlog::level::info};
  static const LevelInfo kWarn{"W", "\033[1;33m", 2, spdlog::level::warn};
  static const LevelInfo kError{"E", "\033[1;31m", 3, spdlog::level::err};
  static const LevelInfo kFatal{"F", "\033[1;31m", 4, spdlog::level::critical};
  switch (level) {
    case 1: return &kDebug;
    case 2: return &kInfo;
    case 4: return &kWarn;
    case 8: return &kError;
    case 16: return &kFatal;
    default: return nullptr;
  }
}
}  // namespace

std::string formatRecord(const quor_msgs::Log& record, int threshold, int target,
                         spdlog::level::level_enum* spd_level) {
  const LevelInfo* info = levelInfo(static_cast<uint8_t>(record.level));
  if (!info || threshold > info->min_threshold) return std::string();
  char prefix[256] = {0};
  unsigned pid = static_cast<unsigned>(record.pid);
  unsigned tid = static_cast<unsigned>(record.tid);
  if (target == TARGET_SCREEN)
    std::snprintf(prefix, sizeof(prefix), "%s/%s(%u/%u): %s%s(%u) clk(%u.%u) ", info->letter,
                  record.name.c_str(), pid, tid, info->colour, record.file.c_str(), record.line,
                  record.header.stamp.sec, record.header.stamp.nsec);
  else
    std::snprintf(prefix, sizeof(prefix), "%s/%s(%u/%u): %s(%u) clk(%u.%u) ", info->letter,
                  record.name.c_str(), pid, tid, record.file.c_str(), record.line,
                  record.header.stamp.sec, record.header.stamp.nsec);
  std::string text = std::string(prefix) + record.msg;
  if (target == TARGET_SCREEN) text += kPlain;
  if (spd_level) *spd_level = info->spd;
  return text;
}

std::shared_ptr<spdlog::logger> makeLogger(int target, const std::string& path) {
  spdlog::sink_ptr sink;
  if (target == TARGET_FILE)
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  else if (target == TARGET_DIR)
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path + "/" + kRotatingFile, kRotateBytes,
                                                                  kRotateFiles, false);
  else
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_level(spdlog::level::trace);
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v", spdlog::pattern_time_type::local);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace console
}  // namespace quor
