// The data path. Each subscriber owns an inbox (a seqpacket socket pair)
// read only by its delivery thread; publishers here and in linked processes
// write each message straight into it without blocking. So one thread is
// woken per message, no lock is shared between publishers and subscribers,
// and a full inbox costs only the messages it cannot take: the sender drops
// them, the receiver sees the gap in the per-publisher sequence and counts
// (a reliable subscriber also logs) the loss. Large messages are not copied
// through the inbox: the packet passes the publisher's shared buffer holding
// the encoding (shared_buffer.h), and the subscriber decodes from its mapping
// when it delivers the message.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "delivery.h"
#include "runtime.h"
#include "quor/os/subscriber_base.h"

namespace quor {
namespace core {

namespace {

constexpr size_t kSmallBuffer = kInlineMax + sizeof(InboxHead) + 64;
constexpr int64_t kWarnEveryNs = 1000000000LL;
// Packets one pass of a keep-newest subscriber takes beyond its queue.
constexpr size_t kDrainPass = 1024;

int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void setBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// A sealed memory file holding `len` bytes, or -1.
int sealedFile(const uint8_t* data, size_t len) {
  int fd = ::memfd_create("quor-msg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// Writes one encoded message into an inbox without blocking; a message that
// does not fit in a packet goes in a memory file made once per publish
// (`file`, closed by the caller). false: dropped.
bool sendBytes(const Outlet& o, InboxHead head, const uint8_t* data, size_t len, int& file) {
  const int fd = o.fd;
  if (o.link_sent) head.control = o.link_sent->load(std::memory_order_acquire);
  msghdr msg{};
  iovec iov[2] = {{&head, sizeof head}, {const_cast<uint8_t*>(data), len}};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  PassedFd passed;
  if (len <= kInlineMax) {
    head.kind = kPacketBytes;
  } else {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > kBigBacklogBytes) return false;
    if (file < 0) file = sealedFile(data, len);
    if (file < 0) return false;
    head.kind = kPacketFile;
    head.length = static_cast<uint32_t>(len);
    msg.msg_iovlen = 1;
    passed.attach(msg, file);
  }
  for (;;) {
    ssize_t w = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// "<service>|svc" and "<service>|srv" name one service.
bool sameService(const std::string& request_topic, const std::string& reply_topic) {
  return request_topic.size() == reply_topic.size() && request_topic.size() > 4 &&
         request_topic.compare(0, request_topic.size() - 4, reply_topic, 0, reply_topic.size() - 4) == 0;
}

}  // namespace

ReplyRoute& requestRoute() {
  thread_local ReplyRoute route;
  return route;
}
ReplyRoute& answerRoute() {
  thread_local ReplyRoute route;
  return route;
}

// ------------------------------------------------------------- the inbox

bool SubscriberState::open() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    coreLog(TRACE_ERROR, "no inbox for [%s]: %s", info.topic.c_str(), std::strerror(errno));
    return false;
  }
  rx = sv[0];
  tx = sv[1];
  setBuffer(tx, info.reliable ? kReliableInboxBytes : kInboxBytes);
  stop = false;
  thread_closes = false;
  closed_ = false;
  // A reliable subscriber and a service server take every message in order
  // from the inbox (no request is ever dropped for a newer one); the others
  // keep the newest `queue` of what waits there.
  ring_.clear();
  const bool every = info.reliable || info.kind == 3;
  ring_.resize(every ? 0 : static_cast<size_t>(info.queue > 0 ? info.queue : kDefaultQueue));
  ring_head_ = ring_count_ = 0;
  seqs_.clear();
  {
    std::lock_guard<std::mutex> l(forget_mutex_);
    forget_pending_.clear();
  }
  flush_seen_ = 0;
  flush_requested = 0;
  drain_all = false;
  warned_dropped_ = dropped.load();
  return true;
}

void SubscriberState::close() {
  stop = true;
  if (rx >= 0) ::shutdown(rx, SHUT_RDWR);
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Withdrawn from inside its own delivery: the thread closes on its way out.
      thread_closes = true;
      thread.detach();
      return;
    }
    thread.join();
  }
  clearRing();
  maps_.clear();
  if (rx >= 0) ::close(rx);
  if (tx >= 0) ::close(tx);
  rx = tx = -1;
  std::lock_guard<std::mutex> l(objects_mutex);
  objects.clear();
  objects_head = objects_count = 0;
}

bool SubscriberState::pushObject(const std::shared_ptr<const quor::Msg>& object, uint32_t pid, uint32_t eid,
                                 uint64_t seq) {
  // The lock keeps objects in the order of their packets.
  std::lock_guard<std::mutex> l(objects_mutex);
  if (objects_count == objects.size()) {
    std::vector<std::shared_ptr<const quor::Msg>> grown(std::max<size_t>(8, objects.size() * 2));
    for (size_t i = 0; i < objects_count; ++i) grown[i] = std::move(objects[(objects_head + i) % objects.size()]);
    objects.swap(grown);
    objects_head = 0;
  }
  const size_t slot = (objects_head + objects_count) % objects.size();
  objects[slot] = object;
  ++objects_count;
  InboxHead head{};
  head.kind = kPacketObject;
  head.pub_pid = pid;
  head.pub_eid = eid;
  head.seq = seq;
  for (;;) {
    if (::send(tx, &head, sizeof head, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head)) return true;
    if (errno != EINTR) break;
  }
  objects[slot].reset();
  --objects_count;
  return false;
}

void SubscriberState::requestFlush() {
  if (tx < 0) return;
  flush_requested.fetch_add(1);
  InboxHead head{};
  head.kind = kPacketFlush;
  if (::send(tx, &head, sizeof head, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head)) {
    // Inbox full: the delivery thread throws away what it holds instead.
    flush_requested.fetch_sub(1);
    drain_all = true;
  }
}

void SubscriberState::noteLost(uint64_t n) {
  dropped.fetch_add(n, std::memory_order_relaxed);
}

bool SubscriberState::sendForget(uint32_t pid, uint32_t eid) {
  if (tx < 0) return true;  // closed: nothing left to tell
  InboxHead head{};
  head.kind = kPacketForget;
  head.pub_pid = pid;
  head.pub_eid = eid;
  for (;;) {
    if (::send(tx, &head, sizeof head, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head)) return true;
    if (errno != EINTR) return false;
  }
}

bool SubscriberState::forgetPublisher(uint32_t pid, uint32_t eid) {
  std::lock_guard<std::mutex> l(forget_mutex_);
  // Behind any forget still waiting, so they reach the thread in order.
  if (forget_pending_.empty() && sendForget(pid, eid)) return false;
  forget_pending_.push_back(SeqTracker::Key{pid, eid});
  return true;
}

bool SubscriberState::retryForgets() {
  std::lock_guard<std::mutex> l(forget_mutex_);
  size_t done = 0;
  while (done < forget_pending_.size() && sendForget(forget_pending_[done].pid, forget_pending_[done].eid)) ++done;
  forget_pending_.erase(forget_pending_.begin(), forget_pending_.begin() + static_cast<long>(done));
  return !forget_pending_.empty();
}

void SubscriberState::awaitControl(uint32_t pid, uint64_t control) {
  if (progress_pid_ != pid || !progress_ || progress_->handled.load(std::memory_order_acquire) < control) {
    // Rare: a new peer, or a message right behind its sender's announcements.
    auto p = Core::get().progressOf(pid);
    if (!p) return;
    progress_pid_ = pid;
    progress_ = p;
    progress_->waitFor(control, 1000);
  }
}

bool SubscriberState::receive(RxBuffer& buf, bool block, Packet& out) {
  if (!buf.small) buf.small.reset(new uint8_t[kSmallBuffer]);
  for (;;) {
    iovec iov{buf.small.get(), kSmallBuffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(rx, &msg, MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT));
    if (n < 0) {
      // A blocking read that a signal interrupted returns to its caller,
      // which knows its deadline: read again, it would start its time-out over.
      if (errno == EINTR && !block && !stop.load()) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
      return false;
    }
    if (n == 0) {
      closed_ = true;  // shut down
      return false;
    }
    int file = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (file < 0) {
          file = fd;
        } else {
          ::close(fd);
        }
      }
    }
    if (static_cast<size_t>(n) < sizeof(InboxHead) || (msg.msg_flags & MSG_TRUNC)) {
      if (file >= 0) ::close(file);
      continue;
    }
    InboxHead head;
    std::memcpy(&head, buf.small.get(), sizeof head);
    if (head.kind == kPacketFlush) {
      ++flush_seen_;
      continue;
    }
    if (head.kind == kPacketGap) {
      // The message numbered `seq` itself was dropped too.
      noteLost(seqs_.onGap(SeqTracker::Key{head.pub_pid, head.pub_eid}, head.seq));
      // A blocking read returns: its caller logs the loss when due, even if
      // nothing follows it.
      if (block) return false;
      continue;
    }
    if (head.kind == kPacketForget) {
      if (head.pub_eid) {
        seqs_.forget(SeqTracker::Key{head.pub_pid, head.pub_eid});
      } else {
        seqs_.forgetProcess(head.pub_pid);
      }
      continue;
    }
    if (head.control) awaitControl(head.pub_pid, head.control);
    if (head.seq) {
      const uint64_t lost = seqs_.onMessage(SeqTracker::Key{head.pub_pid, head.pub_eid}, head.seq);
      if (lost) noteLost(lost);
    }
    out.gen = flush_seen_;
    out.object.reset();
    out.pid = head.pub_pid;
    out.reply_eid = head.reply_eid;
    switch (head.kind) {
      case kPacketBytes:
        if (file >= 0) ::close(file);
        out.data = buf.small.get() + sizeof head;
        out.length = static_cast<size_t>(n) - sizeof head;
        return true;
      case kPacketObject: {
        if (file >= 0) ::close(file);
        std::lock_guard<std::mutex> l(objects_mutex);
        if (objects_count == 0) continue;
        out.object = std::move(objects[objects_head]);
        objects_head = (objects_head + 1) % objects.size();
        --objects_count;
        out.data = nullptr;
        out.length = 0;
        return true;
      }
      case kPacketShared: {
        const uint8_t* data = nullptr;
        if (file < 0 || !maps_.take(file, head.length, head.reserved, out.hold, data)) {
          noteLost(1);
          continue;
        }
        out.data = const_cast<uint8_t*>(data);
        out.length = head.length;
        return true;
      }
      case kPacketFile: {
        struct stat st {};
        bool ok = file >= 0 && ::fstat(file, &st) == 0 && st.st_size >= static_cast<off_t>(head.length);
        if (ok) {
          if (buf.big.size() < head.length) buf.big.resize(head.length);
          size_t done = 0;
          while (ok && done < head.length) {
            ssize_t r = ::pread(file, buf.big.data() + done, head.length - done, static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) ok = false;
            else done += static_cast<size_t>(r);
          }
        }
        if (file >= 0) ::close(file);
        if (!ok) {
          noteLost(1);
          continue;
        }
        out.data = buf.big.data();
        out.length = head.length;
        return true;
      }
      default:
        if (file >= 0) ::close(file);
        continue;
    }
  }
}

