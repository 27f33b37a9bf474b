#pragma once
// Internal state of the core: the graph of endpoints of this process, the
// links to other processes and the delivery queues.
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

namespace quor {
namespace core {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// "name" and "/name" are one topic.
std::string normalizeTopic(const std::string& topic);

// Internal diagnostics of the core: standard error only, never the graph
// (the core may hold its locks).
void coreLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Default and hard bounds of a subscriber's queue.
constexpr int kDefaultQueue = 100;
constexpr size_t kReliableCap = 10000;

struct Delivery {
  std::shared_ptr<const quor::Msg> object;  // published in this process
  SharedBytes bytes;                        // caller id + encoding
};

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

struct SubscriberState {
  SubscriberBase* owner = nullptr;
  EndpointInfo info{};
  std::atomic<bool> joined{false};
  std::atomic<bool> enabled{true};
  // Service endpoints decode every request and response from bytes.
  bool wants_bytes = false;

  std::mutex mutex;  // guards the queue and the thread flags
  std::condition_variable cond;
  std::deque<Delivery> queue;
  size_t bound = kDefaultQueue;
  bool stop = false;
  std::thread thread;
  std::thread::id thread_id;

  void push(Delivery d);
  void run();
};

class Link;

struct RemoteTarget {
  std::shared_ptr<Link> link;
  std::vector<uint32_t> ids;  // subscriber ids in the peer
};

struct PublisherState {
  Publisher* owner = nullptr;
  EndpointInfo info{};
  std::string definition;
  std::atomic<bool> joined{false};

  std::mutex mutex;  // guards the match lists and the latched message
  std::vector<std::shared_ptr<SubscriberState>> local;
  std::vector<RemoteTarget> remote;
  std::shared_ptr<const quor::Msg> last_object;
  SharedBytes last_bytes;  // caller id + encoding

  int countLocked() const;
};

// Frame kinds on a link.
// kSynced follows the initial announcements of a new link.
enum FrameKind : uint8_t { kHello = 1, kAnnounce = 2, kWithdraw = 3, kData = 4, kSynced = 5 };

// One connection to another process; carries announcements and data in
// order. Sends never block: what the socket does not take waits in a queue
// bounded per publisher.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(int fd, bool outgoing);
  ~Link();

  // Queues (or writes at once) one frame: `head` then `payload`.
  // `pub` 0 is a control frame and never dropped.
  void send(Bytes head, SharedBytes payload, uint32_t pub, int bound);
  // Called by the I/O thread when the socket is writable.
  void flush();
  void close();
  bool closed() const { return closed_.load(); }
  int fd() const { return fd_; }

  // Identity of the peer, set from its hello (under the graph mutex).
  pid_t peer_pid = 0;
  uint64_t peer_start = 0;
  std::string peer_name;
  bool outgoing;
  std::atomic<bool> hello_done{false};
  std::atomic<bool> synced{false};
  // The peer's announced endpoints, by id (guarded by the graph mutex).
  std::map<uint32_t, EndpointInfo> endpoints;
  // Receive buffer (I/O thread only).
  Bytes in;
  size_t in_used = 0;

 private:
  struct Out {
    Bytes head;
    SharedBytes payload;
    uint32_t pub;
    size_t offset = 0;  // bytes of head+payload already written
  };
  bool writeFrontLocked();  // true when the queue is empty afterwards
  void updateInterestLocked(bool want_write);

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<Out> out_;
  std::map<uint32_t, int> queued_;  // publisher -> frames waiting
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

class Core {
 public:
  static Core& get();

  bool init(const std::string& name, const std::function<void()>& cb);
  void shutdown();
  void spin();
  bool ok() const { return running_.load(); }
  bool inited() const { return inited_.load(); }

  std::string nodeName();
  void setNodeName(const std::string& name);
  const Bytes& callerId();

  bool advertise(const std::shared_ptr<PublisherState>& p);
  void unadvertise(const std::shared_ptr<PublisherState>& p);
  bool subscribe(const std::shared_ptr<SubscriberState>& s);
  void unsubscribe(const std::shared_ptr<SubscriberState>& s);

  int publish(PublisherState& p, const std::shared_ptr<const quor::Msg>& object, SharedBytes bytes);

  std::vector<ShapeTopicInfo> services();
  std::string nodeList();
  std::string topicList(bool published);

  // Called from the I/O thread.
  void onLinkUp(const std::shared_ptr<Link>& link, pid_t pid, uint64_t start, const std::string& name);
  void onLinkDown(const std::shared_ptr<Link>& link);
  void onAnnounce(const std::shared_ptr<Link>& link, const EndpointInfo& info);
  void onWithdraw(const std::shared_ptr<Link>& link, uint32_t eid);
  void onData(const std::shared_ptr<Link>& link, const uint8_t* frame, size_t len);

  uint32_t newEndpointId() { return next_eid_++; }

 private:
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
  void sendAnnounce(Link& link, const EndpointInfo& info);
  // Tells every linked process that a local endpoint is gone (graph lock held).
  void sendWithdraw(const EndpointInfo& info);
  void sendHello(Link& link);
  void matchRemoteSub(const std::shared_ptr<Link>& link, const EndpointInfo& info);
  void addLink(const std::shared_ptr<Link>& link);
  void closeAll();

  std::atomic<bool> inited_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> next_eid_{1};

  std::mutex name_mutex_;
  std::string name_;
  Bytes caller_id_;

  // The graph: local endpoints and links.
  std::recursive_mutex graph_mutex_;
  std::map<uint32_t, std::shared_ptr<PublisherState>> pubs_;
  std::map<uint32_t, std::shared_ptr<SubscriberState>> subs_;
  std::map<int, std::shared_ptr<Link>> links_;  // by fd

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
  std::mutex shutdown_mutex_;

  std::function<void()> shutdown_cb_;
  std::atomic<bool> signalled_{false};
  std::mutex spin_mutex_;
  std::condition_variable spin_cond_;
  pid_t pid_ = 0;
  uint64_t start_ = 0;
};

uint64_t processStartTime(pid_t pid);

}  // namespace core
}  // namespace quor
