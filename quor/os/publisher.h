#pragma once
// Publisher of one topic. Built from a prototype message (or the type
// strings of one), registered through NodeHandleBase::advertise, then
// publish() reaches every matching subscriber of the graph.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "quor/os/msg.h"

namespace quor {

class NodeHandleBase;
namespace core {
struct PublisherState;
}

class Publisher {
 public:
  Publisher(const std::string& topic, const quor::Msg& prototype);
  Publisher(const std::string& topic, const std::string& type, const std::string& md5,
            const std::string& definition);
  virtual ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Joins the topic; true when the node runs and the topic is valid.
  virtual bool advertise(NodeHandleBase* nh, bool latch, int queue_size);

  // Encodes and sends a copy; subscribers never see the caller's object.
  int publish(const quor::Msg& msg);
  // Subscribers in this process get this very object (no copy); it must
  // not change afterwards.
  template <class T>
  int publish(const std::shared_ptr<T>& msg) {
    static_assert(std::is_base_of<quor::Msg, T>::value, "publish needs a message");
    if (!msg) return 0;
    return publishShared(std::static_pointer_cast<const quor::Msg>(msg));
  }
  // Already encoded message bytes (without caller id), sent with `caller_id`.
  int publish(const uint8_t* data, uint32_t length, const std::string& caller_id);

  // Matched subscribers in every process.
  int getNumSubscribers() const;
  const std::string& getTopic() const { return topic_; }
  virtual bool negotiated() const { return is_negotiated; }
  // false: publish() sends nothing and returns 0.
  void setEnabled(bool enabled);
  bool getEnabled() const { return enabled_; }
  const std::string& getMsgType() const { return msg_type; }
  const std::string& getMsgMD5() const { return msg_md5; }
  const std::string& getMsgDef() const { return msg_def; }

  // 2 for a service server's response publisher, 4 for a service client's
  // request publisher, 0 otherwise.
  int32_t kind = 0;
  // Registration id of the node handle's pooled modes.
  uint32_t id = 0;
  bool is_negotiated = false;
  std::string msg_type;
  std::string msg_md5;
  std::string msg_def;

 private:
  int publishShared(const std::shared_ptr<const quor::Msg>& msg);

  std::string topic_;
  std::atomic<bool> enabled_{true};
  std::shared_ptr<core::PublisherState> state_;
};

}  // namespace quor
