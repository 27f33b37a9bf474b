#pragma once
// One process-wide subscription of "/diagnostics_value" that hands every
// message to the live connections. Each connection has its own start-up
// window (held 3 s, newest per name replayed), as a subscription of its own
// would, but can leave again: the common library's subscription cannot.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/os/subscriber.h"
#include "robotkit/diag_window.h"

namespace signaling {

class DiagHub {
 public:
  using MsgPtr = robotkit::DiagWindow::MsgPtr;

  static DiagHub& instance();

  // Subscribes the topic once; later calls do nothing.
  void start();
  // A new window for `callback`, starting now; the id removes it.
  uint64_t add(robotkit::DiagWindow::Callback callback);
  void remove(uint64_t id);
  size_t size();

 private:
  DiagHub() = default;
  void deliver(const MsgPtr& msg);

  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, robotkit::DiagWindow>> windows_;
  std::unique_ptr<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>> sub_;
};

}  // namespace signaling
