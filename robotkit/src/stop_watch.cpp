#include "robotkit/stop_watch.h"

#include <map>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "robotkit/gamepad_maps.h"
#include "robotkit/mtrace.h"

namespace robotkit {

std::string StopWatch::defaultMap() { return quor::path::etc() + "/kest/joystick_map.yaml"; }

StopWatch::StopWatch(const std::string& map_file, bool subscribe) {
  std::map<std::string, int> map;
  StopButtons buttons;
  std::string why = "cannot read the file or its \"Buttons\"";
  if (!readGamepadButtons(map_file, map) || !StopButtons::fromMap(map, &buttons, &why))
    ROBOTKIT_LOG_FN(LOG_ERROR, "emergency_stop", "gamepad map %s: %s; the stop reads the built-in layout (L1 %d, X %d)",
                    map_file.c_str(), why.c_str(), buttons.l1, buttons.x);
  latch_ = StopLatch(buttons);
  if (!subscribe) return;
  joy_sub_ = std::make_unique<quor::Subscriber<quor::sensor_msgs::Joy>>(
      "/joystick", [this](const quor::sensor_msgs::Joy& j) { onJoy(j); });
  diag_sub_ = std::make_unique<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>>(
      "/diagnostics_value", [this](const quor::diagnostic_msgs::DiagnosticValue& d) { onDiag(d); });
  // Reliable: a stop press is one message and must not be dropped.
  quor::nh()->subscribe(*joy_sub_, false, true, -1);
  quor::nh()->subscribe(*diag_sub_, false, true, -1);
}

StopWatch::~StopWatch() {
  // The subscribers go first: their destruction waits for a callback in progress.
  joy_sub_.reset();
  diag_sub_.reset();
}

void StopWatch::takeDamped() {
  if (damped_.exchange(false, std::memory_order_acq_rel)) latch_.commandsDamped();
}

void StopWatch::onJoy(const quor::sensor_msgs::Joy& joy) {
  std::lock_guard<std::mutex> lock(mutex_);
  takeDamped();
  const bool was = latch_.active();
  using Joy = StopLatch::Joy;
  const Joy r = latch_.onButtons(joy.buttons.data(), joy.buttons.size());
  if (r == Joy::kStop && !was) {
    damped_.store(false, std::memory_order_release);
    active_.store(true, std::memory_order_release);
    // The operator's own stop: recorded, nothing to look into.
    ROBOTKIT_LOG_FN(LOG_INFO, "emergency_stop",
                    "L1+X: every motor damped until L1+B, L2+Y or a calibration's start combination");
  } else if (r == Joy::kRelease) {
    active_.store(false, std::memory_order_release);
    ROBOTKIT_LOG_FN(LOG_INFO, "emergency_stop",
                    "emergency stop ended by the operator: the motors follow the controllers again");
  } else if (r == Joy::kHeld) {
    ROBOTKIT_LOG_FN(LOG_WARN, "emergency_stop",
                    "emergency stop kept: the outside \"emergency_stop\" is still at level 2");
  } else if (r == Joy::kUndamped) {
    ROBOTKIT_LOG_FN(LOG_ERROR, "emergency_stop",
                    "emergency stop kept: the controllers still command stiffness (the behaviour app or the "
                    "controller host did not go to damping)");
  } else if (r == Joy::kShort) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_short_log_ >= std::chrono::seconds(1)) {
      last_short_log_ = now;
      ROBOTKIT_LOG_FN(LOG_ERROR, "emergency_stop",
                      "\"/joystick\" message with %zu buttons ignored: the stop combination needs %d",
                      joy.buttons.size(), latch_.stopNeeds());
    }
  }
}

void StopWatch::onDiag(const quor::diagnostic_msgs::DiagnosticValue& d) {
  if (d.name != "emergency_stop") return;
  std::lock_guard<std::mutex> lock(mutex_);
  takeDamped();
  const bool was = latch_.active();
  switch (latch_.onOutside(d.level)) {
    case StopLatch::Outside::kStop:
      if (!was) damped_.store(false, std::memory_order_release);
      active_.store(true, std::memory_order_release);
      ROBOTKIT_LOG_FN(LOG_WARN, "emergency_stop",
                      "outside \"emergency_stop\" at level 2: every motor damped while it is held");
      break;
    case StopLatch::Outside::kReleased:
      ROBOTKIT_LOG_FN(LOG_WARN, "emergency_stop",
                      "outside \"emergency_stop\" released: the motors stay damped until L1+B");
      break;
    case StopLatch::Outside::kNone: break;
  }
}

}  // namespace robotkit
