#include "quor/tools/quorlaunch/log.h"

#include "quor/os/core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace quor {
namespace launch {

namespace {
char levelLetter(int level) {
  switch (level) {
    case LOG_DEBUG: return 'D';
    case LOG_INFO: return 'I';
    case LOG_WARN: return 'W';
    case LOG_ERROR: return 'E';
    case LOG_FATAL: return 'F';
    default: return 'D';
  }
}
}  // namespace

void mtrace(int level, const char* file, int line, const char* function, bool flag,
            const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof(msg), format, ap);
  va_end(ap);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/') base = p + 1;

  // One fprintf per line so that lines of the launcher and of its children,
  // which share the stream, do not interleave inside a line.
  if (flag)
    std::fprintf(stderr, "%s.%03ld %c/%s(%d): %s(%d) %s: %s\n", stamp, (long)(tv.tv_usec / 1000),
                 levelLetter(level), quor::getNodeName().c_str(), (int)getpid(), base, line, function, msg);
  else
    std::fprintf(stderr, "%s.%03ld %c/%s(%d): %s: %s\n", stamp, (long)(tv.tv_usec / 1000),
                 levelLetter(level), quor::getNodeName().c_str(), (int)getpid(), function, msg);
  std::fflush(stderr);
}

}  // namespace launch
}  // namespace quor
