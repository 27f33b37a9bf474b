#include "vantor/src/event_triggler.h"

#include <algorithm>
#include <cmath>

#include "robotkit/diagnostics.h"
#include "vantor/src/kest.h"

namespace zelk {
namespace kest {

namespace {

// Button and axis indices the handlers read.
enum Button { BTN_A = 0, BTN_B = 1, BTN_X = 2, BTN_Y = 3, BTN_L1 = 4, BTN_R2 = 5, BTN_L2 = 6, BTN_R1 = 7,
              BTN_SELECT = 8, BTN_U = 12, BTN_D = 13, BTN_L = 14, BTN_R = 15 };
enum Axis { AX_LEFT_HORIZON = 0, AX_LEFT_VERTICAL = 1, AX_RIGHT_HORIZON = 2 };

const std::map<std::string, int32_t> kButtons = {
    {"A", 0},  {"B", 1},  {"X", 2},       {"Y", 3},      {"L1", 4}, {"R2", 5},    {"L2", 6},   {"R1", 7},
    {"SELECT", 8}, {"START", 9}, {"U", 12}, {"D", 13}, {"L", 14}, {"R", 15}, {"MENU", 16}, {"BACK", 17}};
const std::map<std::string, int32_t> kAxes = {
    {"left_horizon", 0}, {"left_vertical", 1}, {"right_horizon", 2}, {"right_vertical", 3}};

constexpr double kTrimStep = Config::IMU_OFFSET_STEP;
constexpr double kTrimLimit = Config::IMU_OFFSET_LIMIT;
constexpr double kEps = Config::OFFSET_EPS;

// A short message releases what it does not carry.
int32_t button(const quor::sensor_msgs::Joy& joy, int index) {
  return static_cast<size_t>(index) < joy.buttons.size() ? joy.buttons[index] : 0;
}
bool pressed(const quor::sensor_msgs::Joy& joy, int index) { return button(joy, index) == 1; }

// Follows a button into `held`; true only for the message that presses it.
template <class Flag>
bool pressEdge(bool now, Flag& held) {
  if (!now) {
    held = false;
    return false;
  }
  if (held) return false;
  held = true;
  return true;
}
// A stick reads -1 .. 1; anything beyond is held at the end of the range
// (a non-finite value is left for the caller to refuse).
double axis(const quor::sensor_msgs::Joy& joy, int index) {
  if (static_cast<size_t>(index) >= joy.axes.size()) return 0.0;
  const double v = static_cast<double>(joy.axes[index]);
  return std::isfinite(v) ? std::clamp(v, -1.0, 1.0) : v;
}

double clampHeight(double height) {
  return std::clamp(height, -Config::MAX_HEIGHT_OFFSET, Config::MAX_HEIGHT_OFFSET);
}

// At most one line a second for input that arrives at the gamepad's rate.
bool throttle(std::atomic<double>& stamp) {
  const double now = quor::Time::WallTime().toSec();
  const double last = stamp.load();
  if (last >= 0 && now - last <= 1.0 && now - last >= 0) return false;
  stamp = now;
  return true;
}

bool walkingLike(const std::string& state) {
  return state == Config::ST_WALKING || state == Config::ST_MARKTIME;
}

}  // namespace

EventTriggler* EventTriggler::getInstance() {
  // Never destroyed: the detached loop and the middleware's threads may
  // still use it while the process exits.
  static EventTriggler* instance = new EventTriggler();
  return instance;
}

EventTriggler::EventTriggler() : button_map_(kButtons), axes_map_(kAxes) {
  long_press_timer_ = quor::tf::createTimer(
      quor::Duration(2.0), [this](const quor::tf::TimerEvent& e) { checkLongPress_(e); }, true, false);

  joy_sub_ = std::make_shared<quor::Subscriber<quor::sensor_msgs::Joy, EventTriggler>>(
      "/joystick", &EventTriggler::handleJoyStickEvent_, this);
  quor::nh()->subscribe(*joy_sub_, false, false, -1);
  sdk_sub_ = std::make_shared<quor::Subscriber<quor::geometry_msgs::Twist, EventTriggler>>(
      "/sdk_cmd_vel", &EventTriggler::handleSdkTwist_, this);
  quor::nh()->subscribe(*sdk_sub_, false, false, -1);
  status_sub_ = std::make_shared<quor::Subscriber<quor::std_msgs::UInt16Array, EventTriggler>>(
      "/device_status", &EventTriggler::handleDeviceStatus_, this);
  quor::nh()->subscribe(*status_sub_, false, false, -1);
  cmd_vel_pub_ = std::make_unique<quor::Publisher>("/cmd_vel", quor::geometry_msgs::Twist());
  imu_offset_pub_ = std::make_unique<quor::Publisher>("/imu_offset", quor::std_msgs::Float64Array());

  initConfig();
  robotkit::Diagnostics::subscribe([this](const robotkit::Diagnostics::MsgPtr& d) {
    if (d) handleDiag_(d);
  });
  quor::nh()->advertise(*cmd_vel_pub_, false, 50);
  quor::nh()->advertise(*imu_offset_pub_, false, 50);

  Kest* kest = Kest::getInstance();
  kest->getImuOffset(imu_offset_roll_, imu_offset_pitch_, 0);
  imu_offset_msg_.data = {imu_offset_roll_, imu_offset_pitch_};
  imu_offset_pub_->publish(imu_offset_msg_);
  height_offset_ = 0.0;
  height_offset_lvl_ = 0;
  kest->getHeightOffset(height_offset_, height_offset_lvl_);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "get height_offset:%f height_offset_lvl:%d", height_offset_, height_offset_lvl_);
}

EventTriggler::~EventTriggler() {
  if (long_press_timer_) long_press_timer_->stop();
}

void EventTriggler::initConfig() {
  quor::Param param(quor::path::etc() + "/kest/joystick_map.yaml");
  if (param.has("Buttons")) {
    button_map_.clear();
    if (param.get("Buttons", button_map_)) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "update button map");
    } else {
      button_map_.clear();
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "update button map fail");
    }
  }
  if (param.has("Axes")) {
    axes_map_.clear();
    if (param.get("Axes", axes_map_)) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "update axes map");
    } else {
      axes_map_.clear();
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "update axes map fail");
    }
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "Buttons:");
  for (const auto& b : button_map_) ROBOTKIT_LOG(robotkit::LOG_INFO, "%s:%d", b.first.c_str(), b.second);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "Axes:");
  for (const auto& a : axes_map_) ROBOTKIT_LOG(robotkit::LOG_INFO, "%s:%d", a.first.c_str(), a.second);
}

