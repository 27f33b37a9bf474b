#pragma once
// Internal state of the core. Responsibilities and their files:
//   registry.cpp  registration records in the runtime directory, discovery
//   link.cpp      one stream connection per pair of processes: control frames
//                 (hello, announcements, withdrawals) and passed descriptors
//   graph.cpp     the endpoint graph: matching publishers with subscribers
//   delivery.cpp  the data path: each subscriber's inbox and delivery thread,
//                 publish()
//   runtime.cpp   start, stop, signals and the I/O thread
//
// Data never passes through the I/O thread: every subscriber owns an inbox, a
// seqpacket socket pair whose reading end only its delivery thread reads. The
// writing end is handed to each linked process with the subscriber's
// announcement, so a publisher writes a message straight into the inbox and
// the delivery thread is the one thread woken for it.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quor/os/msg.h"
#include "quor/os/node_handle_base.h"
#include "seq_tracker.h"

namespace quor {
namespace core {

using Bytes = std::vector<uint8_t>;

// "name" and "/name" are one topic.
std::string normalizeTopic(const std::string& topic);

// Internal diagnostics of the core: standard error only, never the graph
// (the core may hold its locks).
void coreLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Default bound (messages) of a subscriber's queue.
constexpr int kDefaultQueue = 100;
// Bytes an inbox holds before senders drop: a reliable subscriber gets the
// larger bound, so only a subscriber that stops reading for a long time loses
// messages (and is told).
constexpr int kInboxBytes = 4 << 20;
constexpr int kReliableInboxBytes = 16 << 20;
// Larger messages travel in a sealed memory file passed with the packet.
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
};
struct InboxHead {
  uint8_t kind;
  uint8_t pad[3];
  uint32_t pub_pid;  // publisher process and endpoint: the sequence's key
  uint32_t pub_eid;
  uint32_t length;   // kPacketFile: bytes in the file
  uint64_t seq;      // per publisher and subscriber from 1; 0: not counted
  // Control frames the sender had queued on its link to us: the message is
  // delivered only after they are handled here (so a request never
  // overtakes the announcement of the subscriber its reply is meant for).
  uint64_t control;
  // A service request: the calling client's reply endpoint, so the reply
  // goes to that inbox alone. 0: any.
  uint32_t reply_eid;
  uint32_t reserved;
};
static_assert(sizeof(InboxHead) == 40, "inbox head layout");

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

// Reply routing of services, per thread: the client's reply endpoint while it
// sends a request, and the request being answered while a server's handler
// runs, so the reply goes to the caller's inbox alone.
struct ReplyRoute {
  uint32_t pid = 0, eid = 0;
};
ReplyRoute& requestRoute();
ReplyRoute& answerRoute();

struct EndpointInfo {
  uint32_t eid;
  bool publisher;
  int32_t kind;
  bool latch;
  bool reliable;
  int32_t queue;
  std::string topic, type, md5;
  bool matches(const EndpointInfo& other) const {
    return topic == other.topic && type == other.type && md5 == other.md5;
  }
};

// One message as the delivery thread sees it.
struct Packet {
  uint8_t kind = 0;
  uint8_t* data = nullptr;  // caller id + encoding
  size_t length = 0;
  std::shared_ptr<const quor::Msg> object;
  uint64_t gen = 0;  // flush packets seen before it
  uint32_t pid = 0, reply_eid = 0;  // sender process; a request's reply endpoint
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
  SeqTracker seqs_;
  uint64_t flush_seen_ = 0;
  uint64_t warned_dropped_ = 0;
  int64_t last_warn_ns_ = 0;
  bool closed_ = false;
};

class Link;

// Where a publisher writes for one subscriber: a local subscriber's inbox or
// the inbox end a peer passed us.
struct Outlet {
  int fd = -1;
  uint32_t eid = 0;  // subscriber id
  uint32_t pid = 0;  // its process
  std::shared_ptr<SubscriberState> local;
  const Link* link = nullptr;  // identity only
  std::shared_ptr<std::atomic<uint64_t>> link_sent;  // frames queued on that link
  bool wants_bytes = true;
  ~Outlet();
};

struct Target {
  std::shared_ptr<Outlet> outlet;
  uint64_t seq = 0;
  // The last message was dropped and no later one told the subscriber yet.
  bool unreported = false;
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

  int countLocked() const { return static_cast<int>(targets.size()); }
  // Sends the latched message to one new target (lock held).
  void replayLocked(Target& t);
  // Tells targets about dropped messages no later message revealed (lock
  // held); true while some could not be told yet.
  bool reportLossesLocked();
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

// Registration record of one process in the runtime directory.
struct NodeRecord {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string name;
  std::string socket;
  std::vector<EndpointInfo> endpoints;
};
bool parseRecord(const std::string& path, NodeRecord& r);
std::string recordText(pid_t pid, uint64_t start, const std::string& name, const std::string& socket,
                       const std::vector<EndpointInfo>& endpoints);

class Core {
 public:
  static Core& get();

