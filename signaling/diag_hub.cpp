#include "signaling/diag_hub.h"

#include <algorithm>

#include "quor/os/node_handle_base.h"

namespace signaling {

DiagHub& DiagHub::instance() {
  // Never destroyed: delivery threads may still reach it at exit.
  static DiagHub* hub = new DiagHub();
  return *hub;
}

void DiagHub::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sub_) return;
  started_ = true;
  started_at_ = Clock::now();
  sub_ = std::make_unique<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>>(
      "/diagnostics_value", [this](const MsgPtr& msg) { deliver(msg); });
  quor::nh()->subscribe(*sub_, true, true, -1);
}

uint64_t DiagHub::add(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_id_++;
  const auto t = Clock::now();
  const bool young = !started_ || t - started_at_ < kSpan;
  entries_.push_back(Entry{id, std::move(callback), false, young ? t + kSpan : t, std::make_shared<std::mutex>()});
  return id;
}

void DiagHub::poll(uint64_t id) {
  std::shared_ptr<std::mutex> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end() || it->live || Clock::now() < it->due) return;
    running = it->running;
  }
  // The connection's lock first: a delivery that already sees it live
  // waits until the kept messages, all older, have gone through.
  std::lock_guard<std::mutex> run(*running);
  Callback callback;
  std::vector<MsgPtr> now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end() || it->live) return;
    it->live = true;
    callback = it->callback;
    now = keptLocked();
  }
  if (callback && !now.empty()) callback(now);
}

void DiagHub::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; }),
                 entries_.end());
}

size_t DiagHub::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::vector<DiagHub::MsgPtr> DiagHub::kept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keptLocked();
}

std::vector<DiagHub::MsgPtr> DiagHub::keptLocked() const {
  std::vector<const Kept*> all;
  all.reserve(kept_.size());
  for (const auto& kv : kept_) all.push_back(&kv.second);
  // Latched values of several publishers arrive in any order: the stamps
  // give the order in which they were sent.
  std::sort(all.begin(), all.end(), [](const Kept* a, const Kept* b) {
    if (a->msg->header.stamp != b->msg->header.stamp) return a->msg->header.stamp < b->msg->header.stamp;
    return a->seq < b->seq;
  });
  std::vector<MsgPtr> out;
  out.reserve(all.size());
  for (const Kept* k : all) out.push_back(k->msg);
  return out;
}

void DiagHub::deliver(const MsgPtr& msg) {
  if (!msg) return;
  if (msg->name == "emergency_stop") {
    if (msg->level == 2) stop_held_.store(true, std::memory_order_release);
    else if (msg->level == 0) stop_held_.store(false, std::memory_order_release);
  }
  std::vector<std::pair<Callback, std::shared_ptr<std::mutex>>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string key = msg->name;
    key += '\n';
    key += msg->header.frame_id;
    key += '\n';
    key += std::to_string(msg->level) + " " + std::to_string(msg->code);
    auto it = kept_.find(key);
    if (it != kept_.end()) {
      it->second = Kept{next_seq_++, msg};
    } else {
      if (kept_.size() >= kMaxKept) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        kept_.erase(oldest);
      }
      kept_.emplace(std::move(key), Kept{next_seq_++, msg});
    }
    live.reserve(entries_.size());
    for (const auto& e : entries_)
      if (e.live && e.callback) live.emplace_back(e.callback, e.running);
  }
  // Outside the hub's lock: a callback runs its connection's handler, one
  // message at a time per connection.
  if (live.empty()) return;
  const std::vector<MsgPtr> one{msg};
  for (const auto& l : live) {
    std::lock_guard<std::mutex> run(*l.second);
    l.first(one);
  }
}

}  // namespace signaling