void SubscriberState::dropFromRing(size_t index) {
  const size_t n = ring_.size();
  Slot& gone = ring_[(ring_head_ + index) % n];
  gone.object.reset();
  if (gone.hold) {
    gone.hold.release();
    --ring_shared_;
    ring_shared_bytes_ -= gone.shared_length;
  }
  // The older ones move up one place.
  for (size_t i = index; i > 0; --i) std::swap(ring_[(ring_head_ + i) % n], ring_[(ring_head_ + i - 1) % n]);
  ring_head_ = (ring_head_ + 1) % n;
  --ring_count_;
  noteLost(1);
}

void SubscriberState::clearRing() {
  for (auto& s : ring_) {
    s.object.reset();
    s.hold.release();
  }
  ring_head_ = ring_count_ = 0;
  ring_shared_ = ring_shared_bytes_ = 0;
}

void SubscriberState::keep(Packet& p) {
  if (p.hold) {
    // Shared buffers are the publisher's: the ring keeps fewer of them than
    // the publisher lets it hold, so that, beside the one being delivered,
    // the newest message still finds room in the inbox.
    const size_t budget = static_cast<size_t>(info.reliable ? kReliableInboxBytes : kInboxBytes);
    while (ring_shared_ >= static_cast<size_t>(kPinnedMessages - 2) && ring_shared_bytes_ + p.length > budget) {
      size_t i = 0;
      while (!ring_[(ring_head_ + i) % ring_.size()].hold) ++i;
      dropFromRing(i);
    }
  }
  // Full: the oldest gives way.
  if (ring_count_ == ring_.size()) dropFromRing(0);
  Slot& s = ring_[(ring_head_ + ring_count_) % ring_.size()];
  s.object = std::move(p.object);
  s.hold.release();
  s.shared_data = nullptr;
  s.shared_length = 0;
  if (p.hold) {
    s.hold = std::move(p.hold);
    s.shared_data = p.data;
    s.shared_length = p.length;
    s.bytes.clear();
    ++ring_shared_;
    ring_shared_bytes_ += p.length;
  } else if (p.data) {
    s.bytes.assign(p.data, p.data + p.length);
  } else {
    s.bytes.clear();
  }
  s.gen = p.gen;
  s.pid = p.pid;
  s.reply_eid = p.reply_eid;
  ++ring_count_;
}

