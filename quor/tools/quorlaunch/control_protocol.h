#pragma once
// Records of the launcher control socket, host byte order, one request and
// one reply per connection.
#include <cstddef>
#include <cstdint>

namespace quor {
namespace launch {

constexpr const char* kControlDir = "/tmp/quorlaunch";
constexpr const char* kControlSocketName = "quorlaunch.sock";
constexpr const char* kControlSocketPath = "/tmp/quorlaunch/quorlaunch.sock";
// The node names of the launcher that owns the socket, one a line in
// launch-file order (for "quornode list").
constexpr const char* kNodeNamesPath = "/tmp/quorlaunch/quorlaunch.nodes";
constexpr size_t kNodeNameField = 128;

struct ControlRequest {
  enum Cmd : int32_t { START = 0, STOP = 1, RESTART = 2, STATUS = 3, DISABLE = 4, ENABLE = 5 };
  int32_t cmd;
  char name[kNodeNameField];  // NUL-terminated, at most 127 characters
};

struct ControlResponse {
  enum Result : int32_t { SUCCESS = 0, NO_NODE = 1, FAILED = 2 };
  int32_t result;
  int32_t reserved;
  int32_t pid;
  int32_t state;
  int64_t start_time;  // wall-clock seconds of the last successful start
};

static_assert(sizeof(ControlRequest) == 132, "request record is 132 bytes");
static_assert(sizeof(ControlResponse) == 24, "reply record is 24 bytes");
static_assert(offsetof(ControlResponse, pid) == 8 && offsetof(ControlResponse, start_time) == 16,
              "reply layout");

}  // namespace launch
}  // namespace quor