void EventTriggler::handleJoyStickEvent_(const std::shared_ptr<const quor::sensor_msgs::Joy>& msg) {
  static double not_ready_stamp = -1.0;
  Kest* kest = Kest::getInstance();
  if (!kest->isRunning()) {
    const double now = quor::Time::WallTime().toSec();
    if (not_ready_stamp < 0 || now - not_ready_stamp > 1.0 || now - not_ready_stamp < 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "kest is not ready");
      not_ready_stamp = now;
    }
    return;
  }
  const quor::sensor_msgs::Joy& joy = *msg;

  if (pressEdge(pressed(joy, BTN_L1), l1_held_)) ROBOTKIT_LOG(robotkit::LOG_INFO, "L1");
  if (pressEdge(pressed(joy, BTN_L2), l2_held_)) ROBOTKIT_LOG(robotkit::LOG_INFO, "L2");
  if (pressEdge(pressed(joy, BTN_R1), r1_held_)) ROBOTKIT_LOG(robotkit::LOG_INFO, "R1");
  if (!r1_held_) height_latch_ = false;

  // Long presses: the 2 s timer runs from the last press and stops on a release.
  const bool r2_was = r2_held_;
  if (pressEdge(pressed(joy, BTN_R2), r2_held_)) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "R2");
    restartLongPress_();
  } else if (r2_was && !r2_held_) {
    stopLongPress_();
  }
  const bool select_was = select_held_;
  if (pressEdge(pressed(joy, BTN_SELECT), select_held_)) {
    restartLongPress_();
  } else if (select_was && !select_held_) {
    stopLongPress_();
  }

  std::string event;
  if (l1_held_) {
    // The stop first: L1+X pressed with another button still stops, as the
    // back-ends' own stop does.
    if (pressed(joy, BTN_X)) {
      event = Config::EV_DAMPING;
      ROBOTKIT_LOG(robotkit::LOG_INFO, "L1+X");
    } else if (pressed(joy, BTN_A)) {
      event = Config::EV_SIT;
      ROBOTKIT_LOG(robotkit::LOG_INFO, "L1+A");
    } else if (pressed(joy, BTN_B)) {
      event = Config::EV_PREPARE;
      ROBOTKIT_LOG(robotkit::LOG_INFO, "L1+B");
    } else if (pressed(joy, BTN_Y)) {
      event = Config::EV_STAND;
      ROBOTKIT_LOG(robotkit::LOG_INFO, "L1+Y");
    }
  }
  if (l2_held_ && pressed(joy, BTN_Y)) {
    event = Config::EV_RECOVER;
    ROBOTKIT_LOG(robotkit::LOG_INFO, "L2+Y");
  }

  const std::string state = kest->robotState();
  if (walkingLike(state) && r1_held_) heightStep_(joy);

  if (event == last_event_) {
    if (!event.empty()) ROBOTKIT_LOG(robotkit::LOG_INFO, ">>same event:%s", event.c_str());
  } else if (event.empty()) {
    last_event_.clear();
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>triggle event:%s", event.c_str());
    kest->postEvent(event);
    last_event_ = event;
  }

  if (state != last_state_) {
    if (state == Config::ST_STAIR || last_state_ == Config::ST_STAIR)
      kest->getImuOffset(imu_offset_roll_, imu_offset_pitch_, height_offset_lvl_);
    last_state_ = state;
  }
  pubTwist_(joy, height_offset_);
}

