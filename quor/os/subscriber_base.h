#pragma once
// Receiving endpoint of the core: the subscriber, service server and service
// client templates derive from it. The core hands each message either as
// caller id + encoded bytes (callback) or, from this process, as the
// published object itself (intraProcess), on the endpoint's own delivery
// thread (a service client's replies: on its calling thread), one message at
// a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quor/os/msg.h"

namespace quor {

class NodeHandleBase;
class Publisher;
namespace core {
struct SubscriberState;
}

class SubscriberBase {
 public:
  SubscriberBase();
  // Withdraws the endpoint everywhere and waits for a delivery in progress
  // (unless called from that delivery).
  virtual ~SubscriberBase();
  SubscriberBase(const SubscriberBase&) = delete;
  SubscriberBase& operator=(const SubscriberBase&) = delete;

  // `buffer`: the sender's CALLER_ID_SIZE-byte caller id, then the encoded
  // message; `length` counts both.
  virtual void callback(uint8_t* buffer, int length) = 0;
  virtual void intraProcess(const std::shared_ptr<const quor::Msg>& msg) {}
  virtual bool negotiated() { return is_negotiated; }
  virtual std::string getMsgType() { return msg_type; }
  virtual std::string getMsgMD5() { return msg_md5; }
  virtual std::string getMsgDef() { return msg_def; }
  virtual void setCount(int c) { count = c; }
  virtual int getCount() { return count; }
  virtual int getQueueSize() { return queue_size; }
  virtual bool getReliable() { return reliable; }
  virtual bool getLatch() { return latch; }
  // false: deliveries stop at once (a queued message is dropped).
  virtual void setEnabled(bool enable);
  virtual bool getEnabled() { return enabled.load(); }
  virtual void setTopic(const std::string& topic);
  virtual std::string getTopic();
  // Joins the topic. queue_size below 1 takes the default bound.
  virtual bool subscribe(NodeHandleBase* nh, bool latch, bool reliable, int queue_size);

  // 1 plain subscriber, 3 service server request, 5 service client response.
  int32_t kind = 1;
  uint32_t id = 0;
  std::string msg_type;
  std::string msg_md5;
  std::string msg_def;
  bool is_negotiated = false;
  bool service_flag = false;
  int32_t callback_form = 0;
  std::atomic<bool> enabled{true};
  int32_t count = 0;
  bool latch = false;
  bool reliable = false;
  int32_t queue_size = -1;

 protected:
  // Withdraws now; derived templates call it first in their destructors so
  // no delivery reaches a half-destroyed object.
  void unsubscribe();
  // Service clients: this endpoint gets no delivery thread; the calling
  // thread takes its messages in awaitReply(). Before subscribing.
  void readRepliesOnCaller();
  // Service clients. The request sent through `requests` names this endpoint
  // as the one its reply goes to; publish()'s result.
  int sendRequest(Publisher& requests, const quor::Msg& request);
  // The calling thread itself takes this endpoint's messages from its inbox
  // and runs callback() for each, until `done` holds (true) or `deadline`
  // passes (false): the reply wakes the caller and no other thread.
  bool awaitReply(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  // The receiving side of a service: `half` gives the service's type and MD5.
  void setServiceEndpoint(int32_t endpoint_kind, const quor::Msg& half, const std::string& topic) {
    kind = endpoint_kind;
    service_flag = true;
    is_negotiated = false;
    msg_type = half.getType();
    msg_md5 = half.getMD5();
    setTopic(topic);
  }

 private:
  std::string topic_;
  std::shared_ptr<core::SubscriberState> state_;
};

}  // namespace quor
