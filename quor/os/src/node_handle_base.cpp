// Publisher and SubscriberBase bodies, and the node handle's registration.
#include <time.h>

#include <cstring>

#include "transport/runtime.h"
#include "quor/os/threadpool.h"

namespace quor {

using core::Core;

// ---------------------------------------------------------------- Publisher

Publisher::Publisher(const std::string& topic, const quor::Msg& prototype)
    : Publisher(topic, prototype.getType(), prototype.getMD5(), prototype.getDefinition()) {}

Publisher::Publisher(const std::string& topic, const std::string& type, const std::string& md5,
                     const std::string& definition)
    : msg_type(type), msg_md5(md5), msg_def(definition), topic_(core::normalizeTopic(topic)) {
  state_ = std::make_shared<core::PublisherState>();
  state_->owner = this;
}

namespace {
// Entries of the pooled modes must not outlive their endpoint.
template <class Map, class Ptr>
void forget(Map& map, uint32_t id, Ptr endpoint) {
  auto it = map.find(id);
  if (it != map.end() && it->second == endpoint) map.erase(it);
}
}  // namespace

Publisher::~Publisher() {
  Core::get().unadvertise(state_);
  if (id) {
    NodeHandleBase* nh = quor::nh();
    std::lock_guard<std::mutex> lock(nh->mutex);
    forget(nh->publishers, id, this);
  }
}

bool Publisher::advertise(NodeHandleBase* nh, bool latch, int queue_size) {
  Core& core = Core::get();
  if (!core.inited()) {
    quor::mtrace(8, "quor/os/publisher", __LINE__, "advertise", true, "QUOR no inited!");
    return false;
  }
  if (topic_.empty() || msg_type.empty()) return false;
  core.unadvertise(state_);
  state_->info = core::EndpointInfo{core.newEndpointId(), true, kind, latch, false, queue_size, topic_, msg_type, msg_md5};
  state_->definition = msg_def;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->last_object.reset();
    state_->last_bytes.clear();
    state_->have_last = false;
  }
  return core.advertise(state_);
}

int Publisher::publish(const quor::Msg& msg) {
  if (!enabled_.load() || !state_->joined.load()) return 0;
  return Core::get().publish(*state_, &msg, nullptr, nullptr, 0, nullptr);
}

int Publisher::publishShared(const std::shared_ptr<const quor::Msg>& msg) {
  if (!enabled_.load() || !state_->joined.load()) return 0;
  return Core::get().publish(*state_, nullptr, msg, nullptr, 0, nullptr);
}

int Publisher::publish(const uint8_t* data, uint32_t length, const std::string& caller_id) {
  if (!enabled_.load() || !state_->joined.load()) return 0;
  if (!data && length) return 0;
  return Core::get().publish(*state_, nullptr, nullptr, data, length, &caller_id);
}

int Publisher::getNumSubscribers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->joined.load() ? state_->countLocked() : 0;
}

void Publisher::setEnabled(bool enabled) { enabled_ = enabled; }

// ------------------------------------------------------------ SubscriberBase

SubscriberBase::SubscriberBase() : state_(std::make_shared<core::SubscriberState>()) { state_->owner = this; }

SubscriberBase::~SubscriberBase() {
  unsubscribe();
  if (id) {
    NodeHandleBase* nh = quor::nh();
    std::lock_guard<std::mutex> lock(nh->mutex);
    auto it = nh->subscribers.find(id);
    if (it != nh->subscribers.end() && it->second == this) {
      nh->subscribers.erase(it);
      nh->pools.erase(id);
    }
  }
}

void SubscriberBase::unsubscribe() { Core::get().unsubscribe(state_); }

void SubscriberBase::setEnabled(bool enable) {
  enabled = enable;
  state_->enabled = enable;
  // What already waits in the inbox is not delivered either.
  if (!enable) state_->requestFlush();
}

void SubscriberBase::setTopic(const std::string& topic) { topic_ = core::normalizeTopic(topic); }

std::string SubscriberBase::getTopic() { return topic_; }

bool SubscriberBase::subscribe(NodeHandleBase* nh, bool latch_flag, bool reliable_flag, int queue) {
  Core& core = Core::get();
  if (!core.inited()) {
    quor::mtrace(8, "quor/os/subscriber", __LINE__, "subscribe", true, "QUOR no inited!");
    return false;
  }
  if (topic_.empty() || msg_type.empty()) return false;
  core.unsubscribe(state_);
  latch = latch_flag;
  reliable = reliable_flag;
  queue_size = queue;
  state_->info = core::EndpointInfo{
      core.newEndpointId(), false, kind, latch_flag, reliable_flag, queue, topic_, getMsgType(), getMsgMD5()};
  state_->enabled = enabled.load();
  state_->wants_bytes = service_flag;
  state_->caller_reads = service_flag && kind == 5;
  return core.subscribe(state_);
}