void EventTriggler::heightStep_(const quor::sensor_msgs::Joy& joy) {
  if (height_latch_) {
    if (button(joy, BTN_U) == 0 && button(joy, BTN_D) == 0) height_latch_ = false;
    return;
  }
  // A step is taken only when it lands within the limit, so a limit that
  // is not a multiple of the step is never passed.
  if (pressed(joy, BTN_U)) {
    if (height_offset_ + Config::HEIGHT_OFFSET_STEP <= Config::MAX_HEIGHT_OFFSET + kEps) {
      height_offset_ = clampHeight(height_offset_ + Config::HEIGHT_OFFSET_STEP);
      ++height_offset_lvl_;
    }
    height_latch_ = true;
    ROBOTKIT_LOG(robotkit::LOG_INFO, "height offset lvl:%d up:%f", height_offset_lvl_, height_offset_);
  } else if (pressed(joy, BTN_D)) {
    if (height_offset_ - Config::HEIGHT_OFFSET_STEP >= -Config::MAX_HEIGHT_OFFSET - kEps) {
      height_offset_ = clampHeight(height_offset_ - Config::HEIGHT_OFFSET_STEP);
      --height_offset_lvl_;
    }
    height_latch_ = true;
    ROBOTKIT_LOG(robotkit::LOG_INFO, "height offset lvl:%d dw:%f", height_offset_lvl_, height_offset_);
  } else {
    return;
  }
  Kest* kest = Kest::getInstance();
  kest->getImuOffset(imu_offset_roll_, imu_offset_pitch_, height_offset_lvl_);
  kest->updateHeightOffset(height_offset_, height_offset_lvl_);
}