  bool init(const std::string& name, const std::function<void()>& cb);
  void shutdown();
  void spin();
  bool ok() const { return running_.load(); }
  bool inited() const { return inited_.load(); }
  pid_t pid() const { return pid_; }

  std::string nodeName();
  void setNodeName(const std::string& name);
  const Bytes& callerId();

  bool advertise(const std::shared_ptr<PublisherState>& p);
  void unadvertise(const std::shared_ptr<PublisherState>& p);
  bool subscribe(const std::shared_ptr<SubscriberState>& s);
  void unsubscribe(const std::shared_ptr<SubscriberState>& s);

  // One of: `value` encoded here, `object` handed as is in this process
  // (encoded only for inboxes that need bytes), or `raw` already encoded
  // with `caller` as caller id.
  int publish(PublisherState& p, const quor::Msg* value, const std::shared_ptr<const quor::Msg>& object,
              const uint8_t* raw, size_t raw_length, const std::string* caller);

  // Messages lost by the subscriber whose owner is `owner`.
  uint64_t dropped(const SubscriberBase* owner);
  // Progress of the current link from process `pid`, if any.
  std::shared_ptr<LinkProgress> progressOf(uint32_t pid);

  std::vector<ShapeTopicInfo> services();
  // Rises whenever services() may give another list.
  uint64_t servicesVersion() const { return services_version_.load(std::memory_order_acquire); }
  std::string nodeList();
  std::string topicList(bool published);

  // Called from the I/O thread.
  void onLinkUp(const std::shared_ptr<Link>& link, pid_t pid, uint64_t start, const std::string& name);
  void onLinkDown(const std::shared_ptr<Link>& link);
  void onAnnounce(const std::shared_ptr<Link>& link, const EndpointInfo& info, int inbox_fd);
  void onWithdraw(const std::shared_ptr<Link>& link, uint32_t eid);
  void onData(const std::shared_ptr<Link>& link, const uint8_t* frame, size_t len);

  uint32_t newEndpointId() { return next_eid_++; }
  // A send was dropped: the I/O thread tells the subscriber soon, even if
  // no further message follows.
  void lossPending() { loss_pending_.store(true, std::memory_order_relaxed); }
  // Tells the local subscribers that take `info` that this publisher went
  // (graph lock held).
  void forgetRemotePublisher(uint32_t pid, const EndpointInfo& info);

 private:
  void reportLosses();
  Core();
  void ioLoop();
  void signalLoop();
  void rescan();
  void connectTo(const NodeRecord& r);
  void acceptOne();
  void readLink(const std::shared_ptr<Link>& link);
  bool handleFrame(const std::shared_ptr<Link>& link, const uint8_t* p, size_t len);
  void writeRecord();
  void markRecordDirty();
  // Announces a local endpoint; a subscriber's inbox goes with it.
  void sendAnnounce(Link& link, const EndpointInfo& info, int inbox_tx = -1);
  // Tells every linked process that a local endpoint is gone (graph lock held).
  void sendWithdraw(const EndpointInfo& info);
  void sendHello(Link& link);
  // Adds a peer's subscriber to every matching local publisher (graph lock held).
  void matchRemoteSub(const std::shared_ptr<Link>& link, const std::shared_ptr<Outlet>& outlet,
                      const EndpointInfo& info);
  void addLink(const std::shared_ptr<Link>& link);
  void closeAll();

  void servicesChanged() { services_version_.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<uint64_t> services_version_{1};
  std::atomic<bool> inited_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> next_eid_{1};

  std::mutex name_mutex_;
  std::string name_;
  Bytes caller_id_;

  // The graph: local endpoints and links. Never taken on the data path.
  std::recursive_mutex graph_mutex_;
  std::map<uint32_t, std::shared_ptr<PublisherState>> pubs_;
  std::map<uint32_t, std::shared_ptr<SubscriberState>> subs_;
  std::map<int, std::shared_ptr<Link>> links_;  // by fd
  std::mutex progress_mutex_;
  std::map<uint32_t, std::shared_ptr<LinkProgress>> progress_;  // by peer pid

  // Discovery.
  std::string dir_;
  std::string record_path_, socket_path_;
  int listen_fd_ = -1, epoll_fd_ = -1, inotify_fd_ = -1, wake_fd_ = -1;
  int signal_pipe_[2] = {-1, -1};
  std::map<pid_t, NodeRecord> records_;  // alive peers (I/O thread + node list)
  std::mutex records_mutex_;
  std::atomic<bool> record_dirty_{false};
  std::thread io_thread_, signal_thread_;
  std::atomic<bool> io_stop_{false};
  std::atomic<bool> first_scan_done_{false};
  std::atomic<bool> loss_pending_{false};
  std::mutex shutdown_mutex_;

  std::function<void()> shutdown_cb_;
  std::atomic<bool> signalled_{false};
  std::mutex spin_mutex_;
  std::condition_variable spin_cond_;
  pid_t pid_ = 0;
  uint64_t start_ = 0;
};

uint64_t processStartTime(pid_t pid);
// Only processes of our own user (or root) may join.
bool peerTrusted(int fd);
void setLinkEpoll(int fd);

}  // namespace core
}  // namespace quor
