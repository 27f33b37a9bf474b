#pragma once
// Reading one key of a robot data file, shared by ImptData and the signal
// envelope's account id. Read errors are logged under `function`.
#include <string>
#include <vector>

namespace robotkit {
namespace internal {

bool readDataKey(const char* function, const char* file, const char* key, std::string& value);
bool readDataKey(const char* function, const char* file, const char* key, std::vector<double>& value);

}  // namespace internal
}  // namespace robotkit
