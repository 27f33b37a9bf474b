#pragma once
// Levelled printf-style logger of the robot's programs (levels are those of
// quor_msgs/Log: DEBUG 1, INFO 2, WARN 4, ERROR 8, FATAL 16). A call that passes the
// level filter becomes one quor_msgs/Log record on "/quorout" (while the node
// runs) and, with QUOR_LOG_SCREEN=1, one coloured line on standard output.
//
// Settings, read from the environment on the first call:
//   QUOR_LOG_LEVEL  1..5, default 2 (1 all, 2 INFO+, 3 WARN+, 4 ERROR+, 5 FATAL)
//   QUOR_LOG_SIZE   message buffer in bytes incl. the terminating zero, default 256
//   QUOR_LOG_SCREEN 1 prints a screen line (read on every call)
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

namespace robotkit {

// The levels of quor_msgs/Log.
enum LogLevel { LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 4, LOG_ERROR = 8, LOG_FATAL = 16 };

void mtrace(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Stored without a check: 0 or above 5 silences the logger, a negative value
// makes the next call read QUOR_LOG_LEVEL again.
void set_log_level(int level);
// Values below 1 are ignored.
void set_log_size(int size);

namespace detail {

// Largest message buffer; bigger settings are cut to it so that a huge
// QUOR_LOG_SIZE cannot exhaust memory.
constexpr int kMaxLogSize = 1 << 20;

// Base-10 integer as atoi reads it (leading number, 0 for none), clamped to int.
int parseSetting(const char* text);
// Whether `level` passes the filter setting `setting`.
bool levelPasses(int setting, int level);
const char* levelLetter(int level);
// Escape sequence, without the leading escape character.
const char* levelColour(int level);
// Last component of a source path.
const char* baseName(const char* path);
// printf formatting cut to size - 1 bytes.
std::string formatMessage(int size, const char* format, va_list args);

struct ScreenFields {
  std::tm local{};        // wall clock, local time
  uint32_t wall_nsec = 0; // nanoseconds of the same wall-clock value
  int level = 0;
  std::string node;
  uint64_t pid = 0;
  uint64_t tid = 0;
  std::string file;       // already reduced to its last component
  int line = 0;
  uint32_t clk_sec = 0;   // process clock
  uint32_t clk_nsec = 0;
  std::string msg;
};
// One screen line, newline included.
std::string screenLine(const ScreenFields& f);

// Current settings (after the first call; -1 before).
int currentLevel();
int currentSize();

}  // namespace detail
}  // namespace robotkit

// The call site's file, line and function (or a named one) go with the line;
// the shape of quor/os/log.h's macros.
#define ROBOTKIT_LOG(level, ...) ::robotkit::mtrace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define ROBOTKIT_LOG_FN(level, function, ...) ::robotkit::mtrace((level), __FILE__, __LINE__, (function), __VA_ARGS__)
