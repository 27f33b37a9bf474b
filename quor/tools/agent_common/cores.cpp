#include "quor/tools/agent_common/cores.h"

#include "quor/tools/agent_common/agent_profile.h"

#include <map>

namespace quor {

namespace {

// Publishes the bytes from the stream's cursor to its end unchanged.
void publishRest(quor::Publisher& publisher, quor::serialization::IStream& stream, const std::string& caller_id) {
  publisher.publish(stream.getCursor(), stream.getLength(), caller_id);
}

// Hands a received message to the session's writer as a payload stream.
void forward(const WriteFunction& write, const quor::ShapeShifter& message, udp_endpoint& endpoint,
             uint32_t topic_id) {
  quor::serialization::IStream stream(message.length ? message.bytes.get() : nullptr, message.length);
  write(stream, endpoint, message.caller_id, topic_id);
}

template <class Sub>
void setTypes(Sub& subscriber, const CoreInfo& info, const std::string& definition) {
  subscriber.msg_type = info.message_type;
  subscriber.msg_md5 = info.md5sum;
  subscriber.msg_def = definition;
  subscriber.prototype.type = info.message_type;
  subscriber.prototype.md5 = info.md5sum;
  subscriber.prototype.definition = definition;
}

}  // namespace

// ------------------------------------------------------- own endpoints

namespace {
std::map<std::string, int> g_own[2];  // [0] subscribers, [1] publishers
}  // namespace

std::mutex& ownEndpointsMutex() {
  static std::mutex mutex;
  return mutex;
}

void countOwnEndpoint(bool publisher, const std::string& topic, const std::string& type, int delta) {
  auto& table = g_own[publisher ? 1 : 0];
  const std::string line = topic + " " + type;
  if ((table[line] += delta) <= 0) table.erase(line);
}

std::string topicListWithoutOwn(bool publisher) {
  std::string list;
  std::map<std::string, int> skip;
  {
    std::lock_guard<std::mutex> lock(ownEndpointsMutex());
    list = publisher ? quor::nh()->getPublishedTopicList() : quor::nh()->getSubscribedTopicList();
    skip = g_own[publisher ? 1 : 0];
  }
  std::string out;
  out.reserve(list.size());
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(pos, end - pos);
    auto it = skip.find(line);
    if (it != skip.end() && it->second > 0) {
      --it->second;
    } else {
      out.append(list, pos, end - pos);
      if (end < list.size()) out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

// ------------------------------------------------------------ publisher

PublisherCore::PublisherCore(const quor_msgs::TopicInfo& info, const udp_endpoint& client)
    : CoreInfo(info), endpoint(client) {
  publisher_.reset(new OwnPublisher(topic_name, message_type, md5sum, info.definition));
  publisher_->advertise(50);
}

PublisherCore::~PublisherCore() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabled_ = false;
  }
  publisher_.reset();
}

void PublisherCore::handle(quor::serialization::IStream& stream, const std::string& caller_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled_ || (*publisher_)->getNumSubscribers() <= 0) return;
  if (filter && !filter(stream.getCursor(), stream.getLength(), caller_id)) return;
  publishRest(**publisher_, stream, caller_id);
}

void PublisherCore::setEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enabled_ = enabled;
  (*publisher_)->setEnabled(enabled);
}

bool PublisherCore::getEnabled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enabled_;
}

// ----------------------------------------------------------- subscriber

SubscriberCore::SubscriberCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client)
    : CoreInfo(info), endpoint(client), write_(std::move(write)), queue_size_(SUB_QUEUE_SIZE) {
  subscriber_.reset(new MirrorSubscriber<SubscriberCore>(
      topic_name, &SubscriberCore::quor_callback, this));
  setTypes(*subscriber_, *this, info.definition);
  subscriber_->setTopic(topic_name);
  // Never "reliable" in the core: that lifts the queue far above the
  // broker's own (a stalled client would hold thousands of messages). The
  // client's flag only shows in its announcement line.
  std::lock_guard<std::mutex> own(ownEndpointsMutex());
  counted_ = quor::nh()->subscribe(*subscriber_, info.latch, false, queue_size_);
  if (counted_) countOwnEndpoint(false, topic_name, message_type, 1);
}

SubscriberCore::~SubscriberCore() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabled_ = false;
  }
  // Not under the mutex: the subscriber's destructor waits for a delivery
  // in progress, which takes the mutex.
  std::lock_guard<std::mutex> own(ownEndpointsMutex());
  subscriber_.reset();
  if (counted_) countOwnEndpoint(false, topic_name, message_type, -1);
}

void SubscriberCore::quor_callback(const std::shared_ptr<const quor::ShapeShifter>& message, quor::SubscriberBase*) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled_ || !message) return;
  forward(write_, *message, endpoint, topic_id);
}

void SubscriberCore::setEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enabled_ = enabled;
  subscriber_->setEnabled(enabled);
}

bool SubscriberCore::getEnabled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enabled_;
}

// -------------------------------------------------------------- service

template <class Derived>
ServiceCore<Derived>::ServiceCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client,
                                  const char* out_suffix, const char* in_suffix, int32_t publisher_kind,
                                  int32_t subscriber_kind)
    : CoreInfo(info), endpoint(client), write_(std::move(write)) {
  publisher_.reset(new OwnPublisher(topic_name + out_suffix, message_type, md5sum, info.definition));
  (*publisher_)->kind = publisher_kind;
  publisher_->advertise(50);
  subscriber_.reset(
      new MirrorSubscriber<ServiceCore>(topic_name + in_suffix, &ServiceCore::quor_callback, this));
  setTypes(*subscriber_, *this, info.definition);
  subscriber_->kind = subscriber_kind;
  subscriber_->service_flag = true;
  quor::nh()->subscribe(*subscriber_, false, false, -1);
}

template <class Derived>
ServiceCore<Derived>::~ServiceCore() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabled_ = false;
  }
  publisher_.reset();
  subscriber_.reset();
}

template <class Derived>
void ServiceCore<Derived>::handle(quor::serialization::IStream& stream, const std::string& caller_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled_) return;
  publishRest(**publisher_, stream, caller_id);
}

template <class Derived>
void ServiceCore<Derived>::quor_callback(const std::shared_ptr<const quor::ShapeShifter>& message,
                                         quor::SubscriberBase*) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled_ || !message) return;
  forward(write_, *message, endpoint, topic_id);
}

template <class Derived>
void ServiceCore<Derived>::setEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enabled_ = enabled;
  (*publisher_)->setEnabled(enabled);
  subscriber_->setEnabled(enabled);
}

template <class Derived>
bool ServiceCore<Derived>::getEnabled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enabled_;
}

template class ServiceCore<ServiceServerCore>;
template class ServiceCore<ServiceClientCore>;

// The service's own pairing: kinds 2/3 for a server, 4/5 for a client.
ServiceServerCore::ServiceServerCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client)
    : ServiceCore(info, std::move(write), client, "|srv", "|svc", 2, 3) {}

ServiceClientCore::ServiceClientCore(quor_msgs::TopicInfo& info, WriteFunction write, const udp_endpoint& client)
    : ServiceCore(info, std::move(write), client, "|svc", "|srv", 4, 5) {}

}  // namespace quor
