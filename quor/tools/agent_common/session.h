#pragma once
// One remote client connection of a broker (one per TCP or websocket
// connection, one shared by the whole UDP port): dispatches frames by
// topic id, answers control requests, mirrors the client's endpoints into
// the local graph and tears everything down in stop().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <diagnostic_msgs/DiagnosticValue.h>
#include <quor_msgs/Log.h>
#include <quor_msgs/SyncTime.h>
#include <quor_msgs/TopicInfo.h>
#include <std_msgs/String.h>

#include "quor/os/quor.h"
#include "quor/tools/agent_common/agent_profile.h"
#include "quor/tools/agent_common/cores.h"
#include "quor/tools/agent_common/frame.h"
#include "quor/tools/agent_common/remote_policy.h"
#include "quor/tools/agent_common/streams.h"
#include "quor/tools/agent_common/topic_statistics.h"

namespace quor {

// Removes a stopped TCP session from the TCP server's table (tcp_server.cpp).
void eraseTcpSession(int key, const void* session);

// The UDP reader's rate limit for a log text: true at most once a second
// (and whenever the wall clock went backwards). Process-wide.
bool udpLogAllowed(const char* text);

// Client session names appear in every log line: control characters are
// replaced and the length is bounded.
std::string cleanSessionName(const std::string& name);

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  using Handler = std::function<void(quor::serialization::IStream&, const std::string&)>;
  static constexpr int kMaxQueuedLists = 5;

  Session(Stream& stream, StreamType type) : stream_(&stream), type_(type) {
    log_publisher_.reset(new OwnPublisher("/quorout", quor_msgs::Log()));
    log_publisher_->advertise(50);
    diag_publisher_.reset(new OwnPublisher("/diagnostics_value", diagnostic_msgs::DiagnosticValue()));
    diag_publisher_->advertise(1);
    pool_.reset(new quor::ThreadPool(1, "session_pool"));
    if (type_ == STREAM_UDP) setName("session_udp");
    if (agentProfile().topic_statistics) setupTopicStatistics();
  }

  ~Session() {
    if (slot_.exchange(false)) releaseSessionSlot();
    pool_->shutdown(3);
    // A session that never ran still owns threads only if start() ran.
    for (std::thread* t : {&request_thread_, &reader_thread_, &list_thread_})
      if (t->joinable()) t->detach();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Keeps the stream alive as long as the session (TCP: created with it).
  void adoptStream(std::shared_ptr<Stream> owner) { stream_owner_ = std::move(owner); }
  Stream& stream() { return *stream_; }
  StreamType type() const { return type_; }

  std::string name() const {
    std::lock_guard<std::mutex> lock(field_mutex_);
    return name_;
  }
  void setName(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(field_mutex_);
      name_ = name;
    }
    stream_->setName(name);
  }
  udp_endpoint clientEndpoint() const {
    std::lock_guard<std::mutex> lock(field_mutex_);
    return client_endpoint_;
  }
  void setClientEndpoint(const udp_endpoint& e) {
    std::lock_guard<std::mutex> lock(field_mutex_);
    client_endpoint_ = e;
  }
  udp_endpoint replyEndpoint() const {
    std::lock_guard<std::mutex> lock(field_mutex_);
    return reply_endpoint_;
  }
  bool running() const { return running_.load(); }
  // The session counts against max_sessions until it stops.
  void holdSlot() { slot_ = true; }

