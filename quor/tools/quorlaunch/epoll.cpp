#include "quor/tools/quorlaunch/epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "quor/tools/quorlaunch/log.h"

namespace quor {
namespace launch {

Epoll::~Epoll() { close(); }

void Epoll::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Epoll::open() {
  if (fd_ >= 0) return true;
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (fd_ < 0) {
    QLOG(LOG_ERROR, false, "epoll create failed.");
    return false;
  }
  return true;
}

bool Epoll::registerHandler(int fd, Handler handler, uint32_t events) {
  if (events == 0) {
    QLOG(LOG_ERROR, false, "not specify events.");
    return false;
  }
  auto res = handlers_.emplace(fd, std::move(handler));
  if (!res.second) {
    QLOG(LOG_ERROR, false, "emplace fail");
    return false;
  }
  struct epoll_event ev {};
  ev.events = events;
  ev.data.ptr = &res.first->second;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    QLOG(LOG_ERROR, false, "epoll_ctl failed to add fd.");
    handlers_.erase(res.first);
    return false;
  }
  return true;
}

bool Epoll::unregisterHandler(int fd) {
  if (epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    QLOG(LOG_ERROR, false, "epoll_ctl failed to remove fd.");
    return false;
  }
  if (handlers_.erase(fd) != 1) {
    QLOG(LOG_ERROR, false, "handler erase failed.");
    return false;
  }
  return true;
}

std::vector<Epoll::Handler*> Epoll::wait(int timeout_ms) {
  std::vector<Handler*> ready;
  std::vector<struct epoll_event> events(handlers_.empty() ? 1 : handlers_.size());
  int n = epoll_wait(fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
  if (n < 0) {
    QLOG(LOG_ERROR, false, "epoll_wait failed.");
    return ready;
  }
  for (int i = 0; i < n; ++i) ready.push_back(static_cast<Handler*>(events[i].data.ptr));
  return ready;
}

}  // namespace launch
}  // namespace quor
