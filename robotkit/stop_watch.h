#pragma once
// The back-ends' own emergency stop: watches "/joystick" and
// "/diagnostics_value" ("emergency_stop") itself, keeps the latch of
// robotkit/stop_latch.h and logs every change. The real-time cycle reads
// active() once per cycle (an atomic load, no lock) and, while it is true,
// commands damping on every motor; it tells the watch when the commands in
// force are damping ones (commandsDamped, an atomic store).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <diagnostic_msgs/DiagnosticValue.h>
#include <sensor_msgs/Joy.h>

#include "quor/os/subscriber.h"
#include "robotkit/stop_latch.h"

namespace robotkit {

class StopWatch {
 public:
  // The robot's gamepad map: the behaviour app's.
  static std::string defaultMap();
  // An unreadable or incomplete map leaves the built-in layout, with an
  // ERROR line. `subscribe`: watch the two topics (the node must run).
  explicit StopWatch(const std::string& map_file = defaultMap(), bool subscribe = true);
  ~StopWatch();

  // Cycle side.
  bool active() const { return active_.load(std::memory_order_acquire); }
  void commandsDamped() { damped_.store(true, std::memory_order_release); }

  // Callback side (public for tests that feed messages without a node).
  void onJoy(const quor::sensor_msgs::Joy& joy);
  void onDiag(const quor::diagnostic_msgs::DiagnosticValue& d);

 private:
  void takeDamped();  // under mutex_

  std::mutex mutex_;  // latch_ and the log clock: two delivery threads
  StopLatch latch_;
  std::atomic<bool> active_{false};
  std::atomic<bool> damped_{false};
  std::chrono::steady_clock::time_point last_short_log_{};
  std::unique_ptr<quor::Subscriber<quor::sensor_msgs::Joy>> joy_sub_;
  std::unique_ptr<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>> diag_sub_;
};

}  // namespace robotkit
