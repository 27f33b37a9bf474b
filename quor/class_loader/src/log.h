#pragma once
// Registry log lines go to the middleware log.

namespace quor {
namespace class_loader {
namespace class_loader_private {

void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace class_loader_private
}  // namespace class_loader
}  // namespace quor
