#pragma once
// The data path (delivery.cpp): each subscriber's inbox and delivery thread,
// the packets in it, and the publishing side's state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base.h"
#include "graph.h"
#include "quor/os/msg.h"
#include "quor/os/node_handle_base.h"
#include "seq_tracker.h"
#include "shared_buffer.h"

namespace quor {
namespace core {

struct LinkProgress;

// Default bound (messages) of a subscriber's queue.
constexpr int kDefaultQueue = 100;
// Bytes an inbox holds before senders drop: a reliable subscriber gets the
// larger bound, so only a subscriber that stops reading for a long time loses
// messages (and is told).
constexpr int kInboxBytes = 4 << 20;
constexpr int kReliableInboxBytes = 16 << 20;
// Largest message a packet carries inline. From kSharedMin on messages go
// in the publisher's shared buffers (shared_buffer.h); a message that finds
// none travels in a sealed memory file made for it.
constexpr size_t kInlineMax = 64 << 10;
// A memory-file message is sent only while the inbox holds less than this
// (bounds the memory a stalled subscriber pins).
constexpr int kBigBacklogBytes = 64 << 10;

// Head of every packet in an inbox.
enum PacketKind : uint8_t {
  kPacketBytes = 1,   // caller id + encoding follow
  kPacketObject = 2,  // the next object of the subscriber's object queue
  kPacketFile = 3,    // caller id + encoding in the passed memory file
  kPacketFlush = 4,   // what came before was sent while disabled
  kPacketGap = 5,     // messages up to `seq` were dropped by the sender
  kPacketForget = 6,  // the publisher went (`pub_eid` 0: every one of `pub_pid`)
  kPacketShared = 7,  // caller id + encoding in the passed shared buffer, slot in `reserved`
};
struct InboxHead {
  uint8_t kind;
  uint8_t pad[3];
  uint32_t pub_pid;  // publisher process and endpoint: the sequence's key
  uint32_t pub_eid;
  uint32_t length;   // kPacketFile, kPacketShared: bytes of the message
  uint64_t seq;      // per publisher and subscriber from 1; 0: not counted
  // Control frames the sender had queued on its link to us: the message is
  // delivered only after they are handled here (so a request never
  // overtakes the announcement of the subscriber its reply is meant for).
  uint64_t control;
  // A service request: the calling client's reply endpoint, so the reply
  // goes to that inbox alone. 0: any.
  uint32_t reply_eid;
  uint32_t reserved;  // kPacketShared: the receiver's slot
};
static_assert(sizeof(InboxHead) == 40, "inbox head layout");

// Reply routing of services, per thread: the client's reply endpoint while it
// sends a request, and the request being answered while a server's handler
// runs, so the reply goes to the caller's inbox alone.
struct ReplyRoute {
  uint32_t pid = 0, eid = 0;
  const std::string* request_topic = nullptr;  // answering: "<service>|svc"
};
ReplyRoute& requestRoute();
ReplyRoute& answerRoute();
// One message as the delivery thread sees it.
struct Packet {
  uint8_t kind = 0;
  uint8_t* data = nullptr;  // caller id + encoding
  size_t length = 0;
  std::shared_ptr<const quor::Msg> object;
  uint64_t gen = 0;  // flush packets seen before it
  uint32_t pid = 0, reply_eid = 0;  // sender process; a request's reply endpoint
  SharedHold hold;  // `data` lies in a shared buffer: held until delivered
};

struct SubscriberState {
  SubscriberBase* owner = nullptr;
  EndpointInfo info{};
  std::atomic<bool> joined{false};
  std::atomic<bool> enabled{true};
  // Service endpoints decode every request and response from bytes.
  bool wants_bytes = false;
  // A service client's reply endpoint: no delivery thread; the calling
  // thread reads the inbox itself while it waits (serveCaller).
  bool caller_reads = false;

  // Inbox ends; `tx` is shared with the publishers (here and in peers).
  int rx = -1, tx = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> thread_closes{false};  // withdrawn from its own delivery
  // Set while the delivery thread is inside a callback; quor::shutdown waits
  // for it to clear (see Core::shutdown).
  std::atomic<bool> delivering{false};

  // Objects published in this process, in the order of their packets.
  std::mutex objects_mutex;
  std::vector<std::shared_ptr<const quor::Msg>> objects;
  size_t objects_head = 0, objects_count = 0;

