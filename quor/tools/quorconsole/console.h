#pragma once
// Line format and sinks of the log console.
#include <memory>
#include <string>

#include <quor_msgs/Log.h>
#include <spdlog/spdlog.h>

namespace quor {
namespace console {

enum Target { TARGET_SCREEN = 0, TARGET_FILE = 1, TARGET_DIR = 2 };

constexpr const char* kLoggerName = "logger";
constexpr const char* kRotatingFile = "quor_apps.log";
constexpr size_t kRotateBytes = 10485760;  // 10 MiB
constexpr size_t kRotateFiles = 5;

// Text of one record without the leading time stamp (the logger's pattern
// adds it); empty when the record's level is not written at `threshold`.
// `spd_level` receives the spdlog level to log it at.
std::string formatRecord(const quor_msgs::Log& record, int threshold, int target,
                         spdlog::level::level_enum* spd_level);

// Creates and registers the logger "logger" with one sink for the target;
// throws spdlog::spdlog_ex when a file cannot be opened.
std::shared_ptr<spdlog::logger> makeLogger(int target, const std::string& path);

}  // namespace console
}  // namespace quor