namespace {
thread_local const SubscriberState* tl_delivering = nullptr;
}

bool SubscriberState::deliveringHere() const { return tl_delivering == this; }

void SubscriberState::deliver(Packet& p) {
  // Whatever happens, the message is let go of on the way out.
  struct LetGo {
    Packet& p;
    ~LetGo() {
      p.object.reset();
      p.hold.release();
    }
  } let_go{p};
  // Sent before the subscriber was disabled, or while it is.
  if (p.gen < flush_requested.load() || !enabled.load(std::memory_order_relaxed)) return;
  // No callback of a delivery thread starts once quor::shutdown has begun:
  // the process is ending, and what a callback writes (often a global) may be
  // destroyed as soon as main returns. The flag is raised before the check
  // and shutdown clears running before it reads the flag, so either this
  // thread sees the shutdown or the shutdown waits for this callback.
  const bool threaded = !caller_reads;
  if (threaded) {
    delivering.store(true);
    if (!Core::get().ok()) {
      delivering.store(false);
      return;
    }
    tl_delivering = this;
  }
  // A server's reply, published from its handler, goes to this caller only.
  const bool answering = info.kind == 3;
  if (answering) answerRoute() = ReplyRoute{p.pid, p.reply_eid, &info.topic};
  try {
    if (p.object) {
      owner->intraProcess(p.object);
    } else if (p.data && p.length >= static_cast<size_t>(CALLER_ID_SIZE)) {
      owner->callback(p.data, static_cast<int>(p.length));
    }
  } catch (const std::exception& e) {
    quor::mtrace(quor::TRACE_ERROR, "quorlib/core", __LINE__, "deliver", true, "callback of [%s] threw: %s",
                 info.topic.c_str(), e.what());
  } catch (...) {
    quor::mtrace(quor::TRACE_ERROR, "quorlib/core", __LINE__, "deliver", true, "callback of [%s] threw",
                 info.topic.c_str());
  }
  if (answering) answerRoute() = ReplyRoute{};
  if (threaded) {
    tl_delivering = nullptr;
    delivering.store(false);
  }
}

