#pragma once
// epoll descriptor with one handler per watched descriptor.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace quor {
namespace launch {

class Epoll {
 public:
  using Handler = std::function<void()>;

  Epoll() = default;
  ~Epoll();
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;

  bool open();
  void close();
  // The kernel event carries the address of the stored handler; std::map
  // keeps it in place while registered.
  bool registerHandler(int fd, Handler handler, uint32_t events);
  bool unregisterHandler(int fd);
  std::vector<Handler*> wait(int timeout_ms);

 private:
  int fd_ = -1;
  std::map<int, Handler> handlers_;
};

}  // namespace launch
}  // namespace quor
