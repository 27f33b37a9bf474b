#pragma once
// Service server: subscribes "<service>|svc", answers on "<service>|srv".
// The handler runs on the request topic's delivery thread; whatever it
// leaves in the response is sent back with the request's call id.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "quor/os/node_handle_base.h"
#include "quor/os/subscriber_base.h"

namespace quor {

template <class Service>
using ServiceRequestOf = std::remove_reference_t<decltype(std::declval<Service&>().request)>;
template <class Service>
using ServiceResponseOf = std::remove_reference_t<decltype(std::declval<Service&>().response)>;

template <class Service, class Owner>
class ServiceServer : public SubscriberBase {
 public:
  using Request = ServiceRequestOf<Service>;
  using Response = ServiceResponseOf<Service>;

  // Any function object taking (const Request&, Response&); its result, if
  // any, is ignored.
  template <class F, class O = Owner, std::enable_if_t<std::is_void<O>::value, int> = 0>
  ServiceServer(const std::string& service, F&& handler)
      : publisher(service + "|srv", Response()), handler_(std::forward<F>(handler)) {
    init(service);
  }
  template <class R, class O = Owner, std::enable_if_t<!std::is_void<O>::value, int> = 0>
  ServiceServer(const std::string& service, R (O::*handler)(const Request&, Response&), O* owner)
      : publisher(service + "|srv", Response()),
        handler_([handler, owner](const Request& q, Response& s) { (owner->*handler)(q, s); }) {
    init(service);
  }

  ~ServiceServer() override { unsubscribe(); }

  void callback(uint8_t* buffer, int length) override {
    if (!enabled) return;
    Request request;
    auto response = std::make_shared<Response>();
    request.caller_id = quor::getCallerId(buffer, length);
    request.deserialize(buffer + CALLER_ID_SIZE, length - CALLER_ID_SIZE);
    handler_(request, *response);
    response->id = request.id;
    publisher.publish(std::shared_ptr<const Response>(std::move(response)));
  }

  bool negotiated() override { return is_negotiated && publisher.negotiated(); }

  virtual bool advertiseService(NodeHandleBase* nh) {
    if (!SubscriberBase::subscribe(nh, false, false, -1)) return false;
    return publisher.advertise(nh, false, 50);
  }

  quor::Publisher publisher;

 private:
  void init(const std::string& service) {
    publisher.kind = 2;
    setServiceEndpoint(3, Request(), service + "|svc");
  }

  std::function<void(const Request&, Response&)> handler_;
};

}  // namespace quor