bool SubscriberState::serveCaller(int64_t deadline_ns, const std::function<bool()>& done) {
  if (rx < 0) return done();
  Packet p;
  // Mostly the reply is not there yet: the first wait blocks in the read
  // itself, so the reply costs one system call, as a plain blocking read
  // would. The read's time-out is set again only when it would end the wait
  // more than 1 ms late or much early (then the loop below waits the rest).
  constexpr int64_t kMs = 1000000;
  int64_t left = deadline_ns - monoNs();
  if (left >= kMs && !done()) {
    if (caller_timeout_ns_ > left + kMs || caller_timeout_ns_ < left / 2) {
      const timeval tv{static_cast<time_t>(left / 1000000000LL), static_cast<suseconds_t>(left % 1000000000LL / 1000)};
      if (::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) caller_timeout_ns_ = left;
    }
    if (receive(caller_buf_, true, p)) deliver(p);
  }
  for (;;) {
    if (done()) return true;
    if (receive(caller_buf_, false, p)) {
      deliver(p);
      continue;
    }
    if (closed_ || stop.load()) return done();
    left = deadline_ns - monoNs();
    if (left <= 0) return done();
    const timespec wait{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
    pollfd pfd{rx, POLLIN, 0};
    if (::ppoll(&pfd, 1, &wait, nullptr) < 0 && errno != EINTR) return done();
  }
}

void SubscriberState::warnLost(bool force) {
  const uint64_t total = dropped.load(std::memory_order_relaxed);
  if (total == warned_dropped_ || !info.reliable) return;
  const int64_t now = monoNs();
  if (!force && now - last_warn_ns_ < kWarnEveryNs) return;
  quor::mtrace(quor::TRACE_WARN, "quorlib/core", __LINE__, "deliver", true,
               "reliable subscriber of [%s] lost %llu messages (%llu in all): its inbox was full", info.topic.c_str(),
               static_cast<unsigned long long>(total - warned_dropped_), static_cast<unsigned long long>(total));
  warned_dropped_ = total;
  last_warn_ns_ = now;
}

void SubscriberState::run() {
  ::prctl(PR_SET_NAME, "quor_recv", 0, 0, 0);
  RxBuffer first, more;
  Packet a, b;
  const bool keep_newest = !ring_.empty();
  while (!stop.load()) {
    if (drain_all.exchange(false)) {
      while (receive(more, false, b)) {
        b.object.reset();
        b.hold.release();
      }
      clearRing();
    }
    // What waits is taken first, so a slow callback sees the newest messages
    // next. One pass is bounded, so a publisher that keeps the inbox full
    // cannot keep the callback from running (taking a packet costs a read:
    // large messages are only decoded when delivered).
    if (keep_newest) {
      for (size_t k = 0; k < ring_.size() + kDrainPass && receive(more, false, b); ++k) keep(b);
    }
    if (ring_count_ == 0) {
      // A loss not yet logged (rate limit) is logged when due, even if
      // nothing more arrives.
      if (info.reliable && dropped.load(std::memory_order_relaxed) != warned_dropped_) {
        const int64_t wait_ns = last_warn_ns_ + kWarnEveryNs - monoNs();
        pollfd pfd{rx, POLLIN, 0};
        if (wait_ns <= 0 || ::poll(&pfd, 1, static_cast<int>(wait_ns / 1000000 + 1)) == 0) warnLost(true);
      }
      // Woken by a message in an empty inbox: it is the newest, delivered at
      // once (what came meanwhile is taken after its callback).
      if (!receive(first, true, a)) {
        if (closed_ || stop.load()) break;
        continue;
      }
      deliver(a);
      warnLost(false);
      continue;
    }
    if (stop.load() || ring_count_ == 0) continue;
    Slot& s = ring_[ring_head_];
    ring_head_ = (ring_head_ + 1) % ring_.size();
    --ring_count_;
    Packet p;
    p.object = std::move(s.object);
    if (s.hold) {
      p.hold = std::move(s.hold);
      p.data = const_cast<uint8_t*>(s.shared_data);
      p.length = s.shared_length;
      --ring_shared_;
      ring_shared_bytes_ -= s.shared_length;
    } else {
      p.data = p.object ? nullptr : s.bytes.data();
      p.length = p.object ? 0 : s.bytes.size();
    }
    p.gen = s.gen;
    p.pid = s.pid;
    p.reply_eid = s.reply_eid;
    deliver(p);
    warnLost(false);
  }
  if (!thread_closes.load()) warnLost(true);
  if (thread_closes.load()) {
    ::close(rx);
    ::close(tx);
  }
}

// ------------------------------------------------------------- publishing

void PublisherState::replayLocked(Target& t) {
  if (!info.latch || !have_last) return;
  Outlet& o = *t.outlet;
  InboxHead head{};
  head.pub_pid = static_cast<uint32_t>(Core::get().pid());
  head.pub_eid = info.eid;
  head.seq = ++t.seq;
  bool sent;
  if (o.local && last_object && !o.wants_bytes) {
    sent = o.local->pushObject(last_object, head.pub_pid, head.pub_eid, head.seq);
  } else {
    int file = -1;
    sent = sendBytes(o, head, last_bytes.data(), last_bytes.size(), file);
    if (file >= 0) ::close(file);
  }
  t.unreported = !sent;
  if (!sent) Core::get().lossPending();
}

bool PublisherState::reportLossesLocked() {
  bool pending = false;
  for (auto& t : targets) {
    if (!t.unreported) continue;
    InboxHead head{};
    head.kind = kPacketGap;
    head.pub_pid = static_cast<uint32_t>(Core::get().pid());
    head.pub_eid = info.eid;
    head.seq = t.seq;
    if (::send(t.outlet->fd, &head, sizeof head, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head)) {
      t.unreported = false;
    } else {
      pending = true;
    }
  }
  return pending;
}

void Core::reportLosses() {
  if (!loss_pending_.exchange(false)) return;
  bool pending = false;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  for (auto& kv : pubs_) {
    std::lock_guard<std::mutex> pl(kv.second->mutex);
    pending = kv.second->reportLossesLocked() || pending;
  }
  for (auto& kv : subs_) pending = kv.second->retryForgets() || pending;
  if (pending) lossPending();
}

namespace {
// Sends one message held in a shared buffer: the packet carries the
// buffer's descriptor and the receiver's slot. false: dropped.
bool sendShared(const Outlet& o, InboxHead head, const PoolBuffer& b, uint32_t slot) {
  if (o.link_sent) head.control = o.link_sent->load(std::memory_order_acquire);
  head.kind = kPacketShared;
  head.length = static_cast<uint32_t>(b.length);
  head.reserved = slot;
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  PassedFd passed;
  passed.attach(msg, b.fd);
  for (;;) {
    if (::sendmsg(o.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}
// Whether target `i` may hold one more shared message of `len` bytes: a few
// whatever their size, more while they fit in its inbox's byte bound.
bool mayTake(const PublisherState& p, size_t i, size_t len) {
  const size_t budget = static_cast<size_t>(p.targets[i].outlet->reliable ? kReliableInboxBytes : kInboxBytes);
  return p.held[i] < kPinnedMessages || p.held_bytes[i] + len <= budget;
}
}  // namespace

int Core::publish(PublisherState& p, const quor::Msg* value, const std::shared_ptr<const quor::Msg>& object,
                  const uint8_t* raw, size_t raw_length, const std::string* caller) {
  std::lock_guard<std::mutex> pl(p.mutex);
  // Local subscribers that take the object itself need no encoding.
  auto usesBytes = [&](const Outlet& o) { return !(o.local && object && !o.wants_bytes); };
  bool need_bytes = !object || p.info.latch;
  for (size_t i = 0; !need_bytes && i < p.targets.size(); ++i) need_bytes = usesBytes(*p.targets[i].outlet);
  size_t len = 0;
  // A large message is encoded once, straight into a shared buffer that
  // every subscriber decodes from; what each subscriber still holds of the
  // earlier ones is counted first, and when none may take one more, the
  // message is not encoded at all.
  PoolBuffer* shared = nullptr;
  uint8_t* bytes = nullptr;
  bool nobody = false;
  const quor::Msg* m = value ? value : object.get();
  if (need_bytes) len = CALLER_ID_SIZE + (m ? m->serializedLength() : raw_length);
  if (need_bytes && len >= kSharedMin && len <= UINT32_MAX) {
    p.alive.clear();
    for (auto& t : p.targets) p.alive.push_back(t.outlet.get());
    p.pool.reclaim(p.alive, p.held, p.held_bytes);
    nobody = !p.info.latch;
    for (size_t i = 0; nobody && i < p.targets.size(); ++i)
      nobody = !(usesBytes(*p.targets[i].outlet) && mayTake(p, i, len));
    if (!nobody) shared = p.pool.acquire(len);
  }
  if (need_bytes && !nobody) {
    if (shared) {
      bytes = shared->data();
      shared->length = len;
    } else {
      if (p.scratch.size() < len) p.scratch.resize(len);
      bytes = p.scratch.data();
    }
    if (m) {
      std::memcpy(bytes, callerId().data(), CALLER_ID_SIZE);
      m->serialize(bytes + CALLER_ID_SIZE, static_cast<int>(len - CALLER_ID_SIZE));
    } else {
      quor::setCallerId(bytes, CALLER_ID_SIZE, caller ? *caller : std::string());
      if (raw_length) std::memcpy(bytes + CALLER_ID_SIZE, raw, raw_length);
    }
  }
  if (p.info.latch) {
    p.last_object = object;
    p.last_bytes.assign(bytes, bytes + len);
    p.have_last = true;
  }
  InboxHead head{};
  head.pub_pid = static_cast<uint32_t>(pid_);
  head.pub_eid = p.info.eid;
  // Service traffic: a request names the caller's reply endpoint; a reply
  // published while its request is handled goes to that endpoint alone.
  if (p.info.kind == 4) head.reply_eid = requestRoute().eid;
  ReplyRoute only = p.info.kind == 2 ? answerRoute() : ReplyRoute{};
  if (only.pid && !sameService(*only.request_topic, p.info.topic)) only = ReplyRoute{};
  int file = -1;
  int n = 0;
  bool lost = false;
  for (size_t i = 0; i < p.targets.size(); ++i) {
    Target& t = p.targets[i];
    Outlet& o = *t.outlet;
    if (only.pid && (o.pid != only.pid || (only.eid && o.eid != only.eid))) continue;
    ++n;
    // A disabled subscriber here is skipped: nothing sent, nothing lost.
    if (o.local && !o.local->enabled.load(std::memory_order_relaxed)) continue;
    head.seq = ++t.seq;
    bool sent;
    if (!usesBytes(o)) {
      sent = o.local->pushObject(object, head.pub_pid, head.pub_eid, head.seq);
    } else if (nobody) {
      sent = false;
    } else if (shared) {
      // A subscriber that holds its share already (stopped, or slower than
      // the stream) loses this one: its memory stays bounded.
      sent = mayTake(p, i, len);
      if (sent) {
        const uint32_t slot = shared->next_slot++ % kMaxSlots;
        p.pool.hold(*shared, t.outlet, slot);
        sent = sendShared(o, head, *shared, slot);
        if (!sent) p.pool.unhold(*shared);
      }
    } else {
      sent = sendBytes(o, head, bytes, len, file);
    }
    t.unreported = !sent;
    lost = lost || !sent;
  }
  if (file >= 0) ::close(file);
  if (lost) lossPending();
  return n;
}

}  // namespace core
}  // namespace quor
