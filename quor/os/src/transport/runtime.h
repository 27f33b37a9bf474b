#pragma once
// The transport runtime: Core composes the blocks below. Files:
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base.h"
#include "delivery.h"
#include "graph.h"
#include "link.h"
#include "quor/os/node_handle_base.h"
#include "registry.h"
#include "status.h"

namespace quor {
namespace core {

class Core {
 public:
  static Core& get();

  // Starts the core: runtime directory, listening socket, event loop,
  // signal thread, record, I/O thread. A failure leaves nothing open and says
  // which step failed and why; init may then be tried again.
  Status init(const std::string& name, const std::function<void()>& cb);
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
  // The steps of init, each closing what it opened when it fails.
  Status openRuntimeDir();
  Status openListener();
  Status openEventLoop();
  Status openSignalPipe();
  void closeStartFds();
  void startSignalThread();
  void waitForFirstScan();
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
  void waitForCallbacks();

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

}  // namespace core
}  // namespace quor
