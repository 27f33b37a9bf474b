// One stream connection to another process: framing, control frames and
// descriptors passed along with them.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "link.h"
#include "runtime.h"
#include "wire.h"

namespace quor {
namespace core {

namespace {
int g_epoll_fd = -1;
// Descriptors one read may bring (a frame carries at most one).
constexpr int kMaxPassed = 32;
}  // namespace

void setLinkEpoll(int fd) { g_epoll_fd = fd; }

bool peerTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

Link::Link(int fd, bool out) : outgoing(out), fd_(fd) {}

Link::~Link() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropQueueLocked();
  }
  for (int fd : passed_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void Link::dropQueueLocked() {
  for (auto& o : out_) {
    if (o.fd >= 0) ::close(o.fd);
  }
  out_.clear();
}

void Link::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  dropQueueLocked();
}

bool Link::writeFrontLocked() {
  while (!out_.empty()) {
    Out& o = out_.front();
    iovec iov{o.frame.data() + o.offset, o.frame.size() - o.offset};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    PassedFd passed;
    if (o.fd >= 0) passed.attach(msg, o.fd);
    ssize_t w = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // The peer is gone; the I/O thread sees the hang-up and cleans up.
      closed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      dropQueueLocked();
      return true;
    }
    if (o.fd >= 0) {
      ::close(o.fd);  // on its way with the first byte
      o.fd = -1;
    }
    o.offset += static_cast<size_t>(w);
    if (o.offset < o.frame.size()) return false;
    out_.pop_front();
  }
  return true;
}

void Link::updateInterestLocked(bool want_write) {
  if (want_write == want_write_ || g_epoll_fd < 0) return;
  want_write_ = want_write;
  epoll_event ev{};
  ev.events = want_write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  ev.data.fd = fd_;
  ::epoll_ctl(g_epoll_fd, EPOLL_CTL_MOD, fd_, &ev);
}

void Link::send(Bytes frame, int pass_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    if (pass_fd >= 0) ::close(pass_fd);
    return;
  }
  const bool was_empty = out_.empty();
  out_.push_back(Out{std::move(frame), 0, pass_fd});
  sent->fetch_add(1, std::memory_order_release);
  if (was_empty) {
    if (!writeFrontLocked()) updateInterestLocked(true);
  }
}

void Link::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (writeFrontLocked()) updateInterestLocked(false);
}

ssize_t Link::receive() {
  if (in.size() - in_used < 65536) in.resize(in_used + 65536);
  iovec iov{in.data() + in_used, in.size() - in_used};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? -1 : 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      passed_.push_back(fd);
    }
  }
  if (n > 0) in_used += static_cast<size_t>(n);
  return n;
}

int Link::takePassedFd() {
  if (passed_.empty()) return -1;
  int fd = passed_.front();
  passed_.pop_front();
  return fd;
}

void LinkProgress::advance(uint64_t n) {
  handled.fetch_add(n, std::memory_order_release);
  if (waiters.load() > 0) {
    std::lock_guard<std::mutex> l(mutex);
    cond.notify_all();
  }
}

void LinkProgress::waitFor(uint64_t n, int timeout_ms) {
  if (handled.load(std::memory_order_acquire) >= n) return;
  waiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> l(mutex);
    cond.wait_for(l, std::chrono::milliseconds(timeout_ms),
                  [&] { return handled.load(std::memory_order_acquire) >= n; });
  }
  waiters.fetch_sub(1);
}

// ------------------------------------------------------- frames of the core

void Core::addLink(const std::shared_ptr<Link>& link) {
  // Room for a burst of announcements in one go; the kernel caps what it grants.
  int size = 4 << 20;
  if (::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    links_[link->fd()] = link;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = link->fd();
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, link->fd(), &ev);
  sendHello(*link);
}

void Core::sendHello(Link& link) {
  Bytes b = frameStart(kHello);
  put32(b, static_cast<uint32_t>(pid_));
  put64(b, start_);
  putStr(b, nodeName());
  sealFrame(b);
  link.send(std::move(b));
}

