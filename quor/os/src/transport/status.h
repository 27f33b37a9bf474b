#pragma once
// The outcome of a core operation: ok, or the cause with a text that names
// what failed and why, for the caller to log or act on.
#include <string>
#include <utility>

namespace quor {
namespace core {

enum class Errc { kOk, kUnusable, kPermission, kIo };

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Errc code, std::string what) : code_(code), what_(std::move(what)) {}

  bool isOk() const { return code_ == Errc::kOk; }
  Errc code() const { return code_; }
  const std::string& what() const { return what_; }

 private:
  Errc code_ = Errc::kOk;
  std::string what_;
};

}  // namespace core
}  // namespace quor
