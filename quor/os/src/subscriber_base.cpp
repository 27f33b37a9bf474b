// SubscriberBase: registration with the core, enabling, and the service
// client's side of a call (request routing, reading its own replies).
#include "quor/os/subscriber_base.h"

#include <time.h>

#include "quor/os/node_handle_base.h"
#include "transport/runtime.h"

namespace quor {

using core::Core;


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
    quor::mtrace(quor::TRACE_ERROR, "quor/os/subscriber", __LINE__, "subscribe", true, "QUOR no inited!");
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
  return core.subscribe(state_);
}

void SubscriberBase::readRepliesOnCaller() { state_->caller_reads = true; }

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

}  // namespace quor