void Core::sendAnnounce(Link& link, const EndpointInfo& e, int inbox_tx) {
  Bytes b = frameStart(kAnnounce);
  put32(b, e.eid);
  b.push_back(e.publisher ? 1 : 0);
  put32(b, static_cast<uint32_t>(e.kind));
  b.push_back(e.latch ? 1 : 0);
  b.push_back(e.reliable ? 1 : 0);
  put32(b, static_cast<uint32_t>(e.queue));
  putStr(b, e.topic);
  putStr(b, e.type);
  putStr(b, e.md5);
  int pass = -1;
  if (inbox_tx >= 0) pass = ::fcntl(inbox_tx, F_DUPFD_CLOEXEC, 0);
  // Trailing flag: an inbox descriptor travels with this frame.
  b.push_back(pass >= 0 ? 1 : 0);
  sealFrame(b);
  link.send(std::move(b), pass);
}

void Core::sendWithdraw(const EndpointInfo& info) {
  for (auto& kv : links_) {
    if (!kv.second->hello_done) continue;
    Bytes b = frameStart(kWithdraw);
    put32(b, info.eid);
    b.push_back(info.publisher ? 1 : 0);
    sealFrame(b);
    kv.second->send(std::move(b));
  }
}

bool Core::handleFrame(const std::shared_ptr<Link>& link, const uint8_t* p, size_t len) {
  if (len < 1) return false;
  const uint8_t kind = p[0];
  Reader r{p + 1, p + len};
  if (!link->hello_done && kind != kHello) return false;
  switch (kind) {
    case kHello: {
      if (link->hello_done) return false;
      pid_t pid = static_cast<pid_t>(r.get<uint32_t>());
      uint64_t start = r.get<uint64_t>();
      std::string name = r.str();
      if (!r.ok) return false;
      if (link->outgoing && (pid != link->peer_pid || start != link->peer_start)) return false;
      onLinkUp(link, pid, start, name);
      return true;
    }
    case kAnnounce: {
      EndpointInfo e{};
      e.eid = r.get<uint32_t>();
      e.publisher = r.get<uint8_t>() != 0;
      e.kind = static_cast<int32_t>(r.get<uint32_t>());
      e.latch = r.get<uint8_t>() != 0;
      e.reliable = r.get<uint8_t>() != 0;
      e.queue = static_cast<int32_t>(r.get<uint32_t>());
      e.topic = r.str();
      e.type = r.str();
      e.md5 = r.str();
      if (!r.ok) return false;
      const bool has_inbox = !r.empty() && r.get<uint8_t>() != 0;
      int inbox = -1;
      if (has_inbox) {
        inbox = link->takePassedFd();
        if (inbox < 0) return false;  // announced a descriptor it did not pass
      }
      onAnnounce(link, e, inbox);
      return true;
    }
    case kWithdraw: {
      uint32_t eid = r.get<uint32_t>();
      r.get<uint8_t>();
      if (!r.ok) return false;
      onWithdraw(link, eid);
      return true;
    }
    case kData:
      onData(link, p + 1, len - 1);
      return true;
    case kSynced:
      link->synced = true;
      return true;
    default:
      return false;
  }
}

void Core::readLink(const std::shared_ptr<Link>& link) {
  ssize_t n = link->receive();
  if (n < 0) return;
  if (n == 0) {
    onLinkDown(link);
    rescan();
    return;
  }
  Bytes& in = link->in;
  size_t off = 0;
  bool bad = false;
  while (link->in_used - off >= 4) {
    uint32_t len;
    std::memcpy(&len, in.data() + off, 4);
    if (len == 0 || len > kMaxFrame) {
      bad = true;
      break;
    }
    if (link->in_used - off - 4 < len) {
      // Make room for the whole frame.
      if (in.size() < off + 4 + len) in.resize(off + 4 + len);
      break;
    }
    if (!handleFrame(link, in.data() + off + 4, len)) {
      bad = true;
      break;
    }
    link->progress->advance(1);
    off += 4 + len;
  }
  if (bad) {
    coreLog(TRACE_WARN, "dropping link to %s (pid %d): malformed frame", link->peer_name.c_str(),
            static_cast<int>(link->peer_pid));
    onLinkDown(link);
    return;
  }
  if (off) {
    std::memmove(in.data(), in.data() + off, link->in_used - off);
    link->in_used -= off;
  }
  if (in.size() > (1u << 20) && link->in_used < 65536) {
    in.resize(65536);
    in.shrink_to_fit();
  }
}

}  // namespace core
}  // namespace quor
