#pragma once
// Mirror cores: each stands in the local graph for one endpoint that a
// remote client announced, and forwards encoded bytes without decoding.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quor_msgs/TopicInfo.h>

#include "quor/os/quor.h"
#include "quor/os/shape_shifter.h"
#include "quor/tools/agent_common/streams.h"

namespace quor {

// The cores' local subscriber. A message published as an object inside
// this process (the core library's own log records, for one) arrives as
// that object, not as bytes; it is encoded here, so the core only ever
// sees a ShapeShifter.
template <class Owner>
class MirrorSubscriber : public quor::Subscriber<quor::ShapeShifter, Owner> {
 public:
  using quor::Subscriber<quor::ShapeShifter, Owner>::Subscriber;
  ~MirrorSubscriber() override { this->unsubscribe(); }

  void intraProcess(const std::shared_ptr<const quor::Msg>& msg) override {
    if (!this->enabled || !msg) return;
    std::vector<uint8_t> buffer(quor::CALLER_ID_SIZE + static_cast<size_t>(msg->serializedLength()));
    quor::setCallerId(buffer.data(), static_cast<int>(buffer.size()), quor::getNodeName());
    msg->serialize(buffer.data() + quor::CALLER_ID_SIZE, static_cast<int>(buffer.size()) - quor::CALLER_ID_SIZE);
    this->callback(buffer.data(), static_cast<int>(buffer.size()));
  }
};

// The broker's own endpoints (mirrors and the sessions' publishers) as the
// core's topic lists show them ("topic type" lines), so that the lists sent
// to clients can leave them out. Joining or leaving the graph and counting
// happen under ownEndpointsMutex(), so a list never sees one without the other.
std::mutex& ownEndpointsMutex();
// Under ownEndpointsMutex().
void countOwnEndpoint(bool publisher, const std::string& topic, const std::string& type, int delta);
// The core's published (or subscribed) topic list without one line per own
// endpoint counted.
std::string topicListWithoutOwn(bool publisher);

// A publisher of the broker's own, counted as such while advertised.
class OwnPublisher {
 public:
  template <class... A>
  explicit OwnPublisher(A&&... args) : publisher_(new quor::Publisher(std::forward<A>(args)...)) {}
  ~OwnPublisher() {
    std::lock_guard<std::mutex> lock(ownEndpointsMutex());
    const std::string topic = publisher_->getTopic(), type = publisher_->getMsgType();
    publisher_.reset();
    if (counted_) countOwnEndpoint(true, topic, type, -1);
  }
  bool advertise(int queue_size) {
    std::lock_guard<std::mutex> lock(ownEndpointsMutex());
    counted_ = quor::nh()->advertise(*publisher_, false, queue_size);
    if (counted_) countOwnEndpoint(true, publisher_->getTopic(), publisher_->getMsgType(), 1);
    return counted_;
  }
  quor::Publisher* operator->() { return publisher_.get(); }
  quor::Publisher& operator*() { return *publisher_; }

 private:
  std::unique_ptr<quor::Publisher> publisher_;
  bool counted_ = false;
};

// Frames a payload to the client: (payload, client endpoint, caller id, topic id).
using WriteFunction =
    std::function<void(quor::serialization::IStream&, udp_endpoint&, const std::string&, uint32_t)>;

// Fields every core copies from the announcement.
struct CoreInfo {
  explicit CoreInfo(const quor_msgs::TopicInfo& info)
      : topic_id(info.topic_id),
        topic_name(info.topic_name),
        message_type(info.message_type),
        md5sum(info.md5sum),
        node(info.node),
        buffer_size(info.buffer_size) {}
  uint32_t topic_id;
  std::string topic_name;
  std::string message_type;
  std::string md5sum;
  std::string node;
  int32_t buffer_size;
};

class PublisherCore : public CoreInfo {
 public:
  PublisherCore(const quor_msgs::TopicInfo& info, const udp_endpoint& client = udp_endpoint());
  ~PublisherCore();
  void handle(quor::serialization::IStream& stream, const std::string& caller_id);
  void setEnabled(bool enabled);
  bool getEnabled();

  int64_t last_seen = 0;
  udp_endpoint endpoint;
  // Checks each message before it is published (set before the first one
  // arrives); false drops it.
  std::function<bool(const uint8_t*, uint32_t, const std::string&)> filter;

 private:
  std::unique_ptr<OwnPublisher> publisher_;
  bool enabled_ = true;
  std::recursive_mutex mutex_;
};

class SubscriberCore : public CoreInfo {
 public:
  // `client` is set before the local subscriber joins, so no delivery
  // finds it unset.
  SubscriberCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client = udp_endpoint());
  ~SubscriberCore();
  void quor_callback(const std::shared_ptr<const quor::ShapeShifter>& message, quor::SubscriberBase*);
  void setEnabled(bool enabled);
  bool getEnabled();
  // The subscriber's queue size as registered (SUB_QUEUE_SIZE).
  int queueSize() const { return queue_size_; }

  int64_t last_seen = 0;
  udp_endpoint endpoint;

 private:
  WriteFunction write_;
  std::unique_ptr<MirrorSubscriber<SubscriberCore>> subscriber_;
  bool enabled_ = true;
  int queue_size_ = 0;
  bool counted_ = false;
  std::recursive_mutex mutex_;
};

// Shared by both service mirrors: a publisher on one of the service's two
// topics and a subscriber on the other.
template <class Derived>
class ServiceCore : public CoreInfo {
 public:
  // `out_suffix` is the publisher's topic, `in_suffix` the subscriber's.
  ServiceCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client, const char* out_suffix,
              const char* in_suffix, int32_t publisher_kind, int32_t subscriber_kind);
  ~ServiceCore();
  void handle(quor::serialization::IStream& stream, const std::string& caller_id);
  void quor_callback(const std::shared_ptr<const quor::ShapeShifter>& message, quor::SubscriberBase*);
  void setEnabled(bool enabled);
  bool getEnabled();

  udp_endpoint endpoint;

 private:
  WriteFunction write_;
  std::unique_ptr<OwnPublisher> publisher_;
  std::unique_ptr<MirrorSubscriber<ServiceCore>> subscriber_;
  bool enabled_ = true;
  std::recursive_mutex mutex_;
};

// The client serves the service: local requests ("|svc") go to it, its
// responses are published on "|srv".
class ServiceServerCore : public ServiceCore<ServiceServerCore> {
 public:
  ServiceServerCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client = udp_endpoint());
};

// The client calls the service: its requests are published on "|svc",
// local responses ("|srv") go to it.
class ServiceClientCore : public ServiceCore<ServiceClientCore> {
 public:
  ServiceClientCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client = udp_endpoint());
};

}  // namespace quor
