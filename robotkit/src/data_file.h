#pragma once
// Reading one key of a robot data file, shared by ImptData and the signal
// envelope's account id. Read errors are logged under `function`.
#include <string>
#include <vector>

#include "quor/os/core.h"

// ERROR line at the call site; the text goes as an argument, never as the format.
#define ROBOTKIT_LOG_ERROR(function, text) \
  ::quor::mtrace(::quor::TRACE_ERROR, __FILE__, __LINE__, (function), false, "%s", std::string(text).c_str())

namespace robotkit {
namespace internal {

bool readDataKey(const char* function, const char* file, const char* key, std::string& value);
bool readDataKey(const char* function, const char* file, const char* key, std::vector<double>& value);

}  // namespace internal
}  // namespace robotkit