int SubscriberBase::sendRequest(Publisher& requests, const quor::Msg& request) {
  core::ReplyRoute& route = core::requestRoute();
  route.eid = state_->joined.load() ? state_->info.eid : 0;
  const int n = requests.publish(request);
  route = core::ReplyRoute{};
  return n;
}

bool SubscriberBase::awaitReply(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  if (!state_->caller_reads || !state_->joined.load()) return done();
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return state_->serveCaller(now_ns + left.count(), done);
}

// ------------------------------------------------------------ NodeHandleBase

NodeHandleBase::NodeHandleBase() = default;
NodeHandleBase::~NodeHandleBase() = default;

namespace {
const char* const kNhFile = "quor/os/node_handle_base";
}

bool NodeHandleBase::advertise(Publisher& publisher, bool latch, int queue_size) {
  if (!inited) {
    quor::mtrace(8, kNhFile, __LINE__, "advertise", true, "QUOR no inited!");
    return false;
  }
  if (mode == 0) return publisher.advertise(this, latch, queue_size);
  if (mode != 1 && mode != 2) return false;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex);
    id = quor::guid::uint32();
    publisher.id = id;
    if (mode == 2) publisher.is_negotiated = true;
    publishers[id] = &publisher;
  }
  publisher.advertise(this, latch, queue_size);
  negotiateTopics(&publisher);
  quor::mtrace(1, kNhFile, __LINE__, "advertise", true, "Publishers[%u] topic_id: %u, topic_name: %s", id,
               publisher.id, publisher.getTopic().c_str());
  return true;
}

bool NodeHandleBase::subscribeEndpoint(SubscriberBase& subscriber, bool latch, bool reliable, int queue_size) {
  if (!inited) {
    quor::mtrace(8, kNhFile, __LINE__, "subscribe", true, "QUOR no inited!");
    return false;
  }
  if (mode == 0) return subscriber.subscribe(this, latch, reliable, queue_size);
  if (mode != 1 && mode != 2) return false;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex);
    id = quor::guid::uint32();
    subscriber.id = id;
    if (mode == 2) subscriber.is_negotiated = true;
    pools[id] = std::make_shared<ThreadPool>(1, "quor_pool");
    subscribers[id] = &subscriber;
  }
  subscriber.subscribe(this, latch, reliable, queue_size);
  negotiateTopics(&subscriber);
  quor::mtrace(1, kNhFile, __LINE__, "subscribe", true, "Subscribers[%u] topic_id: %u, topic_name: %s", id,
               subscriber.id, subscriber.getTopic().c_str());
  return true;
}

bool NodeHandleBase::registerService(SubscriberBase& endpoint, Publisher& publisher, bool server) {
  const char* op = server ? "advertiseService" : "serviceClient";
  if (!inited) {
    quor::mtrace(8, kNhFile, __LINE__, op, true, "QUOR no inited!");
    return false;
  }
  if (mode == 0) {
    if (!endpoint.subscribe(this, false, false, -1)) return false;
    return publisher.advertise(this, false, 50);
  }
  if (mode != 1 && mode != 2) return false;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex);
    id = quor::guid::uint32();
    if (mode == 2) {
      endpoint.is_negotiated = true;
      publisher.is_negotiated = true;
    }
    endpoint.id = id;
    subscribers[id] = &endpoint;
    pools[id] = std::make_shared<ThreadPool>(1, "quor_pool");
    publisher.id = id;
    publishers[id] = &publisher;
  }
  endpoint.subscribe(this, false, false, -1);
  publisher.advertise(this, false, 50);
  negotiateTopics(&endpoint);
  negotiateTopics(&publisher);
  quor::mtrace(1, kNhFile, __LINE__, op, true,
               "%s Subscribers[%u] topic_id: %u, topic_name: %s | Publishers[%d] topic_id: %u, topic_name: %s", op, id,
               endpoint.id, endpoint.getTopic().c_str(), static_cast<int>(id), publisher.id,
               publisher.getTopic().c_str());
  return true;
}

}  // namespace quor
