#pragma once
// Service client: publishes requests on "<service>|svc" and takes the
// response with the same call id from "<service>|srv". The request names this
// client's reply inbox, the server's reply goes to it alone, and the calling
// thread reads it there: one wake-up each way. Waits use the steady clock; a
// response that arrives late (another call id) or fails to decode never makes
// a call succeed.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/os/node_handle_base.h"
#include "quor/os/service_server.h"
#include "quor/os/subscriber_base.h"
#include "quor/os/time.h"

namespace quor {

template <class Service>
class ServiceClient : public SubscriberBase {
 public:
  using Request = ServiceRequestOf<Service>;
  using Response = ServiceResponseOf<Service>;

  explicit ServiceClient(const std::string& service) : publisher(service + "|svc", Request()) {
    publisher.kind = 4;
    setServiceEndpoint(5, Request(), service + "|srv");
    readRepliesOnCaller();
  }

  ~ServiceClient() override { unsubscribe(); }

  bool call(Request& request, Response& response, double timeout) {
    if (!enabled) return false;
    const std::string& request_topic = publisher.getTopic();
    bool md5_mismatch = false;
    const std::string server_md5 = serverMD5();
    if (!server_md5.empty() && server_md5 != request.getMD5()) {
      quor::mtrace(quor::TRACE_WARN, "quor/os/service_client", __LINE__, "call", true, "Service MD5 does not match [srv: %s, svc: %s].",
                   server_md5.c_str(), request.getMD5().c_str());
      md5_mismatch = true;
    }
    if (!md5_mismatch && publisher.getNumSubscribers() < 1) {
      for (int i = 0; i < 60 && publisher.getNumSubscribers() < 1; ++i) quor::Duration(0, 50000000).wallSleep();
      if (publisher.getNumSubscribers() < 1)
        quor::mtrace(quor::TRACE_WARN, "quor/os/service_client", __LINE__, "call", true, "Cannot find service [%s].",
                     request_topic.c_str());
    }

    std::lock_guard<std::mutex> call_lock(call_mutex);
    std::unique_lock<std::mutex> lock(state_mutex);
    pending_request = &request;
    pending_response = &response;
    received_ = false;
    decode_failed_ = false;
    request.id = quor::guid::uint32();
    bool result = false;
    if (sendRequest(publisher, request) >= 1) {
      const auto wait = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0));
      if (wait.count() > 0) {
        // The reply comes into this thread: it reads its inbox itself and
        // runs callback(), which takes state_mutex, while it waits.
        lock.unlock();
        awaitReply(std::chrono::steady_clock::now() + wait, [this] {
          std::lock_guard<std::mutex> l(state_mutex);
          return received_;
        });
        lock.lock();
      }
      if (!received_) {
        if (getTopic() != "/quordiscovery")
          quor::mtrace(quor::TRACE_WARN, "quor/os/service_client", __LINE__, "call", true, "Service[%s] call_req.id: %u, call timeout",
                       getTopic().c_str(), request.id);
      } else {
        result = !decode_failed_;
      }
    }
    pending_request = nullptr;
    pending_response = nullptr;
    return result;
  }

  void callback(uint8_t* buffer, int length) override {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!pending_request || !pending_response || received_) return;
    if (length < CALLER_ID_SIZE + 4) return;
    uint32_t id;
    std::memcpy(&id, buffer + CALLER_ID_SIZE, sizeof(id));
    if (id != pending_request->id) return;
    received_ = true;
    pending_response->caller_id = quor::getCallerId(buffer, length);
    try {
      pending_response->deserialize(buffer + CALLER_ID_SIZE, length - CALLER_ID_SIZE);
    } catch (...) {
      decode_failed_ = true;
      response_ready.notify_all();
      throw;
    }
    response_ready.notify_all();
  }

  bool negotiated() override { return is_negotiated && publisher.getNumSubscribers() > 0; }

  virtual bool serviceClient(NodeHandleBase* nh) {
    if (!SubscriberBase::subscribe(nh, false, false, -1)) return false;
    return publisher.advertise(nh, false, 50);
  }

  Request* pending_request = nullptr;
  Response* pending_response = nullptr;
  quor::Publisher publisher;
  std::mutex state_mutex;
  std::mutex call_mutex;
  std::condition_variable response_ready;

 private:
  // MD5 of the server of this service in the service list, empty when none
  // is listed; the list is read again only after it changed.
  std::string serverMD5() {
    const uint64_t version = quor::serviceListVersion();
    std::lock_guard<std::mutex> l(list_mutex_);
    if (version != list_version_) {
      std::vector<ShapeTopicInfo> services;
      quor::getServiceList(services);
      server_md5_.clear();
      for (const auto& entry : services) {
        if (entry.topic == publisher.getTopic()) {
          server_md5_ = entry.md5;
          break;
        }
      }
      list_version_ = version;
    }
    return server_md5_;
  }

  bool received_ = false;
  bool decode_failed_ = false;
  std::mutex list_mutex_;
  uint64_t list_version_ = 0;
  std::string server_md5_;
};

}  // namespace quor
