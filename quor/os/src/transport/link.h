#pragma once
// One stream connection per pair of processes (link.cpp): control frames
// (hello, announcements, withdrawals) and passed descriptors.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "base.h"
#include "graph.h"

namespace quor {
namespace core {

// Control frames handled on the link from one peer process.
struct LinkProgress {
  std::atomic<uint64_t> handled{0};
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable cond;
  void advance(uint64_t n);
  // Waits until `n` frames are handled (at most `timeout_ms`).
  void waitFor(uint64_t n, int timeout_ms);
};

// Frame kinds on a link.
// kSynced follows the initial announcements of a new link.
enum FrameKind : uint8_t { kHello = 1, kAnnounce = 2, kWithdraw = 3, kData = 4, kSynced = 5 };

// One connection to another process; carries control frames in order (and
// data from peers that offer no inbox). Sends never block: what the socket
// does not take waits in a queue.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(int fd, bool outgoing);
  ~Link();

  // Queues (or writes at once) one frame; `pass_fd` (taken over) travels
  // with its first byte.
  void send(Bytes frame, int pass_fd = -1);
  // Called by the I/O thread when the socket is writable.
  void flush();
  void close();
  bool closed() const { return closed_.load(); }
  int fd() const { return fd_; }
  // Reads what the socket holds; descriptors passed with it are queued.
  // Returns bytes read, 0 at end, -1 when nothing is there.
  ssize_t receive();
  // The oldest passed descriptor not yet claimed, or -1.
  int takePassedFd();
  // Frames queued for sending so far, and handled on receipt.
  std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<LinkProgress> progress = std::make_shared<LinkProgress>();

  // Identity of the peer, set from its hello (under the graph mutex).
  pid_t peer_pid = 0;
  uint64_t peer_start = 0;
  std::string peer_name;
  bool outgoing;
  std::atomic<bool> hello_done{false};
  std::atomic<bool> synced{false};
  // The peer's announced endpoints, by id, and the inboxes of its
  // subscribers (guarded by the graph mutex).
  std::map<uint32_t, EndpointInfo> endpoints;
  std::map<uint32_t, std::shared_ptr<Outlet>> inboxes;
  // Receive buffer (I/O thread only).
  Bytes in;
  size_t in_used = 0;

 private:
  struct Out {
    Bytes frame;
    size_t offset = 0;
    int fd = -1;
  };
  bool writeFrontLocked();  // true when the queue is empty afterwards
  void updateInterestLocked(bool want_write);
  void dropQueueLocked();

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<Out> out_;
  std::deque<int> passed_;  // I/O thread only
  bool want_write_ = false;
};

// Only processes of our own user (or root) may join.
bool peerTrusted(int fd);
void setLinkEpoll(int fd);

}  // namespace core
}  // namespace quor
