// One stream connection to another process.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "core_impl.h"

namespace quor {
namespace core {

namespace {
int g_epoll_fd = -1;
}

void setLinkEpoll(int fd) { g_epoll_fd = fd; }

Link::Link(int fd, bool out) : outgoing(out), fd_(fd) {}

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

void Link::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  out_.clear();
  queued_.clear();
}

bool Link::writeFrontLocked() {
  while (!out_.empty()) {
    Out& o = out_.front();
    const size_t head = o.head.size();
    const size_t body = o.payload ? o.payload->size() : 0;
    iovec iov[2];
    int n = 0;
    if (o.offset < head) {
      iov[n].iov_base = o.head.data() + o.offset;
      iov[n].iov_len = head - o.offset;
      ++n;
      if (body) {
        iov[n].iov_base = const_cast<uint8_t*>(o.payload->data());
        iov[n].iov_len = body;
        ++n;
      }
    } else {
      iov[n].iov_base = const_cast<uint8_t*>(o.payload->data()) + (o.offset - head);
      iov[n].iov_len = head + body - o.offset;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // The peer is gone; the I/O thread sees the hang-up and cleans up.
      closed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      out_.clear();
      queued_.clear();
      return true;
    }
    o.offset += static_cast<size_t>(w);
    if (o.offset < head + body) return false;
    if (o.pub) {
      auto it = queued_.find(o.pub);
      if (it != queued_.end() && --it->second <= 0) queued_.erase(it);
    }
    out_.pop_front();
  }
  return true;
}

void Link::updateInterestLocked(bool want_write) {
  if (want_write == want_write_ || g_epoll_fd < 0) return;
  want_write_ = want_write;
  epoll_event ev{};
  ev.events = EPOLLIN | (want_write ? EPOLLOUT : 0);
  ev.data.fd = fd_;
  ::epoll_ctl(g_epoll_fd, EPOLL_CTL_MOD, fd_, &ev);
}

void Link::send(Bytes head, SharedBytes payload, uint32_t pub, int bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (pub && !out_.empty()) {
    // Bounded per publisher: give up the oldest frame of this publisher
    // that has not started to go out.
    auto it = queued_.find(pub);
    if (it != queued_.end() && it->second >= bound) {
      for (auto o = out_.begin(); o != out_.end(); ++o) {
        if (o->pub == pub && o->offset == 0) {
          out_.erase(o);
          --it->second;
          break;
        }
      }
    }
  }
  const bool was_empty = out_.empty();
  out_.push_back(Out{std::move(head), std::move(payload), pub, 0});
  if (pub) ++queued_[pub];
  if (was_empty) {
    if (!writeFrontLocked()) updateInterestLocked(true);
  }
}

void Link::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (writeFrontLocked()) updateInterestLocked(false);
}

}  // namespace core
}  // namespace quor