void EventTriggler::pubTwist_(const quor::sensor_msgs::Joy& joy, double height) {
  {
    std::lock_guard<std::mutex> lock(sdk_mutex_);
    if (!last_sdk_twist_time_.isZero() && (quor::Time::monotonic() - last_sdk_twist_time_).toSec() < 1.0) return;
  }
  if (!r1_held_ && (last_state_ == Config::ST_WALKING || last_state_ == Config::ST_STAIR ||
                    last_state_ == Config::ST_MARKTIME))
    imuTrim_(joy);

  const double vx = axis(joy, AX_LEFT_VERTICAL), vy = axis(joy, AX_LEFT_HORIZON), wz = axis(joy, AX_RIGHT_HORIZON);
  if (!std::isfinite(vx) || !std::isfinite(vy) || !std::isfinite(wz)) {
    static std::atomic<double> stamp{-1.0};
    if (throttle(stamp)) ROBOTKIT_LOG(robotkit::LOG_ERROR, "gamepad axes not finite: no /cmd_vel");
    return;
  }
  twist_.linear.x = vx * 0.5;
  twist_.linear.y = vy * 0.5;
  twist_.linear.z = clampHeight(height);
  twist_.angular.z = wz * 0.5;
  cmd_vel_pub_->publish(twist_);
}

void EventTriggler::imuTrim_(const quor::sensor_msgs::Joy& joy) {
  bool changed = false;
  // One step per press: the held flag waits for the release.
  auto edge = [&](int button, bool& held, const char* log, double& value, double step) {
    if (!pressEdge(pressed(joy, button), held)) return;
    ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", log);
    if (step > 0 ? value < kTrimLimit - kEps : value > -kTrimLimit + kEps) {
      // Held at the limit: a stored trim off the step grid never passes it.
      value = std::clamp(value + step, -kTrimLimit, kTrimLimit);
      changed = true;
    }
  };
  edge(BTN_U, up_held_, "UP", imu_offset_pitch_, kTrimStep);
  edge(BTN_D, down_held_, "DW", imu_offset_pitch_, -kTrimStep);
  edge(BTN_L, left_held_, "LEFT", imu_offset_roll_, -kTrimStep);
  edge(BTN_R, right_held_, "RIGHT", imu_offset_roll_, kTrimStep);
  if (!changed) return;
  imu_offset_msg_.data = {imu_offset_roll_, imu_offset_pitch_};
  imu_offset_pub_->publish(imu_offset_msg_);
  Kest::getInstance()->updateImuOffset(imu_offset_roll_, imu_offset_pitch_, height_offset_lvl_);
}

void EventTriggler::restartLongPress_() {
  long_press_timer_->stop();
  long_press_timer_->start();
}

void EventTriggler::stopLongPress_() {
  if (long_press_timer_->hasStarted()) long_press_timer_->stop();
}

void EventTriggler::checkLongPress_(const quor::tf::TimerEvent&) {
  if (r2_held_) {
    Kest::getInstance()->postEvent(Config::EV_MARKTIME);
  } else if (select_held_) {
    Kest::getInstance()->postEvent(Config::EV_STAIR);
  }
}

void EventTriggler::handleSdkTwist_(const std::shared_ptr<const quor::geometry_msgs::Twist>& t) {
  if (!std::isfinite(t->linear.x) || !std::isfinite(t->linear.y) || !std::isfinite(t->linear.z) ||
      !std::isfinite(t->angular.z)) {
    static std::atomic<double> stamp{-1.0};
    if (throttle(stamp)) ROBOTKIT_LOG(robotkit::LOG_ERROR, "SDK velocity not finite: dropped");
    return;
  }
  quor::geometry_msgs::Twist out;
  out.linear.x = 0.5 * t->linear.x;
  out.linear.y = 0.5 * t->linear.y;
  // The height keeps to the operator's range whoever sends it.
  out.linear.z = clampHeight(t->linear.z);
  out.angular.z = 0.5 * t->angular.z;
  cmd_vel_pub_->publish(out);
  std::lock_guard<std::mutex> lock(sdk_mutex_);
  last_sdk_twist_time_ = quor::Time::monotonic();
}

