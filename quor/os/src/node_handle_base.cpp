// The node handle's registration of publishers, subscribers and services.
#include "quor/os/node_handle_base.h"

#include "quor/os/threadpool.h"
#include "transport/runtime.h"

namespace quor {


NodeHandleBase::NodeHandleBase() = default;
NodeHandleBase::~NodeHandleBase() = default;

namespace {
const char* const kNhFile = "quor/os/node_handle_base";
}

bool NodeHandleBase::advertise(Publisher& publisher, bool latch, int queue_size) {
  if (!inited) {
    quor::mtrace(quor::TRACE_ERROR, kNhFile, __LINE__, "advertise", true, "QUOR no inited!");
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
  quor::mtrace(quor::TRACE_DEBUG, kNhFile, __LINE__, "advertise", true, "Publishers[%u] topic_id: %u, topic_name: %s", id,
               publisher.id, publisher.getTopic().c_str());
  return true;
}

bool NodeHandleBase::subscribeEndpoint(SubscriberBase& subscriber, bool latch, bool reliable, int queue_size) {
  if (!inited) {
    quor::mtrace(quor::TRACE_ERROR, kNhFile, __LINE__, "subscribe", true, "QUOR no inited!");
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
  quor::mtrace(quor::TRACE_DEBUG, kNhFile, __LINE__, "subscribe", true, "Subscribers[%u] topic_id: %u, topic_name: %s", id,
               subscriber.id, subscriber.getTopic().c_str());
  return true;
}

bool NodeHandleBase::registerService(SubscriberBase& endpoint, Publisher& publisher, bool server) {
  const char* op = server ? "advertiseService" : "serviceClient";
  if (!inited) {
    quor::mtrace(quor::TRACE_ERROR, kNhFile, __LINE__, op, true, "QUOR no inited!");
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
  quor::mtrace(quor::TRACE_DEBUG, kNhFile, __LINE__, op, true,
               "%s Subscribers[%u] topic_id: %u, topic_name: %s | Publishers[%d] topic_id: %u, topic_name: %s", op, id,
               endpoint.id, endpoint.getTopic().c_str(), static_cast<int>(id), publisher.id,
               publisher.getTopic().c_str());
  return true;
}

}  // namespace quor