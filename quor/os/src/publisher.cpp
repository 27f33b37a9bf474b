// Publisher: its registration with the core and publish().
#include "quor/os/publisher.h"

#include "quor/os/node_handle_base.h"
#include "transport/runtime.h"

namespace quor {

using core::Core;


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
    quor::mtrace(quor::TRACE_ERROR, "quor/os/publisher", __LINE__, "advertise", true, "QUOR no inited!");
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

}  // namespace quor