void EventTriggler::handleDeviceStatus_(const quor::std_msgs::UInt16Array& m) {
  if (m.data.size() < 7) {
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "device status with %zu values ignored", m.data.size());
    return;
  }
  Kest::getInstance()->setBattery(static_cast<int>(m.data[6]));
}

void EventTriggler::handleDiag_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& d) {
  const std::string& name = d->name;
  const std::string& frame = d->header.frame_id;
  const int level = d->level;
  std::string event;
  if (name == "ethercat") {
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>diag ecm level:%d code:%d", level, d->code);
    if (level == 1 && d->code == robotkit::kEthercatUncalibrated) {
      // The link is up, but the joints hold until a calibration: what the
      // controllers command is not what they do.
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>ecm up, joints not calibrated: %s(%d)", d->message.c_str(), d->code);
      event = Config::EV_EXP_RELEASE_ECM;
    } else if (level == 0 || level == 1) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>ecm ok");
      event = Config::EV_EXP_RELEASE_ECM;
    } else if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>ecm exp msg:%s(%d)", d->message.c_str(), d->code);
      event = Config::EV_EXP_ECM;
    }
  } else if (name == "working_mode") {
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>diag working_mode level:%d code:%d", level, d->code);
    if (d->message == "controller_mode") event = Config::EV_NTF_REMOTE_MODE;
    else if (d->message == "developer_mode") event = Config::EV_NTF_DEVELOP_MODE;
  } else if (name == "imu") {
    if (level == 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>imu ok");
      event = Config::EV_EXP_RELEASE_IMU;
    } else if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>imu exp msg:%d(%s)", d->code, d->message.c_str());
      event = Config::EV_EXP_IMU;
    }
  } else if (name == "robot-ctrl") {
    if (level == 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>ctrl ok");
      event = Config::EV_EXP_RELEASE_CTRL;
    } else if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>ctrl exp msg:%s(%d)", d->message.c_str(), d->code);
      event = Config::EV_EXP_CTRL;
    }
  } else if (name == "emergency_stop") {
    if (level == 0) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>emergency_stop released");
      Kest::getInstance()->setOutsideStopHeld(false);
      event = Config::EV_EMGY_STOP_RELEASE;
    } else if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>emergency_stop triggled");
      Kest::getInstance()->setOutsideStopHeld(true);
      event = Config::EV_EMGY_STOP;
    }
  } else if (name == "controllerhost" && level == 0 && d->code == 0) {
    // The host's start report (its start time in the stamp): a new one
    // means the host restarted and runs no controller, its joints damped;
    // the tree follows into damping so that what is reported is what the
    // joints do. The first one seen is the host this program started with.
    const double started = d->header.stamp.toSec();
    const double before = host_started_.exchange(started);
    if (before >= 0.0 && before != started) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>controller host restarted: damping");
      event = Config::EV_DAMPING;
    }
  } else if (frame == "fallover") {
    if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>fallover triggled");
      event = Config::EV_FALLOVER;
    }
  } else if (frame == "contact" || name == "contact") {
    if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>contact triggled");
      event = Config::EV_CONTACT;
    } else if (level == 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>contact released");
      event = Config::EV_CONTACT_RELEASE;
    }
  } else if (name == "crit_low_bat") {
    if (level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>crit_low_bat triggled");
      event = Config::EV_CRIT_LOW_BAT;
    } else if (level == 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>crit_low_bat released");
      event = Config::EV_CRIT_LOW_BAT_RELEASE;
    }
  }
  if (event.empty()) return;
  Kest::getInstance()->postEvent(event);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "device status triggle event:%s", event.c_str());
}

}  // namespace kest
}  // namespace zelk