  // Sizes of the four core tables (publisher, subscriber, service server,
  // service client) and whether a handler exists for an id.
  size_t coreCount(int kind) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    switch (kind) {
      case 0: return publishers_.size();
      case 1: return subscribers_.size();
      case 2: return service_servers_.size();
      default: return service_clients_.size();
    }
  }
  bool hasHandler(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    return handlers_.count(id) != 0;
  }

  // False when the session's threads cannot be started; it is then closed.
  bool start() {
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      using TI = quor_msgs::TopicInfo;
      auto bind = [this](void (Session::*f)(quor::serialization::IStream&, const std::string&)) {
        return Handler([this, f](quor::serialization::IStream& s, const std::string& c) { (this->*f)(s, c); });
      };
      handlers_[TI::ID_PUBLISHER] = bind(&Session::setup_publisher);
      handlers_[TI::ID_SUBSCRIBER] = bind(&Session::setup_subscriber);
      handlers_[TI::ID_SERVICE_SERVER] = bind(&Session::setup_service_server);
      handlers_[TI::ID_SERVICE_SERVER + 1] = bind(&Session::setup_service_server);
      handlers_[TI::ID_SERVICE_CLIENT] = bind(&Session::setup_service_client);
      handlers_[TI::ID_SERVICE_CLIENT + 1] = bind(&Session::setup_service_client);
      handlers_[TI::ID_QUORTOPIC_REQUEST] = bind(&Session::handle_rostopic_request);
      handlers_[TI::ID_QUORSERVICE_REQUEST] = bind(&Session::handle_rosservice_request);
      handlers_[TI::ID_LOG] = bind(&Session::handle_log);
      handlers_[TI::ID_TIME] = bind(&Session::handle_time);
      handlers_[TI::ID_SESSION_ID] = bind(&Session::handle_session_id);
      handlers_[TI::ID_DIAG] = bind(&Session::handle_diag);
    }
    running_ = true;
    request_flag_ = true;
    try {
      request_thread_ = std::thread(&Session::request_topics, this);
      if (type_ == STREAM_UDP)
        reader_thread_ = std::thread(&Session::read_message_sync_udp, this);
      else if (type_ == STREAM_TCP)
        reader_thread_ = std::thread(&Session::read_message_sync, this);
      if (type_ != STREAM_UDP) list_thread_ = std::thread(&Session::do_handle_topic_list_thread, this);
    } catch (const std::exception& e) {
      // Out of threads or memory: this client is refused, the broker goes on.
      QUOR_TRACE(TRACE_ERROR, "[%s] cannot start the session: %s", name().c_str(), e.what());
      abortStart();
      return false;
    }
    return true;
  }

  void stop() {
    std::unique_lock<std::mutex> stop_lock(stop_mutex_);
    if (!running_) return;
    running_ = false;
    QUOR_TRACE(TRACE_INFO, "[%s] begin.", name().c_str());
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      for (auto& kv : publishers_) kv.second->setEnabled(false);
      for (auto& kv : subscribers_) kv.second->setEnabled(false);
      for (auto& kv : service_servers_) kv.second->setEnabled(false);
      for (auto& kv : service_clients_) kv.second->setEnabled(false);
      if (log_publisher_) (*log_publisher_)->setEnabled(false);
      if (diag_publisher_) (*diag_publisher_)->setEnabled(false);
    }
    pool_->shutdown(3);
    {
      std::lock_guard<std::mutex> lock(wake_mutex_);
      request_flag_ = false;
    }
    wake_.notify_all();
    // A reader blocked on the connection, or a writer blocked on a client
    // that stopped reading, would never let the joins below end.
    interruptStream();
    joinThread(request_thread_, "require_check_thread");
    joinThread(reader_thread_, "message_in_thread");
    joinThread(list_thread_, "handle_topic_list_thread");
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      handlers_.clear();
      publishers_.clear();
      subscribers_.clear();
      service_servers_.clear();
      service_clients_.clear();
      log_publisher_.reset();
      diag_publisher_.reset();
    }
    QUOR_TRACE(TRACE_INFO, "[%s] Close the socket begin.", name().c_str());
    try {
      stream_->close();
    } catch (const std::exception& e) {
      QUOR_TRACE(TRACE_ERROR, "[%s] %s", name().c_str(), e.what());
    }
    QUOR_TRACE(TRACE_INFO, "[%s] Close the socket end.", name().c_str());
    stop_lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    QUOR_TRACE(TRACE_INFO, "[%s] end.", name().c_str());
    if (slot_.exchange(false)) releaseSessionSlot();
    if (type_ == STREAM_TCP) eraseTcpSession(stream_->getStreamFd(), this);
  }

  // ------------------------------------------------------------ writer

  void write_message(std::vector<unsigned char>& payload, unsigned int topic_id, udp_endpoint& to) {
    send(payload.data(), static_cast<uint32_t>(payload.size()), topic_id, std::string(), to);
  }

  void write_message_stream(quor::serialization::IStream& payload, udp_endpoint& to, const std::string& caller_id,
                            unsigned int topic_id) {
    send(payload.getCursor(), payload.getLength(), topic_id, caller_id, to);
  }

  // ------------------------------------------------------------ readers

  void read_message_sync() {
    pinAgentThread();
    const uint32_t capacity = agentProfile().max_frame;
    frame::StreamParser parser(capacity);
    // Header bytes come one by one; the body is read straight into the
    // parser's buffer, which shrinks back after a large frame.
    uint8_t chunk[16];
    ParserSink sink(*this);
    while (running_) {
      const uint32_t n = parser.wanted();
      uint8_t* target = parser.bodyTarget();
      if (!target) target = chunk;
      const int r = stream_->read_some(target, static_cast<int>(target == chunk ? std::min<uint32_t>(n, sizeof chunk) : n));
      if (r < 0) {
        if (running_) stopDetached();
        return;
      }
      if (r == 0) continue;
      parser.feed(target, static_cast<uint32_t>(r), sink);
    }
  }

  void read_message_sync_udp() {
    pinAgentThread();
    const uint32_t capacity = agentProfile().max_frame;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    const bool throttle = agentProfile().throttle_udp_logs;
    while (running_) {
      udp_endpoint from;
      const int n = stream_->read_some_udp(buffer.get(), static_cast<int>(capacity), from);
      if (from.port() != 0) {
        setClientEndpoint(from);
        heard(from);
      }
      if (n > 0) consumeUnit(buffer.get(), static_cast<size_t>(n), throttle);
    }
  }

  void consume_message(unsigned char* data, int len) {
    if (len > 0) consumeUnit(data, static_cast<size_t>(len), false);
  }

 private:
  struct ParserSink : frame::StreamParser::Sink {
    explicit ParserSink(Session& s) : session(s) {}
    void onFrame(const frame::Found& f) override { session.dispatch(f, false); }
    void onBadChecksum(uint32_t topic_id, uint32_t length) override { session.logBadChecksum(topic_id, length, false); }
    Session& session;
  };

  // `once`: log a refused size only the first time (the periodic lists).
  void send(const uint8_t* payload, uint32_t length, uint32_t topic_id, const std::string& caller_id,
            udp_endpoint& to, std::atomic<bool>* once = nullptr) {
    if (!running_) return;
    const uint64_t size = static_cast<uint64_t>(length) + frame::kOverhead;
    const uint32_t limit = agentProfile().max_frame;
    if (size > limit) {
      if (once && once->exchange(true)) return;
      QUOR_TRACE(TRACE_ERROR, "[%s] topic_id: %u, message too large (%d > %d)", name().c_str(), topic_id,
                 static_cast<int>(size), static_cast<int>(limit));
      return;
    }
    std::vector<uint8_t> out = frame::build(payload, length, topic_id, caller_id);
    const int r = type_ == STREAM_UDP ? stream_->write_some_udp(out.data(), static_cast<int>(out.size()), to)
                                      : stream_->write_some(out.data(), static_cast<int>(out.size()));
    // stop() joins this session's threads, so it never runs on the writer's.
    if (r < 0) stopDetached();
  }

  template <class M>
  void sendMessage(const M& msg, uint32_t topic_id, udp_endpoint to, std::atomic<bool>* once = nullptr) {
    std::vector<unsigned char> payload(msg.serializedLength());
    if (!payload.empty()) msg.serialize(payload.data(), static_cast<int>(payload.size()));
    send(payload.data(), static_cast<uint32_t>(payload.size()), topic_id, std::string(), to, once);
  }

  // Undoes a start() whose threads could not all be created.
  void abortStart() {
    running_ = false;
    {
      std::lock_guard<std::mutex> lock(wake_mutex_);
      request_flag_ = false;
    }
    wake_.notify_all();
    interruptStream();
    for (std::thread* t : {&request_thread_, &reader_thread_, &list_thread_})
      if (t->joinable()) t->join();
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      handlers_.clear();
    }
    try {
      stream_->close();
    } catch (const std::exception&) {
    }
    if (slot_.exchange(false)) releaseSessionSlot();
  }

  void stopDetached() {
    std::shared_ptr<Session> self = this->weak_from_this().lock();
    if (self)
      std::thread([self] { self->stop(); }).detach();
    else
      std::thread([this] { stop(); }).detach();
  }

  void interruptStream() {
    if constexpr (std::is_same<Stream, TcpStream>::value) stream_->interrupt();
  }

  void joinThread(std::thread& t, const char* what) {
    if (!t.joinable()) return;
    QUOR_TRACE(TRACE_INFO, "[%s] %s interrupt begin.", name().c_str(), what);
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
    QUOR_TRACE(TRACE_INFO, "[%s] %s interrupt end.", name().c_str(), what);
  }

  void logBadChecksum(uint32_t topic_id, uint32_t length, bool throttle) {
    static const char* const kText = "[%s] Rejecting message on topicId(%u), bytes(%d) with bad checksum.";
    if (throttle && !udpLogAllowed(kText)) return;
    QUOR_TRACE(TRACE_WARN, kText, name().c_str(), topic_id, static_cast<int>(length));
  }

  void consumeUnit(const uint8_t* data, size_t n, bool throttle) {
    frame::Found f;
    switch (frame::checkUnit(data, n, &f)) {
      case frame::UnitCheck::Dropped: return;
      case frame::UnitCheck::BadChecksum: logBadChecksum(f.topic_id, f.length, throttle); return;
      case frame::UnitCheck::Good: dispatch(f, throttle); return;
    }
  }

  void dispatch(const frame::Found& f, bool throttle) {
    if (f.length < frame::kCallerId) {
      static const char* const kShort = "[%s] Rejecting message on topicId(%u), bytes(%d) without a caller id.";
      if (!throttle || udpLogAllowed(kShort))
        QUOR_TRACE(TRACE_WARN, kShort, name().c_str(), f.topic_id, static_cast<int>(f.length));
      return;
    }
    const std::string caller_id = quor::getCallerId(f.body, static_cast<int>(f.length));
    quor::serialization::IStream stream(const_cast<uint8_t*>(f.body) + frame::kCallerId,
                                        f.length - frame::kCallerId);
    Handler handler;
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      auto it = handlers_.find(f.topic_id);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      static const char* const kUnknown = "[%s] Received message with unrecognized topicId (%u).";
      if (!throttle || udpLogAllowed(kUnknown)) QUOR_TRACE(TRACE_WARN, kUnknown, name().c_str(), f.topic_id);
      return;
    }
    try {
      handler(stream, caller_id);
    } catch (const quor::serialization::StreamOverrunException&) {
      // A payload shorter than its own fields: the frame is dropped.
      static const char* const kOverrun = "[%s] Dropping message on topicId(%u), bytes(%d): payload too short.";
      if (!throttle || udpLogAllowed(kOverrun))
        QUOR_TRACE(TRACE_WARN, kOverrun, name().c_str(), f.topic_id, static_cast<int>(f.length));
    } catch (const std::exception& e) {
      QUOR_TRACE(TRACE_ERROR, "[%s] Dropping message on topicId(%u): %s", name().c_str(), f.topic_id, e.what());
    }
  }

  // ------------------------------------------------------------ handlers

  static void readTopicInfo(quor::serialization::IStream& s, quor_msgs::TopicInfo& info) {
    const int n = info.deserialize(s.getCursor(), static_cast<int>(s.getLength()));
    s.advance(static_cast<uint32_t>(n));
    if (info.topic_name.empty() || info.topic_name[0] != '/') info.topic_name = "/" + info.topic_name;
  }

  template <class Core>
  static void applyEnabled(Core& core, bool enabled) {
    if (core.getEnabled() != enabled) core.setEnabled(enabled);
  }

  WriteFunction writer() {
    return [this](quor::serialization::IStream& s, udp_endpoint& to, const std::string& caller, uint32_t id) {
      write_message_stream(s, to, caller, id);
    };
  }

  static constexpr int64_t kTakeOverSilenceMs = 3000;
  static constexpr size_t kMaxHeard = 1024;

  static int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // UDP: when each sender was last heard (bounded; the stalest gives way).
  void heard(const udp_endpoint& from) {
    std::lock_guard<std::mutex> lock(field_mutex_);
    if (heard_.size() >= kMaxHeard && !heard_.count(from)) {
      auto stalest = heard_.begin();
      for (auto it = heard_.begin(); it != heard_.end(); ++it)
        if (it->second < stalest->second) stalest = it;
      heard_.erase(stalest);
    }
    heard_[from] = steadyMs();
  }
  int64_t heardAgoMs(const udp_endpoint& who) {
    std::lock_guard<std::mutex> lock(field_mutex_);
    auto it = heard_.find(who);
    return it == heard_.end() ? INT64_MAX : steadyMs() - it->second;
  }

  static bool isControlId(uint32_t id) {
    // Every id the control definition names (0 to 19 but 10 and 12).
    return id <= quor_msgs::TopicInfo::ID_DIAG && id != 10 && id != 12;
  }

  static const char* setupName(uint32_t kind) {
    switch (kind) {
      case quor_msgs::TopicInfo::ID_PUBLISHER: return "setup_publisher";
      case quor_msgs::TopicInfo::ID_SUBSCRIBER: return "setup_subscriber";
      case quor_msgs::TopicInfo::ID_SERVICE_SERVER: return "setup_service_server";
      default: return "setup_service_client";
    }
  }

  // Who the client is, for refusal lines: its address on the shared UDP
  // port, else the transport and address of this session.
  std::string clientText(const udp_endpoint& client) const {
    if (type_ == STREAM_UDP) return client.address().to_string() + ":" + std::to_string(client.port());
    const std::string peer = stream_->getPeer();
    return std::string(type_ == STREAM_TCP ? "tcp" : "websocket") + (peer.empty() ? "" : " " + peer);
  }

  // Logged once per session and announcement (`per_name`: once per name,
  // whatever topic ids the client tries): clients repeat them.
  void refuse(uint32_t kind, const quor_msgs::TopicInfo& info, const udp_endpoint& client, const std::string& why,
              bool per_name = false) {
    const std::string key = std::to_string(kind) + "/" + (per_name ? "" : std::to_string(info.topic_id)) + "/" +
                            info.topic_name + "/" + clientText(client);
    if (!firstRefusal(key)) return;
    QUOR_TRACE(TRACE_WARN, "[%s] refused %s(topic_id: %u, topic_name: %s, node_name: %s) from client %s: %s",
               name().c_str(), setupName(kind), info.topic_id, info.topic_name.c_str(), info.node.c_str(),
               clientText(client).c_str(), why.c_str());
  }

  // True the first time `key` is refused in this session.
  bool firstRefusal(const std::string& key) {
    std::lock_guard<std::mutex> lock(field_mutex_);
    if (refused_.size() > 1024) refused_.clear();
    return refused_.insert(key).second;
  }

  static bool writeAllowed(uint32_t kind, const quor_msgs::TopicInfo& info) {
    if (kind == quor_msgs::TopicInfo::ID_PUBLISHER) return remotePublishAllowed(info.topic_name);
    if (kind == quor_msgs::TopicInfo::ID_SERVICE_CLIENT) return remoteCallAllowed(info.topic_name);
    if (kind == quor_msgs::TopicInfo::ID_SERVICE_SERVER) return remoteServeAllowed(info.topic_name);
    return remoteSubscribeAllowed(info.topic_name);
  }

  // Under the session mutex. The endpoint that announced `id`, if any.
  bool idOwner(uint32_t id, udp_endpoint* owner) {
    auto look = [&](auto& table) {
      auto it = table.find(id);
      if (it == table.end()) return false;
      *owner = it->second->endpoint;
      return true;
    };
    return look(publishers_) || look(subscribers_) || look(service_servers_) || look(service_clients_);
  }

  // Under the session mutex: mirrors held by this client (on the shared
  // UDP port: by its address).
  size_t mirrorCount(const udp_endpoint& client) {
    if (type_ != STREAM_UDP)
      return publishers_.size() + subscribers_.size() + service_servers_.size() + service_clients_.size();
    size_t n = 0;
    auto count = [&](auto& table) {
      for (auto& kv : table) n += kv.second->endpoint.address() == client.address();
    };
    count(publishers_);
    count(subscribers_);
    count(service_servers_);
    count(service_clients_);
    return n;
  }

  // Under the session mutex: drops every mirror on `id`.
  void removeId(uint32_t id) {
    handlers_.erase(id);
    auto drop = [&](auto& table) {
      auto it = table.find(id);
      if (it == table.end()) return;
      it->second->setEnabled(false);
      table.erase(it);
    };
    drop(publishers_);
    drop(subscribers_);
    drop(service_servers_);
    drop(service_clients_);
  }

  // Diagnostics from remote clients pass when the policy allows their name
  // and frame_id.
  bool diagnosticAllowed(const uint8_t* data, uint32_t length, const std::string& caller_id) {
    std::string diag, frame;
    // What does not decode never reaches the diagnostics readers.
    return diagnosticFields(data, length, &diag, &frame) && diagnosticFieldsAllowed(diag, frame, caller_id);
  }

  bool diagnosticFieldsAllowed(const std::string& diag, const std::string& frame, const std::string& caller_id) {
    const std::string why = remoteDiagnosticRefusal(diag, frame);
    if (why.empty()) return true;
    const std::string client = clientText(clientEndpoint());
    if (firstRefusal("diag/" + diag + "/" + frame + "/" + client))
      QUOR_TRACE(TRACE_WARN, "[%s] refused diagnostic \"%s\" from client %s (caller id %s): %s", name().c_str(),
                 cleanSessionName(diag).c_str(), client.c_str(), cleanSessionName(caller_id).c_str(),
                 cleanSessionName(why).c_str());
    return false;
  }

  // The four endpoint kinds share one path; `table` is the kind's core table.
  template <class Core, class Make>
  void announce(quor::serialization::IStream& s, uint32_t kind, std::map<uint32_t, std::shared_ptr<Core>>& table,
                Make make, void (*log_new)(Session&, const quor_msgs::TopicInfo&)) {
    quor_msgs::TopicInfo info;
    readTopicInfo(s, info);
    const udp_endpoint client = clientEndpoint();
    if (isControlId(info.topic_id)) {
      refuse(kind, info, client, "the topic id is a control id");
      return;
    }
    if (!writeAllowed(kind, info)) {
      const bool serves = kind == quor_msgs::TopicInfo::ID_SERVICE_SERVER || kind == quor_msgs::TopicInfo::ID_SUBSCRIBER;
      refuse(kind, info, client,
             std::string("remote clients may not ") + (serves ? "serve" : "write") + " it (QUOR_AGENT_REMOTE_WRITE)",
             true);
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(session_mutex_);
      if (!running_) return;
      udp_endpoint owner;
      if (idOwner(info.topic_id, &owner) && !(owner == client)) {
        // On the shared UDP port a client changes only its own mirrors; the
        // same address on a new port, once the old port went silent, is the
        // same client restarted.
        if (owner.address() != client.address() || heardAgoMs(owner) < kTakeOverSilenceMs) {
          refuse(kind, info, client, "the topic id belongs to client " + clientText(owner));
          return;
        }
        removeId(info.topic_id);
      }
      auto it = table.find(info.topic_id);
      std::shared_ptr<Core> core;
      if (it == table.end()) {
        const size_t limit = static_cast<size_t>(agentProfile().max_mirrors);
        if (mirrorCount(client) >= limit) {
          refuse(kind, info, client,
                 std::to_string(limit) + " mirrors already (QUOR_AGENT_MAX_MIRRORS)");
          return;
        }
        try {
          core = make(info, client);
        } catch (const std::exception& e) {
          // Out of threads or memory: this announcement only is refused.
          refuse(kind, info, client, e.what());
          return;
        }
        log_new(*this, info);
        if constexpr (std::is_same<Core, PublisherCore>::value) {
          if (core->topic_name == kDiagnosticsTopic)
            core->filter = [this](const uint8_t* d, uint32_t n, const std::string& caller) {
              return diagnosticAllowed(d, n, caller);
            };
        }
        table[info.topic_id] = core;
        if constexpr (!std::is_same<Core, SubscriberCore>::value) {
          handlers_[info.topic_id] = [core](quor::serialization::IStream& st, const std::string& caller) {
            core->handle(st, caller);
          };
        }
      } else {
        core = it->second;
      }
      if constexpr (std::is_same<Core, PublisherCore>::value || std::is_same<Core, SubscriberCore>::value)
        core->last_seen = wallSeconds();
      applyEnabled(*core, info.enabled >= 0);
      if (agentProfile().topic_statistics) recordTopicStatistics(client, info, kind);
    }
    info.negotiated = true;
    handle_negotiated(info);
  }

  void setup_publisher(quor::serialization::IStream& s, const std::string&) {
    announce<PublisherCore>(
        s, quor_msgs::TopicInfo::ID_PUBLISHER, publishers_,
        [](quor_msgs::TopicInfo& i, const udp_endpoint& c) { return std::make_shared<PublisherCore>(i, c); },
        [](Session& self, const quor_msgs::TopicInfo& i) {
          QUOR_TRACE(TRACE_INFO, "[%s] setup_publisher(topic_id: %u, topic_name: %s, node_name: %s, md5sum: %s)",
                     self.name().c_str(), i.topic_id, i.topic_name.c_str(), i.node.c_str(), i.md5sum.c_str());
        });
  }

  void setup_subscriber(quor::serialization::IStream& s, const std::string&) {
    announce<SubscriberCore>(
        s, quor_msgs::TopicInfo::ID_SUBSCRIBER, subscribers_,
        [this](quor_msgs::TopicInfo& i, const udp_endpoint& c) {
          return std::make_shared<SubscriberCore>(i, writer(), c);
        },
        [](Session& self, const quor_msgs::TopicInfo& i) {
          QUOR_TRACE(TRACE_INFO,
                     "[%s] setup_subscriber(topic_id: %u, topic_name: %s, node_name: %s, md5sum: %s, latch: %d, "
                     "reliable: %d, queue_size: %d)",
                     self.name().c_str(), i.topic_id, i.topic_name.c_str(), i.node.c_str(), i.md5sum.c_str(),
                     static_cast<int>(i.latch), static_cast<int>(i.reliable), i.queue_size);
        });
  }

  void setup_service_server(quor::serialization::IStream& s, const std::string&) {
    announce<ServiceServerCore>(
        s, quor_msgs::TopicInfo::ID_SERVICE_SERVER, service_servers_,
        [this](quor_msgs::TopicInfo& i, const udp_endpoint& c) {
          return std::make_shared<ServiceServerCore>(i, writer(), c);
        },
        [](Session& self, const quor_msgs::TopicInfo& i) {
          QUOR_TRACE(TRACE_INFO,
                     "[%s] setup_service_server(topic_id: %u, topic_name: %s, node_name: %s, md5sum: %s)",
                     self.name().c_str(), i.topic_id, i.topic_name.c_str(), i.node.c_str(), i.md5sum.c_str());
        });
  }

  void setup_service_client(quor::serialization::IStream& s, const std::string&) {
    announce<ServiceClientCore>(
        s, quor_msgs::TopicInfo::ID_SERVICE_CLIENT, service_clients_,
        [this](quor_msgs::TopicInfo& i, const udp_endpoint& c) {
          return std::make_shared<ServiceClientCore>(i, writer(), c);
        },
        [](Session& self, const quor_msgs::TopicInfo& i) {
          QUOR_TRACE(TRACE_INFO,
                     "[%s] setup_service_client(topic_id: %u, topic_name: %s, node_name: %s, md5sum: %s)",
                     self.name().c_str(), i.topic_id, i.topic_name.c_str(), i.node.c_str(), i.md5sum.c_str());
        });
  }

 public:
  void handle_negotiated(const quor_msgs::TopicInfo& info) {
    if (agentProfile().full_negotiated_answer) {
      if (type_ == STREAM_UDP) return;
      sendMessage(info, quor_msgs::TopicInfo::ID_NEGOTIATED, clientEndpoint());
    } else {
      quor_msgs::TopicInfo answer;
      answer.topic_id = info.topic_id;
      sendMessage(answer, quor_msgs::TopicInfo::ID_NEGOTIATED, clientEndpoint());
    }
  }

 private:
  void handle_rostopic_request(quor::serialization::IStream&, const std::string&) {
    scheduleList([this](udp_endpoint to) { sendTopicLists(to); });
  }

  void handle_rosservice_request(quor::serialization::IStream&, const std::string&) {
    scheduleList([this](udp_endpoint to) { sendServiceList(to); });
  }

  void scheduleList(std::function<void(udp_endpoint)> answer) {
    udp_endpoint to;
    {
      std::lock_guard<std::mutex> lock(field_mutex_);
      reply_endpoint_ = client_endpoint_;
      to = reply_endpoint_;
    }
    pool_->schedule([answer, to] { answer(to); }, kMaxQueuedLists);
  }

  // The lists leave out the broker's own per-session endpoints (mirrors,
  // session log and diagnostics publishers): they repeat per client.
  void sendTopicLists(udp_endpoint to) {
    std_msgs::String pub;
    pub.data = "PUB:" + topicListWithoutOwn(true);
    sendMessage(pub, quor_msgs::TopicInfo::ID_QUORTOPIC_REQUEST, to, &list_too_large_[0]);
    std_msgs::String sub;
    sub.data = "SUB:" + topicListWithoutOwn(false);
    sendMessage(sub, quor_msgs::TopicInfo::ID_QUORTOPIC_REQUEST, to, &list_too_large_[1]);
  }

  void sendServiceList(udp_endpoint to) {
    std_msgs::String list;
    list.data = quor::nh()->getServiceList();
    sendMessage(list, quor_msgs::TopicInfo::ID_QUORSERVICE_REQUEST, to, &list_too_large_[2]);
  }

  // Logs and diagnostics pass on as the client's bytes; they are decoded
  // once only to keep malformed records off the local topics.
  template <class M>
  void forwardChecked(std::unique_ptr<OwnPublisher>& publisher, quor::serialization::IStream& s,
                      const std::string& caller_id) {
    M check;
    check.deserialize(s.getCursor(), static_cast<int>(s.getLength()));
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    if (publisher) (*publisher)->publish(s.getCursor(), s.getLength(), caller_id);
  }

  void handle_log(quor::serialization::IStream& s, const std::string& caller_id) {
    forwardChecked<quor_msgs::Log>(log_publisher_, s, caller_id);
  }

  void handle_diag(quor::serialization::IStream& s, const std::string& caller_id) {
    diagnostic_msgs::DiagnosticValue check;
    check.deserialize(s.getCursor(), static_cast<int>(s.getLength()));
    if (!diagnosticFieldsAllowed(check.name, check.header.frame_id, caller_id)) return;
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    if (diag_publisher_) (*diag_publisher_)->publish(s.getCursor(), s.getLength(), caller_id);
  }

  void handle_time(quor::serialization::IStream&, const std::string&) { handle_time_done(); }

  void handle_time_done() {
    quor_msgs::SyncTime t;
    t.tick = 3000;
    t.data = quor::Time::now();
    sendMessage(t, quor_msgs::TopicInfo::ID_TIME, clientEndpoint());
  }

  void handle_session_id(quor::serialization::IStream& s, const std::string&) {
    std_msgs::String id;
    const int n = id.deserialize(s.getCursor(), static_cast<int>(s.getLength()));
    s.advance(static_cast<uint32_t>(n));
    const std::string name = cleanSessionName(id.data);
    QUOR_TRACE(TRACE_INFO, "[%s] Starting session...", name.c_str());
    setName(name);
  }

  // ------------------------------------------------------------ threads

  bool sleepUnlessStopped(int ms) {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !request_flag_.load(); });
    return request_flag_.load();
  }

  void request_topics() {
    pinAgentThread();
    const AgentProfile& profile = agentProfile();
    while (request_flag_) {
      if (type_ != STREAM_UDP) {
        std::vector<unsigned char> empty;
        udp_endpoint to = clientEndpoint();
        write_message(empty, quor_msgs::TopicInfo::ID_PUBLISHER, to);
        handle_time_done();
      }
      expire(profile.expiry_s);
      if (profile.topic_statistics) passTopicStatistics(name());
      if (!sleepUnlessStopped(profile.pass_ms)) break;
    }
  }

  void expire(int64_t limit) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    const int64_t now = wallSeconds();
    // Unsigned, so a clock step backwards counts as old.
    auto old = [&](int64_t seen) { return static_cast<uint64_t>(now - seen) > static_cast<uint64_t>(limit); };
    for (auto it = publishers_.begin(); it != publishers_.end();) {
      PublisherCore& c = *it->second;
      if (!old(c.last_seen)) {
        ++it;
        continue;
      }
      QUOR_TRACE(TRACE_INFO, "[%s] Publisher remove(topic_id: %u, topic_name: %s, node_name: %s)", name().c_str(),
                 c.topic_id, c.topic_name.c_str(), c.node.c_str());
      handlers_.erase(c.topic_id);
      c.setEnabled(false);
      it = publishers_.erase(it);
    }
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      SubscriberCore& c = *it->second;
      if (!old(c.last_seen)) {
        ++it;
        continue;
      }
      QUOR_TRACE(TRACE_INFO, "[%s] Subscriber remove(topic_id: %u, topic_name: %s, node_name: %s)", name().c_str(),
                 c.topic_id, c.topic_name.c_str(), c.node.c_str());
      handlers_.erase(c.topic_id);
      c.setEnabled(false);
      it = subscribers_.erase(it);
    }
  }

  void do_handle_topic_list_thread() {
    pinAgentThread();
    for (int pass = 0; running_; ++pass) {
      udp_endpoint to = clientEndpoint();
      sendTopicLists(to);
      sendServiceList(to);
      if (!sleepUnlessStopped(pass < 100 ? 100 : 1000)) break;
    }
  }

  Stream* stream_;
  std::shared_ptr<Stream> stream_owner_;
  std::mutex stop_mutex_;
  std::atomic<bool> running_{false};
  StreamType type_;
  std::recursive_mutex session_mutex_;
  std::map<uint32_t, Handler> handlers_;
  std::map<uint32_t, std::shared_ptr<PublisherCore>> publishers_;
  std::map<uint32_t, std::shared_ptr<SubscriberCore>> subscribers_;
  std::map<uint32_t, std::shared_ptr<ServiceServerCore>> service_servers_;
  std::map<uint32_t, std::shared_ptr<ServiceClientCore>> service_clients_;
  std::thread reader_thread_;
  std::thread request_thread_;
  std::thread list_thread_;
  std::atomic<bool> request_flag_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  mutable std::mutex field_mutex_;
  std::string name_;
  udp_endpoint client_endpoint_{asio::ip::address_v4::any(), 0};
  udp_endpoint reply_endpoint_{asio::ip::address_v4::any(), 0};
  std::unique_ptr<OwnPublisher> log_publisher_;
  std::unique_ptr<OwnPublisher> diag_publisher_;
  std::unique_ptr<quor::ThreadPool> pool_;
  std::atomic<bool> slot_{false};
  std::atomic<bool> list_too_large_[3] = {{false}, {false}, {false}};
  std::set<std::string> refused_;
  std::map<udp_endpoint, int64_t> heard_;
};

}  // namespace quor
