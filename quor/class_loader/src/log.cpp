#include "quor/class_loader/src/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "quor/os/core.h"

namespace quor {
namespace class_loader {
namespace class_loader_private {

void logWarn(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "registerPlugin", true, "%s", buf);
}

}  // namespace class_loader_private
}  // namespace class_loader
}  // namespace quor
