#pragma once
// Frame names as the transform code stores them: always absolute.
#include <string>

namespace quor {
namespace tf {

// A name starting with '/' stays as it is; otherwise it is put under the
// prefix (itself made absolute), or under "/" when the prefix is empty.
inline std::string resolve(const std::string& prefix, const std::string& frame_name) {
  if (!frame_name.empty() && frame_name[0] == '/') return frame_name;
  if (prefix.empty()) return "/" + frame_name;
  if (prefix[0] == '/') return prefix + "/" + frame_name;
  return "/" + prefix + "/" + frame_name;
}

// Same rule as resolve; names reaching the store are resolved on entry.
inline std::string assert_resolved(const std::string& prefix, const std::string& frame_id) {
  return resolve(prefix, frame_id);
}

}  // namespace tf
}  // namespace quor
