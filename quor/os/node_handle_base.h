#pragma once
// The node's registration interface. quor::nh() gives the process-wide node
// handle of the core; quor::nh is also the scope of a small convenience layer
// (quor::nh::advertise<T>, quor::nh::Publisher, quor::nh::ServiceServer).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quor/os/core.h"
#include "quor/os/publisher.h"
#include "quor/os/subscriber_base.h"

namespace quor {

class ThreadPool;
namespace quor_msgs {
class Log;
}
namespace diagnostic_msgs {
class DiagnosticValue;
}
template <class Service, class Owner = void>
class ServiceServer;
template <class Service>
class ServiceClient;

class NodeHandleBase {
 public:
  NodeHandleBase();
  virtual ~NodeHandleBase();
  NodeHandleBase(const NodeHandleBase&) = delete;
  NodeHandleBase& operator=(const NodeHandleBase&) = delete;

  std::mutex mutex;
  bool inited = false;
  int32_t mode = 0;
  std::map<uint32_t, Publisher*> publishers;
  std::map<uint32_t, SubscriberBase*> subscribers;
  std::map<uint32_t, std::shared_ptr<ThreadPool>> pools;

  virtual void log(const std::shared_ptr<const quor_msgs::Log>& record) {}
  virtual void diag(const diagnostic_msgs::DiagnosticValue& value) {}
  virtual std::string getSubscribedTopicList() { return std::string(); }
  virtual std::string getPublishedTopicList() { return std::string(); }
  virtual std::string getServiceList() { return std::string(); }
  virtual bool ok() { return false; }
  virtual std::string getNodeList() { return std::string(); }
  virtual void negotiateTopics(Publisher* publisher) {}
  virtual void negotiateTopics(SubscriberBase* subscriber) {}

  bool advertise(Publisher& publisher, bool latch, int queue_size);
  template <class Sub>
  bool subscribe(Sub& subscriber, bool latch, bool reliable, int queue_size) {
    return subscribeEndpoint(static_cast<SubscriberBase&>(subscriber), latch, reliable, queue_size);
  }
  template <class Service, class Owner>
  bool advertiseService(ServiceServer<Service, Owner>& server) {
    return registerService(server, server.publisher, true);
  }
  template <class Service>
  bool serviceClient(ServiceClient<Service>& client) {
    return registerService(client, client.publisher, false);
  }

 private:
  bool subscribeEndpoint(SubscriberBase& subscriber, bool latch, bool reliable, int queue_size);
  // A service endpoint: a receiving endpoint with a publisher inside.
  bool registerService(SubscriberBase& endpoint, Publisher& publisher, bool server);
};

// quor::nh()->advertise(...): the process-wide node handle.
class nh {
 public:
  using Publisher = std::shared_ptr<quor::Publisher>;
  // Owns a service server (any service type); releasing it releases the server.
  using ServiceServer = std::shared_ptr<quor::SubscriberBase>;

  nh();
  NodeHandleBase* operator->() const { return handle_; }
  NodeHandleBase& operator*() const { return *handle_; }
  operator NodeHandleBase*() const { return handle_; }

  // A publisher of T on `topic`, registered with the node handle; returned
  // also when the registration failed.
  template <class T>
  static Publisher advertise(const std::string& topic, bool latch, int queue_size) {
    T prototype;
    auto publisher = std::make_shared<quor::Publisher>(topic, prototype);
    nh()->advertise(*publisher, latch, queue_size);
    return publisher;
  }

 private:
  NodeHandleBase* handle_;
};

}  // namespace quor
