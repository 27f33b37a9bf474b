#pragma once
// Log lines of the launcher. The launcher never joins the middleware graph;
// its lines, the debug level included (they are its supervision record), go
// to standard error: the terminal or the file the start script names.
#include <string>

namespace quor {
namespace launch {

enum LogLevel { LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 4, LOG_ERROR = 8, LOG_FATAL = 16 };

// One log line: local time, level letter, node name, pid, source position.
// The flag asks for the source position to be written too.
void mtrace(int level, const char* file, int line, const char* function, bool flag,
            const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace launch
}  // namespace quor

#define QLOG(level, flag, ...) \
  ::quor::launch::mtrace(level, __FILE__, __LINE__, __func__, flag, __VA_ARGS__)
#define QLOG_FN(level, flag, fn, ...) \
  ::quor::launch::mtrace(level, __FILE__, __LINE__, fn, flag, __VA_ARGS__)
