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
  sub_ = std::make_unique<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>>(
      "/diagnostics_value", [this](const MsgPtr& msg) { deliver(msg); });
  quor::nh()->subscribe(*sub_, true, true, -1);
}

uint64_t DiagHub::add(robotkit::DiagWindow::Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_id_++;
  windows_.emplace_back(id, robotkit::DiagWindow(std::move(callback)));
  return id;
}

void DiagHub::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [id](const auto& w) { return w.first == id; }),
                 windows_.end());
}

size_t DiagHub::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.size();
}

void DiagHub::deliver(const MsgPtr& msg) {
  std::vector<robotkit::DiagWindow> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live.reserve(windows_.size());
    for (const auto& w : windows_) live.push_back(w.second);
  }
  // Outside the hub's lock: a window runs its connection's handler.
  for (const auto& w : live) w(msg);
}

}  // namespace signaling