  // Disabling drops what is already in the inbox: packets before the
  // matching flush packet are not delivered.
  std::atomic<uint64_t> flush_requested{0};
  std::atomic<bool> drain_all{false};
  // Messages this subscriber lost (full inbox or queue), all publishers.
  std::atomic<uint64_t> dropped{0};

  bool open();
  void close();
  void run();
  // True on a delivery thread while it runs this subscriber's callback.
  bool deliveringHere() const;
  // Sends one encoded message (caller id + encoding) or object into the
  // inbox without blocking; false when it had to be dropped.
  bool pushObject(const std::shared_ptr<const quor::Msg>& object, uint32_t pid, uint32_t eid, uint64_t seq);
  void requestFlush();
  // Tells the delivery thread, behind the publisher's last packet, that the
  // publisher went; queued for a retry when the inbox is full (true then).
  bool forgetPublisher(uint32_t pid, uint32_t eid);
  // Retries forgets the full inbox refused; true while some still wait.
  bool retryForgets();
  // On the calling thread of a reply endpoint: delivers what arrives until
  // `done` holds (true) or `deadline` passes (false).
  bool serveCaller(int64_t deadline_ns, const std::function<bool()>& done);

 private:
  struct Slot {
    Bytes bytes;
    std::shared_ptr<const quor::Msg> object;
    uint64_t gen = 0;
    uint32_t pid = 0, reply_eid = 0;
    // A shared-buffer message: only the mapping is held, decoded when delivered.
    SharedHold hold;
    const uint8_t* shared_data = nullptr;
    size_t shared_length = 0;
  };
  struct RxBuffer {
    std::unique_ptr<uint8_t[]> small;  // any packet but a memory file
    Bytes big;                         // a memory file's contents
  };
  // Holds a packet back until its sender's earlier control frames are handled.
  void awaitControl(uint32_t pid, uint64_t control);
  uint32_t progress_pid_ = 0;
  std::shared_ptr<LinkProgress> progress_;
  // Reads one packet; false when nothing (more) is to be had.
  bool receive(RxBuffer& buf, bool block, Packet& out);
  void deliver(Packet& p);
  void keep(Packet& p);  // into the ring, the oldest giving way
  // Takes the slot at `index` (from the oldest) out of the ring.
  void dropFromRing(size_t index);
  void clearRing();
  void noteLost(uint64_t n);
  // WARN line for a reliable subscriber's losses, at most once a second.
  void warnLost(bool force);
  bool sendForget(uint32_t pid, uint32_t eid);

  std::mutex forget_mutex_;
  std::vector<SeqTracker::Key> forget_pending_;  // guarded by forget_mutex_

  // Delivery thread only (the calling thread for a reply endpoint).
  RxBuffer caller_buf_;
  int64_t caller_timeout_ns_ = 0;  // the read time-out set on `rx`
  std::vector<Slot> ring_;
  size_t ring_head_ = 0, ring_count_ = 0;
  // Shared-buffer messages in the ring, and their bytes.
  size_t ring_shared_ = 0, ring_shared_bytes_ = 0;
  SharedMapCache maps_;
  SeqTracker seqs_;
  uint64_t flush_seen_ = 0;
  uint64_t warned_dropped_ = 0;
  int64_t last_warn_ns_ = 0;
  bool closed_ = false;
};

struct PublisherState {
  Publisher* owner = nullptr;
  EndpointInfo info{};
  std::string definition;
  std::atomic<bool> joined{false};

  std::mutex mutex;  // guards the targets, the scratch buffer and the latch
  std::vector<Target> targets;
  std::shared_ptr<const quor::Msg> last_object;
  Bytes last_bytes;  // caller id + encoding, when latched
  bool have_last = false;
  Bytes scratch;     // caller id + encoding of the message being published
  SharedPool pool;   // large messages
  // What each target still holds of the pool (scratch of publish()).
  std::vector<const Outlet*> alive;
  std::vector<int> held;
  std::vector<size_t> held_bytes;

  int countLocked() const { return static_cast<int>(targets.size()); }
  // Sends the latched message to one new target (lock held).
  void replayLocked(Target& t);
  // Tells targets about dropped messages no later message revealed (lock
  // held); true while some could not be told yet.
  bool reportLossesLocked();
};

}  // namespace core
}  // namespace quor
