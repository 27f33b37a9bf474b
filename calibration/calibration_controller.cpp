#include "calibration/calibration_controller.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <thread>

#include <std_msgs/Float64Array.h>

#include "calibration/yaml_store.h"
#include "quor/os/param.h"
#include "robotkit/diagnostics.h"
#include "robotkit/gamepad_maps.h"
#include "robotkit/imptdata.h"

extern char** environ;

namespace calibration {

namespace {

constexpr float kDampingKd = 6.0f;

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

template <class V>
void resizeKeep(std::vector<V>& v, size_t n) {
  v.resize(n, V{});
}

bool allFinite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Runs one program without a shell and waits for it; output and status are
// not used.
void runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

YAML::Node sequence(const std::vector<double>& v) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (double x : v) n.push_back(x);
  return n;
}
YAML::Node sequence(const std::vector<int>& v) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (int x : v) n.push_back(x);
  return n;
}

}  // namespace

WrapResult wrapStop(double p, int direction, double range) {
  const bool wrapped = (direction == 1 && (std::fabs(p) > kPi || p + kPi < range)) ||
                       (direction == -1 && (std::fabs(p) > kPi || kPi - p < range));
  return {wrapped && p < 0.0 ? p + kTwoPi : p, wrapped};
}

std::string listText(const std::vector<double>& v) {
  std::string s;
  char buf[64];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%f \t", x);
    s += buf;
  }
  return s;
}
std::string listText(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " \t";
  return s;
}
std::string listText(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " \t";
  return s;
}

Rules Rules::pointWheelFoot() {
  Rules r;
  r.solefoot = false;
  r.required_buttons = {"R1", "L1", "L", "R", "U", "X", "A", "B"};
  r.start_first = "L1";
  r.start_second = "R1";
  r.start_label = "Calibration: L1 + R1";
  r.working_mode = true;
  r.waits_for_bridge = true;
  r.adds_unknown_buttons = false;
  return r;
}

Rules Rules::soleFoot() {
  Rules r;
  r.solefoot = true;
  r.required_buttons = {"R2", "L2", "L", "R", "U", "X", "A", "B"};
  r.start_first = "L2";
  r.start_second = "R2";
  r.start_label = "solefoot_Calibration: L2 + R2";
  r.working_mode = false;
  r.waits_for_bridge = false;
  r.adds_unknown_buttons = true;
  return r;
}

// ---- construction -------------------------------------------------------------------

CalibrationController::CalibrationController(const Rules& rules, Hooks hooks) : rules_(rules), hooks_(std::move(hooks)) {
  const std::string data = robotkit::ImptData::dataDir();
  const std::string etc = quor::path::etc();
  ctrl_kest_file = data + "/ctrl_KEST1.yaml";
  working_mode_file = data + "/working_mode.yaml";
  joint_offset_compensation_path = data + "/joint_offset_compensation.yaml";

  if (rules_.working_mode) {
    int mode = 0;
    quor::Param(working_mode_file).get("working_mode", mode);
    working_mode_ = mode;
    setWorkingModeDeveloper(mode != 0);
  }

  const std::string sn = robotkit::ImptData::getSN();
  if (sn.empty()) log(kError, "Robot serial number is empty!");
  robot_type_ = robotTypeOf(sn);

  default_calibrate_param_file_ = etc + "/controller/param/calibrate.yaml";
  calibrate_param_file_ = rules_.solefoot ? etc + "/controller/param/sole_KEST1_calibrate.yaml"
                                          : etc + "/controller/param/" + robot_type_ + "_calibrate.yaml";

  if (rules_.solefoot) {
    constructFamily(soleFootTable());
  } else if (isFamilyType(robot_type_)) {
    constructFamily(tableForType(robot_type_));
  } else {
    constructOther(sn.find('_') == std::string::npos ? std::string() : modelPart(sn));
  }

  const size_t n = static_cast<size_t>(joint_num_);
  robot_cmd_.na = static_cast<uint32_t>(n);
  robot_cmd_.q.assign(n, 0.0f);
  robot_cmd_.v.assign(n, 0.0f);
  robot_cmd_.tau.assign(n, 0.0f);
  robot_cmd_.kp.assign(n, 0.0f);
  robot_cmd_.kd.assign(n, 0.0f);
  robot_cmd_.mode.assign(n, 0);

  auto first = std::make_shared<JointState>();
  first->na = static_cast<uint32_t>(n);
  first->q.assign(n, 0.0f);
  first->v.assign(n, 0.0f);
  first->vd.assign(n, 0.0f);
  first->tau.assign(n, 0.0f);
  joint_state_buffer_.writeNonRT(std::shared_ptr<const JointState>(first));

  int remote = 0;
  if (!quor::Param(robot_param_file_).get("remote_controller", remote)) {
    log(kError, "No found \"remote_controller\" param");
  } else {
    if (remote == 0) joystick_map_file_ = etc + "/controller/param/ZelK_controller.yaml";
    else if (remote == 1) joystick_map_file_ = etc + "/controller/param/Logitech_controller.yaml";
    if (!fileExists(joystick_map_file_))
      log(kError, "No found joystick_map_file: \"%s\"", joystick_map_file_.c_str());
    else
      robotkit::readGamepadButtons(joystick_map_file_, joystick_button_map_);
  }
}

CalibrationController::~CalibrationController() = default;

void CalibrationController::constructFamily(const TypeTable& own) {
  const std::string etc = quor::path::etc();
  robot_param_file_ = etc + "/controller/param/" + robot_type_ + "_Param.yaml";
  {
    const quor::Param file(ctrl_kest_file);
    const YAML::Node root = file.getParamRoot();
    if (root && root.IsMap() && root[own.type]) quor::Param(root[own.type]).get("joint_limit", joint_limit_);
  }
  joint_num_ = own.joints();
  robot_joint_names_ = own.names;
  joint_offset_.assign(static_cast<size_t>(joint_num_), 0.0);
  if (joint_limit_.size() != own.stop.size()) {
    log(kError, "No joint limit value, set to default!");
    joint_limit_ = own.stop;
  } else if (own.type == "SF_KEST1" && (joint_limit_[3] != own.stop[3] || joint_limit_[7] != own.stop[7])) {
    log(kError, "Joint limit error, set to default!");
    joint_limit_ = own.stop;
  }
  std::string error;
  const bool solefoot = rules_.solefoot;
  const std::vector<double> limits = joint_limit_;
  const bool ok = updateYamlFile(
      ctrl_kest_file,
      [&](YAML::Node& root) {
        for (const TypeTable* t : {&pointFootTable(), &wheelFootTable(), &soleFootTable()}) {
          if (t->type == own.type) root[t->type]["joint_limit"] = sequence(limits);
          else if (!solefoot) root[t->type]["joint_limit"] = sequence(t->stop);
        }
      },
      Missing::Create, &error);
  if (!ok) log(kError, "Joint limits not written: %s", error.c_str());
}

void CalibrationController::constructOther(const std::string& model) {
  robot_param_file_ = quor::path::etc() + "/controller/param/" + model + "_Param.yaml";
  const TypeTable& pf = pointFootTable();
  joint_num_ = pf.joints();
  robot_joint_names_ = pf.names;
  joint_offset_.assign(static_cast<size_t>(joint_num_), 0.0);
  joint_limit_ = robotkit::ImptData::getJointLimit();
  if (joint_limit_.size() != pf.stop.size()) {
    log(kError, "No joint limit value, set to default!");
    joint_limit_ = pf.stop;
    robotkit::ImptData::setJointLimit(joint_limit_);
  }
}

void CalibrationController::connect() {
  robot_cmd_pub_ = std::make_unique<quor::Publisher>("Calibration/RobotCmdPointFoot", JointCmd());
  quor::nh()->advertise(*robot_cmd_pub_, false, 50);
  joint_offset_pub_ = std::make_unique<quor::Publisher>("RobotJointOffset", quor::std_msgs::Float64Array());
  quor::nh()->advertise(*joint_offset_pub_, false, 50);
  joint_limit_pub_ = std::make_unique<quor::Publisher>("RobotJointLimit", quor::std_msgs::Float64Array());
  quor::nh()->advertise(*joint_limit_pub_, false, 50);
  joint_state_sub_ = std::make_unique<quor::Subscriber<JointState>>(
      "RobotStatePointFoot", [this](const std::shared_ptr<const JointState>& m) { onJointState(m); });
  quor::nh()->subscribe(*joint_state_sub_, false, false, -1);
  robotkit::Diagnostics::subscribe([this](const robotkit::Diagnostics::MsgPtr& m) { onDiagnostic(m); });
  joystick_sub_ = std::make_unique<quor::Subscriber<Joy>>(
      "/joystick", [this](const std::shared_ptr<const Joy>& m) { onJoystick(m); });
  quor::nh()->subscribe(*joystick_sub_, false, false, -1);
}

// ---- outside effects ----------------------------------------------------------------

void CalibrationController::log(int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (hooks_.log) {
    hooks_.log(level, buf);
    return;
  }
  // WARN lines go out with the flag off, INFO and ERROR lines with it on.
  quor::mtrace(level, "calibration", 0, "calibration", level != kWarn, "%s", buf);
}

void CalibrationController::diag(const std::string& name, int code, int level, const std::string& message) {
  if (hooks_.diag) hooks_.diag(name, code, level, message);
  else robotkit::Diagnostics::publish(name, code, level, message);
}

void CalibrationController::publishCmdLocked() {
  if (hooks_.publish_cmd) hooks_.publish_cmd(robot_cmd_);
  else if (robot_cmd_pub_) robot_cmd_pub_->publish(robot_cmd_);
}

JointCmd CalibrationController::command() {
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  return robot_cmd_;
}

void CalibrationController::setJoint(int j, double q, double v, double kp, double kd, double tau) {
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  const size_t i = static_cast<size_t>(j);
  robot_cmd_.q[i] = static_cast<float>(q);
  robot_cmd_.v[i] = static_cast<float>(v);
  robot_cmd_.kp[i] = static_cast<float>(kp);
  robot_cmd_.kd[i] = static_cast<float>(kd);
  robot_cmd_.tau[i] = static_cast<float>(tau);
  robot_cmd_.mode[i] = 0;
  publishCmdLocked();
}

std::shared_ptr<const JointState> CalibrationController::state() { return joint_state_buffer_.readFromRT(); }

int CalibrationController::jointIndex(const std::string& name) const {
  for (size_t i = 0; i < robot_joint_names_.size(); ++i)
    if (robot_joint_names_[i] == name) return static_cast<int>(i);
  return -1;
}

// ---- callbacks ----------------------------------------------------------------------

void CalibrationController::onJointState(const std::shared_ptr<const JointState>& msg) {
  const size_t n = static_cast<size_t>(joint_num_);
  bool ok = msg && msg->q.size() >= n && msg->v.size() >= n;
  for (size_t i = 0; ok && i < n; ++i) ok = std::isfinite(msg->q[i]) && std::isfinite(msg->v[i]);
  if (!ok) {
    // Never let a short or non-finite state reach a command: keep the last one.
    // During a run it also fails the run: the procedure cannot tell where the
    // joints are.
    if (is_calibrating_) {
      std::string what = "a joint state with " + std::to_string(msg ? msg->q.size() : 0) + " positions and " +
                         std::to_string(msg ? msg->v.size() : 0) + " velocities for " + std::to_string(n) + " joints";
      for (size_t i = 0; msg && i < n && i < msg->q.size() && i < msg->v.size(); ++i) {
        if (!std::isfinite(msg->q[i]) || !std::isfinite(msg->v[i])) {
          what = "a non-finite reading of joint " + robot_joint_names_[i];
          break;
        }
      }
      std::lock_guard<std::mutex> lock(bad_state_mutex_);
      if (bad_state_.empty()) bad_state_ = what;
    }
    double& stamp = state_stamp_;
    if (rateLimited(stamp))
      log(kError, "Joint state skipped: %zu positions, %zu velocities or a non-finite value for %d joints",
          msg ? msg->q.size() : 0, msg ? msg->v.size() : 0, joint_num_);
    return;
  }
  joint_state_buffer_.writeNonRT(msg);
}

void CalibrationController::onDiagnostic(const std::shared_ptr<const DiagnosticValue>& msg) {
  const std::string& name = msg->name;
  if (name == "ethercat") {
    if (msg->level == 2) {
      log(kWarn, "Enter damping : ethercat error");
      const bool running = is_calibrating_;
      if (running) is_calibration_done_ = true;
      diag("calibration", -1, 2, "Ethercat error enter damping");
      // Offsets this run has already stored stay stored.
      if (!(running && offsets_recorded_)) is_offset_saved_ = false;
      is_reset_done_ = false;
      is_damping_ = true;
      is_ethercat_ok_ = false;
    } else {
      is_ethercat_ok_ = true;
    }
  } else if (name == "emergency_stop" && (msg->level == 2 || msg->level == 0)) {
    // The back-ends damp every motor on an outside stop; a run ends as its
    // L1 + X abort ends it, and none starts while the stop is held.
    outside_stop_held_ = msg->level == 2;
    if (msg->level == 2) stopForEmergency("Enter damping : emergency stop", "emergency stop abort calibrate");
  } else if (name == "imu") {
    is_imu_ok_ = msg->level == 0;
  } else if (name == "encoder_type") {
    encoder_type_ = msg->code;
    if (msg->code == 0) {
      is_offset_saved_ = true;
      is_reset_done_ = true;
      diag("calibration", 0, 0, "OK");
    } else if (msg->code == 1) {
      is_offset_saved_ = false;
    }
  } else if (name == "calibrating_waiting" && rules_.waits_for_bridge) {
    // Ready when the bridge is idle, or waiting for the calibration programs
    // ("start calibrating"); busy while it reads or stores motor data.
    is_calibrating_waiting_ok_ = msg->level == 0 || msg->message == "start calibrating";
  }
}

bool CalibrationController::rateLimited(double& stamp) {
  const double now = hooks_.wall ? hooks_.wall() : quor::Time::now().toSec();
  if (now - stamp > 1.0 || now - stamp < 0.0) {
    stamp = now;
    return true;
  }
  return false;
}

bool CalibrationController::pressed(const Joy& msg, const std::string& name) {
  auto it = joystick_button_map_.find(name);
  if (it == joystick_button_map_.end()) {
    if (!rules_.adds_unknown_buttons) return false;
    it = joystick_button_map_.emplace(name, 0).first;
  }
  const int index = it->second;
  return index >= 0 && static_cast<size_t>(index) < msg.buttons.size() && msg.buttons[static_cast<size_t>(index)] == 1;
}

void CalibrationController::sendDampingCommand() {
  for (int j = 0; j < joint_num_; ++j) setJoint(j, 0.0, 0.0, 0.0, kDampingKd, 0.0);
}

void CalibrationController::stopForEmergency(const char* line, const char* abort_text) {
  log(kWarn, "%s", line);
  if (is_calibrating_) {
    log(kError, "%s!", abort_text);
    if (!offsets_recorded_) is_offset_saved_ = false;
    is_calibration_done_ = true;
    is_reset_done_ = false;
    diag("calibration", -1, 2, abort_text);
  }
  sendDampingCommand();
  is_damping_ = true;
}

void CalibrationController::onJoystick(const std::shared_ptr<const Joy>& ptr) {
  const Joy& msg = *ptr;
  for (const auto& name : rules_.required_buttons) {
    if (!joystick_button_map_.count(name)) {
      log(kError, "No found joystick button map!!!");
      return;
    }
  }
  // Rule 2: damping, and abort of a running calibration.
  if (pressed(msg, "L1") && pressed(msg, "X")) {
    stopForEmergency("Enter damping : L1 + X", "L1 + X abort calibrate");
    return;
  }
  // Rule 3: leave damping.
  if (is_reset_done_) {
    if (pressed(msg, "L1") && pressed(msg, "A")) {
      log(kWarn, "Exit damping: L1 + A");
      is_damping_ = false;
      return;
    }
    if (pressed(msg, "L1") && pressed(msg, "B")) {
      log(kWarn, "Exit damping: L1 + B");
      is_damping_ = false;
      return;
    }
  }
  // Rule 4: start a calibration.
  if (pressed(msg, rules_.start_first) && pressed(msg, rules_.start_second)) {
    log(kWarn, "%s, running: %d, damping: %d, ethercat: %d, imu: %d", rules_.start_label.c_str(),
        static_cast<int>(is_calibrating_), static_cast<int>(is_damping_), static_cast<int>(is_ethercat_ok_),
        static_cast<int>(is_imu_ok_));
    if (outside_stop_held_) {
      if (rateLimited(damping_stamp_)) log(kError, "Emergency stop held: no calibration starts");
      return;
    }
    if (!is_calibrating_ && is_damping_ && is_ethercat_ok_ && is_imu_ok_) {
      if (rules_.waits_for_bridge && !is_calibrating_waiting_ok_) return;
      is_reset_done_ = false;
      is_calibrating_ = true;
      is_calibration_done_ = false;
      is_offset_saved_ = false;
      offsets_recorded_ = false;
      auto body = [this] { calibrationThread(); };
      if (hooks_.start_thread) hooks_.start_thread(body);
      else std::thread(body).detach();
      return;
    }
    if (!is_ethercat_ok_ && rateLimited(ethercat_stamp_)) log(kError, "Ethercat is no ready");
    if (!is_imu_ok_ && rateLimited(imu_stamp_)) log(kError, "IMU is no ready");
    if (!is_damping_ && rateLimited(damping_stamp_)) log(kError, "No in damping");
    return;
  }
  // Rule 5: working mode.
  if (!is_ethercat_ok_ || !is_imu_ok_) return;
  const char* kFlags = ", calibration running: %d, is_damping: %d, is_ethercat_ok: %d, is_imu_ok: %d";
  auto modeLine = [&](const char* head) {
    const std::string format = std::string(head) + kFlags;
    char buf[256];
    std::snprintf(buf, sizeof buf, format.c_str(), static_cast<int>(is_calibrating_), static_cast<int>(is_damping_),
                  static_cast<int>(is_ethercat_ok_), static_cast<int>(is_imu_ok_));
    log(kWarn, "%s", buf);
  };
  auto flagRule = [&](const char* message) {
    if (!is_reset_done_) return;
    is_reset_done_ = false;
    is_offset_saved_ = false;
    if (encoder_type_ == 0) {
      is_reset_done_ = true;
      is_offset_saved_ = true;
    } else {
      diag("calibration", -1, 2, message);
    }
  };
  if (rules_.working_mode) {
    if (working_mode_ == 0 && pressed(msg, "R1") && pressed(msg, "L")) {
      modeLine("setLowLevelMode: R1 + L");
      if (!is_calibrating_ && is_damping_) {
        setWorkingModeDeveloper(true);
        flagRule("set working developer");
      }
    } else if (working_mode_ != 0 && pressed(msg, "R1") && pressed(msg, "R")) {
      modeLine("setRLMode: R1 + R");
      if (!is_calibrating_ && is_damping_) {
        setWorkingModeDeveloper(false);
        flagRule("set working controller");
      }
    }
    return;
  }
  const char* message = nullptr;
  if (pressed(msg, "R1") && pressed(msg, "R")) {
    modeLine("setRLMode: R1 + R");
    message = "set working controller";
  } else if (pressed(msg, "R1") && pressed(msg, "L")) {
    modeLine("setLowLevelMode: R1 + L");
    message = "set working developer";
  }
  if (message && !is_calibrating_ && is_damping_) flagRule(message);
}

void CalibrationController::setWorkingModeDeveloper(bool developer) {
  static const char* const kNodes[] = {"robot-ctrl", "vantor", "controllerhost"};
  const char* first = developer ? "disable" : "enable";
  const char* second = developer ? "stop" : "start";
  for (const char* node : kNodes) {
    for (const char* cmd : {first, second}) {
      const std::vector<std::string> argv{"quornode", cmd, node};
      if (hooks_.run) hooks_.run(argv);
      else runCommand(argv);
    }
  }
  working_mode_ = developer ? 1 : 0;
  diag("working_mode", 0, 0, developer ? "developer_mode" : "controller_mode");
  const int mode = working_mode_;
  std::string error;
  if (!updateYamlFile(
          working_mode_file, [&](YAML::Node& root) { root["working_mode"] = mode; }, Missing::Create, &error))
    log(kError, "Working mode not written: %s", error.c_str());
}

// ---- calibration thread -------------------------------------------------------------

void CalibrationController::calibrationThread() {
  diag("calibration", 1, 1, "Robot calibrating");
  if (hooks_.sleep) hooks_.sleep(0.05);
  else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool moving = initCalibrateJoints();
  if (moving) {
    log(kInfo, "[Calibrate Joints] Starting...");
    std::unique_ptr<quor::Rate> rate;
    if (!hooks_.cycle) rate = std::make_unique<quor::Rate>(1000.0);
    const quor::Duration dt(0, 1000000);
    while (!is_calibration_done_) {
      calibrateJoints(dt);
      if (hooks_.cycle) hooks_.cycle();
      else rate->sleep();
    }
  } else {
    is_calibration_done_ = true;
  }
  is_calibrating_ = false;
  if (offsets_recorded_) {
    is_offset_saved_ = true;
    log(kInfo, "[Calibrate Joints] Joints Offset Data Saved !!!!");
    if (hooks_.publish_array) {
      hooks_.publish_array("RobotJointOffset", calibrate_joint_offset_);
      hooks_.publish_array("RobotJointLimit", joint_limit_);
    } else {
      quor::std_msgs::Float64Array offsets, limits;
      offsets.header.stamp = limits.header.stamp = quor::Time::now();
      offsets.data = calibrate_joint_offset_;
      limits.data = joint_limit_;
      if (joint_offset_pub_) joint_offset_pub_->publish(offsets);
      if (joint_limit_pub_) joint_limit_pub_->publish(limits);
    }
    sendDampingCommand();
    diag("calibration", 0, 0, "OK");
    is_damping_ = false;
  } else {
    log(kError, "[Calibrate Joints] Joints Offset Data Saved failed !!!!");
    // The joints were driven: leave them in damping, whatever ended the run.
    if (moving) sendDampingCommand();
    diag("calibration", -1, 2, "Joints offset save failed!");
  }
  log(kInfo, "[Calibrate Joints] Finished");
}

// ---- parameters ---------------------------------------------------------------------

void CalibrationController::loadCalibrationParameters() {
  std::string procedure_file = calibrate_param_file_;
  if (rules_.solefoot || isFamilyType(robot_type_)) {
    const quor::Param data(ctrl_kest_file);
    const YAML::Node root = data.getParamRoot();
    if (root && root.IsMap()) {
      if (root["SF_KEST1"]) {
        const quor::Param sf(root["SF_KEST1"]);
        sf.get("joint_offset", sf_joint_offset_);
        sf.get("joint_offset_compensation", sf_joint_offset_compensation_);
        if (rules_.solefoot) sf.get("joint_limit", joint_limit_);
      }
      if (!rules_.solefoot && root[robot_type_]) quor::Param(root[robot_type_]).get("joint_limit", joint_limit_);
    }
  } else {
    procedure_file = default_calibrate_param_file_;
    joint_offset_ = robotkit::ImptData::getJointOffset();
    if (joint_offset_.size() != robot_joint_names_.size()) {
      log(kError, "No joint offset value!");
      joint_offset_.resize(robot_joint_names_.size(), 0.0);
    }
    joint_limit_ = robotkit::ImptData::getJointLimit();
    if (joint_limit_.size() != pointFootTable().stop.size()) {
      log(kError, "No joint limit value, set to default!");
      joint_limit_ = pointFootTable().stop;
      robotkit::ImptData::setJointLimit(joint_limit_);
    }
  }
  log(kInfo, "Joint Offset: %s", listText(joint_offset_).c_str());
  log(kInfo, "Joint limit: %s\n", listText(joint_limit_).c_str());

  const quor::Param file(procedure_file);
  file.get("procedure_num", calibration_procedure_num_);
  const int n = calibration_procedure_num_ > 0 ? calibration_procedure_num_ : 0;
  const size_t un = static_cast<size_t>(n);
  calibrate_joint_name_.resize(un);
  calibrate_direction_.resize(un);
  reset_joint_name_.resize(un);
  reset_delta_q_.resize(un);
  keep_joint_name_.resize(un);
  reset_time_.resize(un, 0.0);
  joint_kp_.resize(un);
  joint_kd_.resize(un);
  joint_vel_.resize(un);
  log(kInfo, "calibration_procedure_num: %d", calibration_procedure_num_);
  const YAML::Node root = file.getParamRoot();
  for (int i = 0; i < n; ++i) {
    const std::string key = "procedure_" + std::to_string(i);
    log(kInfo, "In %s", key.c_str());
    const size_t k = static_cast<size_t>(i);
    YAML::Node step;
    try {
      if (root && root.IsMap() && root[key] && root[key].IsMap()) step = root[key];
    } catch (const std::exception&) {
    }
    if (step) {
      const quor::Param p(step);
      p.get("calibrate_joint_name", calibrate_joint_name_[k]);
      p.get("calibrate_direction", calibrate_direction_[k]);
      p.get("reset_joint_name", reset_joint_name_[k]);
      p.get("reset_delta_q", reset_delta_q_[k]);
      p.get("keep_joint_name", keep_joint_name_[k]);
      p.get("reset_time", reset_time_[k]);
      p.get("joint_kp", joint_kp_[k]);
      p.get("joint_kd", joint_kd_[k]);
      p.get("joint_vel", joint_vel_[k]);
    }
    log(kInfo, "Calibrate joint kp: %s", listText(joint_kp_[k]).c_str());
    log(kInfo, "Calibrate joint kd: %s", listText(joint_kd_[k]).c_str());
    log(kInfo, "Calibrate joint vel: %s", listText(joint_vel_[k]).c_str());
    log(kInfo, "Calibrate joint name: %s", listText(calibrate_joint_name_[k]).c_str());
    log(kInfo, "Calibrate direction: %s", listText(calibrate_direction_[k]).c_str());
    log(kInfo, "Reset Time: %f", reset_time_[k]);
    log(kInfo, "Reset joint name: %s", listText(reset_joint_name_[k]).c_str());
    log(kInfo, "Reset reset_delta_q: %s", listText(reset_delta_q_[k]).c_str());
    log(kInfo, "Keep joint name:  %s\n", listText(keep_joint_name_[k]).c_str());
  }
}

// The procedure indexes its lists by joint and by name position; a file that
// does not fit the robot, or joint limits that do not, fail the run before
// any joint moves.
bool CalibrationController::validateProcedure() {
  const int n = calibration_procedure_num_;
  const size_t joints = static_cast<size_t>(joint_num_);
  auto bad = [&](const char* format, int step, const std::string& what) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, step, what.c_str());
    log(kError, "Calibration procedure rejected (%s): %s", calibrate_param_file_.c_str(), buf);
    return false;
  };
  if (n < 2) return bad("%d steps, at least 2 are needed%s", n, "");
  if (joint_limit_.size() != joints || !allFinite(joint_limit_))
    return bad("%d joint limits in the data file, %s finite ones needed", static_cast<int>(joint_limit_.size()),
               std::to_string(joints));
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (joint_kp_[k].size() != joints || joint_kd_[k].size() != joints || joint_vel_[k].size() != joints)
      return bad("procedure_%d: joint_kp, joint_kd and joint_vel need %s entries", i, std::to_string(joints));
    if (calibrate_direction_[k].size() != calibrate_joint_name_[k].size())
      return bad("procedure_%d: calibrate_direction needs one entry per calibrate joint%s", i, "");
    if (!allFinite(joint_kp_[k]) || !allFinite(joint_kd_[k]) || !allFinite(joint_vel_[k]) ||
        !std::isfinite(reset_time_[k]))
      return bad("procedure_%d: non-finite number%s", i, "");
    for (size_t j = 0; j < joints; ++j)
      if (joint_kp_[k][j] < 0.0 || joint_kd_[k][j] < 0.0) return bad("procedure_%d: negative gain of %s", i, robot_joint_names_[j]);
    for (const auto* list : {&calibrate_joint_name_[k], &keep_joint_name_[k], &reset_joint_name_[k]})
      for (const auto& name : *list)
        if (jointIndex(name) < 0) return bad("procedure_%d: the robot has no joint %s", i, name);
  }
  return true;
}

// ---- procedure ----------------------------------------------------------------------

bool CalibrationController::initCalibrateJoints() {
  const auto start = state();
  // Every record of a run starts clean: offsets, wrap flags and the section
  // lists are this run's own or read from the file now, never an earlier run's.
  sf_joint_offset_.clear();
  sf_joint_offset_compensation_.clear();
  pf_joint_offset_.clear();
  pf_joint_offset_compensation_.clear();
  wf_joint_offset_.clear();
  wf_joint_offset_compensation_.clear();
  calibrate_joint_offset_.clear();
  joint_stop_position_.clear();
  joint_offset_compensation_.clear();
  run_failed_ = false;
  {
    std::lock_guard<std::mutex> lock(bad_state_mutex_);
    bad_state_.clear();
  }
  loadCalibrationParameters();
  ctrl_mode_ = 0;
  quor::Param(robot_param_file_).get("ctrl_mode", ctrl_mode_);
  if (!validateProcedure()) return false;
  step_start_time_ = hooks_.monotonic ? hooks_.monotonic() : quor::Time::monotonic().toSec();
  const size_t n = static_cast<size_t>(joint_num_);
  hold_q_.assign(n, 0.0);
  reset_target_q_.assign(n, 0.0);
  group_end_q_.assign(n, 0.0);
  resizeKeep(calibrate_joint_offset_, n);
  resizeKeep(joint_stop_position_, n);
  resizeKeep(joint_offset_compensation_, n);
  resizeKeep(sf_joint_offset_, 8);
  resizeKeep(sf_joint_offset_compensation_, 8);
  resizeKeep(pf_joint_offset_, 6);
  resizeKeep(pf_joint_offset_compensation_, 6);
  resizeKeep(wf_joint_offset_, 8);
  resizeKeep(wf_joint_offset_compensation_, 8);
  calibration_step_ = 0;
  is_reset_done_ = false;
  is_offset_saved_ = false;
  offsets_recorded_ = false;
  const TypeTable& t = rules_.solefoot ? soleFootTable() : tableForType(robot_type_);
  joint_direction_ = t.direction;
  joint_upper_stop_ = t.upper;
  joint_lower_stop_ = t.lower;
  joint_stop_range_.assign(n, 0.0);
  for (size_t j = 0; j < n; ++j) joint_stop_range_[j] = joint_upper_stop_[j] - joint_lower_stop_[j];
  for (size_t j = 0; j < n; ++j) hold_q_[j] = start->q[j];
  recorded_.assign(n, false);
  last_reading_ = start;
  last_reading_time_ = step_start_time_;
  beginStep(0, step_start_time_);
  return true;
}

void CalibrationController::beginStep(int step, double now) {
  const size_t k = static_cast<size_t>(step);
  step_start_time_ = now;
  stop_watch_.assign(static_cast<size_t>(joint_num_), StopWatch());
  ramp_q_.assign(static_cast<size_t>(joint_num_), 0.0);
  ramp_time_.assign(static_cast<size_t>(joint_num_), -1.0);
  const auto& names = calibrate_joint_name_[k];
  for (size_t u = 0; u < names.size(); ++u) {
    const int j = jointIndex(names[u]);
    if (j < 0) continue;
    const size_t uj = static_cast<size_t>(j);
    const double speed = std::fabs(joint_vel_[k][uj]);
    // Against a stop the command leads the reading by at least one cycle of
    // motion (singleJointVelocityControl).
    const double push = joint_kp_[k][uj] * speed * 0.001 + joint_kd_[k][uj] * speed;
    stop_watch_[uj].begin(calibrate_direction_[k][u] * (joint_vel_[k][uj] < 0 ? -1 : 1), push, stop_rules_);
  }
}

void CalibrationController::failRun(const std::string& why) {
  log(kError, "Calibration failed: %s; nothing is stored", why.c_str());
  run_failed_ = true;
  is_calibration_done_ = true;
}

// Joints whose offsets this program stores: the sole-foot program the ankles,
// the other program every joint its type calibrates.
std::vector<int> CalibrationController::storedJoints() const {
  std::vector<int> joints;
  if (rules_.solefoot) return {3, 7};
  const TypeTable& t = tableForType(robot_type_);
  for (int j = 0; j < joint_num_ && j < t.joints(); ++j)
    if (t.direction[static_cast<size_t>(j)] != 0) joints.push_back(j);
  return joints;
}

void CalibrationController::calibrateJoints(const quor::Duration& dt) {
  if (is_calibration_done_) return;
  const int step = calibration_step_;
  const double now = hooks_.monotonic ? hooks_.monotonic() : quor::Time::monotonic().toSec();
  {
    std::lock_guard<std::mutex> lock(bad_state_mutex_);
    if (!bad_state_.empty()) {
      const std::string what = bad_state_;
      bad_state_.clear();
      failRun("step " + std::to_string(step) + " received " + what);
      return;
    }
  }
  if (state() == last_reading_ && now - last_reading_time_ > state_timeout_) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "step %d: no joint state for %.2f s", step, now - last_reading_time_);
    failRun(buf);
    return;
  }
  if (!calibrateGroupJoint(step, dt)) return;
  if (is_calibration_done_) return;  // the step failed
  const auto s = state();
  for (int j = 0; j < joint_num_; ++j) hold_q_[static_cast<size_t>(j)] = s->q[static_cast<size_t>(j)];
  const int n = calibration_procedure_num_;
  if (step == n - 2) {
    // A run stores offsets only when every joint it stores was read at its
    // stop in this run.
    for (int j : storedJoints()) {
      if (!recorded_[static_cast<size_t>(j)]) {
        failRun("joint " + robot_joint_names_[static_cast<size_t>(j)] + " was not calibrated in steps 0 to " +
                std::to_string(step) + " of this run");
        return;
      }
    }
    recordJointOffset();
  }
  if (step == n - 1) is_calibration_done_ = true;
  else {
    calibration_step_ = step + 1;
    // The next window starts now: a step that ended late never shortens the
    // next one, so its joints still have their whole window to reach their
    // stops and a reset never jumps.
    beginStep(step + 1, now);
  }
  log(kInfo, "----------- Calibration [%d] Finished---------", static_cast<int>(calibration_step_));
}

bool CalibrationController::calibrateGroupJoint(int step, const quor::Duration& dt) {
  const size_t k = static_cast<size_t>(step);
  const double rt = reset_time_[k];
  const double now = hooks_.monotonic ? hooks_.monotonic() : quor::Time::monotonic().toSec();
  const double elapsed = now - step_start_time_;
  const auto& names = calibrate_joint_name_[k];
  if (stop_watch_.size() != static_cast<size_t>(joint_num_)) stop_watch_.assign(static_cast<size_t>(joint_num_), StopWatch());

  // Phase 1: calibrate. Each new joint state feeds the stop watches; a
  // joint counts only while its watch sees it resting at its stop.
  const auto s = state();
  const bool fresh = s != last_reading_;
  if (fresh) {
    last_reading_ = s;
    last_reading_time_ = now;
  }
  size_t c = 0;
  for (size_t u = 0; u < names.size(); ++u) {
    const int j = jointIndex(names[u]);
    if (j < 0) {
      log(kInfo, "Robot doesn't has this joint, calibration failed!\n");
      continue;
    }
    const size_t uj = static_cast<size_t>(j);
    singleJointVelocityControl(dt, j, calibrate_direction_[k][u] * joint_vel_[k][uj], joint_kp_[k][uj],
                               joint_kd_[k][uj]);
    StopWatch& watch = stop_watch_[uj];
    if (fresh) watch.sample(elapsed, s->q[uj], s->v[uj], uj < s->tau.size() ? s->tau[uj] : 0.0);
    if (!(watch.atStop() && elapsed > rt)) continue;
    const double p = watch.position();
    const WrapResult w = wrapStop(p, joint_direction_[uj], joint_stop_range_[uj]);
    calibrate_joint_offset_[uj] = w.offset;
    joint_stop_position_[uj] = p;
    if (w.wrapped) joint_offset_compensation_[uj] = 1;
    recorded_[uj] = true;
    ++c;
    if (c == names.size())
      for (int i = 0; i < joint_num_; ++i) group_end_q_[static_cast<size_t>(i)] = s->q[static_cast<size_t>(i)];
  }
  // A group not at its stops well after its window fails the run: readings
  // taken later could be anywhere.
  if (!names.empty() && c < names.size() && elapsed > rt + std::max(1.0, 0.5 * rt)) {
    for (size_t u = 0; u < names.size(); ++u) {
      const int j = jointIndex(names[u]);
      if (j < 0 || stop_watch_[static_cast<size_t>(j)].atStop()) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %.2f s after its window began: ", elapsed);
      failRun("step " + std::to_string(step) + ", joint " + names[u] + " not at its stop" + buf +
              stop_watch_[static_cast<size_t>(j)].missing());
      break;
    }
    return false;
  }

  // Phase 2: keep.
  for (const auto& name : keep_joint_name_[k]) {
    const int j = jointIndex(name);
    if (j < 0) {
      log(kWarn, "Robot doesn't has this joint, keep joint failed!\n");
      continue;
    }
    const size_t uj = static_cast<size_t>(j);
    setJoint(j, hold_q_[uj], 0.0, joint_kp_[k][uj], joint_kd_[k][uj], 0.0);
  }

  // Phase 3: reset. The target moves once from the start of the window to
  // its end and then holds its end value: it never jumps back.
  for (const auto& name : reset_joint_name_[k]) {
    double f = 1.0;
    if (rt > 0.0 && elapsed <= rt) f = elapsed / rt;
    if (elapsed > rt && is_offset_saved_) is_reset_done_ = true;
    const int j = jointIndex(name);
    if (j < 0) {
      log(kWarn, "Robot doesn't has this joint, reset joint failed!\n");
      continue;
    }
    for (size_t i = 0; i < static_cast<size_t>(joint_num_); ++i) {
      if (ctrl_mode_ == 0) {
        reset_target_q_[i] = group_end_q_[i] * (1.0 - f);
      } else if (ctrl_mode_ == 1) {
        const double s = joint_stop_position_[i];
        reset_target_q_[i] = s * (1.0 - f) + (s - joint_limit_[i]) * f;
      }
    }
    const size_t uj = static_cast<size_t>(j);
    setJoint(j, reset_target_q_[uj], 0.0, joint_kp_[k][uj], joint_kd_[k][uj], 0.0);
  }

  if (names.empty()) return elapsed > rt;
  return c == names.size();
}

// The target moves along the joint's own ramp at the commanded velocity: it
// advances from the last target by the time since it was set, so a late
// cycle or a reading that lags the motor (the state comes back through the
// back-end a few cycles late) does not slow the joint. It leads the reading
// by at most kMaxLead of travel, so against a stop (or while the joint is
// held) the push stays bounded and the ramp never runs away.
void CalibrationController::singleJointVelocityControl(const quor::Duration& dt, int joint, double velocity,
                                                       double kp, double kd) {
  constexpr double kMaxLead = 0.1;  // s of travel at the commanded velocity
  constexpr double kMaxGap = 0.05;  // s: a longer pause advances the ramp no further
  const auto s = state();
  const size_t j = static_cast<size_t>(joint);
  const double p = s->q[j];
  const double step = dt.toSec();
  if (ramp_q_.size() != static_cast<size_t>(joint_num_)) {
    ramp_q_.assign(static_cast<size_t>(joint_num_), 0.0);
    ramp_time_.assign(static_cast<size_t>(joint_num_), -1.0);
  }
  const double now = hooks_.monotonic ? hooks_.monotonic() : quor::Time::monotonic().toSec();
  double q;
  if (ramp_time_[j] < 0.0) {
    q = p + step * velocity;
  } else {
    const double gap = std::min(kMaxGap, std::max(step, now - ramp_time_[j]));
    q = ramp_q_[j] + gap * velocity;
  }
  const double lead = std::max(std::fabs(velocity) * kMaxLead, std::fabs(velocity) * step);
  q = std::max(p - lead, std::min(p + lead, q));
  ramp_q_[j] = q;
  ramp_time_[j] = now;
  setJoint(joint, q, velocity, kp, kd, 0.0);
}

void CalibrationController::singleJointCtrl(const int& joint, const double& q, const double& v, const double& kp,
                                            const double& kd, const double& tau) {
  if (joint < 0 || joint >= joint_num_) return;
  setJoint(joint, q, v, kp, kd, tau);
}

double CalibrationController::getSingleJointPosition(int joint) {
  const auto s = state();
  return joint >= 0 && static_cast<size_t>(joint) < s->q.size() ? s->q[static_cast<size_t>(joint)] : 0.0;
}

double CalibrationController::getSingleJointVelocity(int joint) {
  const auto s = state();
  return joint >= 0 && static_cast<size_t>(joint) < s->v.size() ? s->v[static_cast<size_t>(joint)] : 0.0;
}

// ---- recording ----------------------------------------------------------------------

bool CalibrationController::storeSections(
    const std::vector<std::pair<std::string, std::pair<std::vector<double>, std::vector<int>>>>& sections) {
  std::string error;
  const bool ok = updateYamlFile(
      ctrl_kest_file,
      [&](YAML::Node& root) {
        for (const auto& s : sections) {
          root[s.first]["joint_offset"] = sequence(s.second.first);
          root[s.first]["joint_offset_compensation"] = sequence(s.second.second);
        }
      },
      Missing::Fail, &error);
  if (!ok) log(kError, "Joint offsets not stored: %s", error.c_str());
  return ok;
}

void CalibrationController::recordJointOffset() {
  log(kInfo, "Calibrated Joint Offset: ");
  for (double v : calibrate_joint_offset_) {
    log(kInfo, "%f", v);
    if (!rules_.solefoot) std::cerr << "calibrate_joint_offset_ = " << v << std::endl;
  }
  const auto& d = offsetDiff();
  auto& cal = calibrate_joint_offset_;
  auto& comp = joint_offset_compensation_;
  bool ok = false;
  if (rules_.solefoot) {
    for (size_t s : {3u, 7u}) {
      sf_joint_offset_[s] = cal[s];
      sf_joint_offset_compensation_[s] = comp[s];
    }
    ok = storeSections({{"SF_KEST1", {sf_joint_offset_, sf_joint_offset_compensation_}}});
  } else if (robot_type_ == "WF_KEST1") {
    cal[3] = cal[7] = 0.0;
    comp[3] = comp[7] = 0;
    for (int p = 0; p < 6; ++p) {
      const size_t s = static_cast<size_t>(slotOfPointFoot(p));
      const size_t up = static_cast<size_t>(p);
      pf_joint_offset_[up] = cal[s] - d[s];
      pf_joint_offset_compensation_[up] = comp[s];
      sf_joint_offset_[s] = cal[s];
      sf_joint_offset_compensation_[s] = comp[s];
    }
    wf_joint_offset_ = cal;
    wf_joint_offset_compensation_ = comp;
    ok = storeSections({{"PF_KEST1", {pf_joint_offset_, pf_joint_offset_compensation_}},
                        {"WF_KEST1", {cal, comp}},
                        {"SF_KEST1", {sf_joint_offset_, sf_joint_offset_compensation_}}});
  } else if (robot_type_ == "SF_KEST1") {
    for (int p = 0; p < 6; ++p) {
      const size_t s = static_cast<size_t>(slotOfPointFoot(p));
      const size_t up = static_cast<size_t>(p);
      pf_joint_offset_[up] = cal[s] - d[s];
      pf_joint_offset_compensation_[up] = comp[s];
      wf_joint_offset_[s] = cal[s];
      wf_joint_offset_compensation_[s] = comp[s];
    }
    ok = storeSections({{"SF_KEST1", {cal, comp}},
                        {"PF_KEST1", {pf_joint_offset_, pf_joint_offset_compensation_}},
                        {"WF_KEST1", {wf_joint_offset_, wf_joint_offset_compensation_}}});
  } else if (robot_type_ == "PF_KEST1") {
    for (int p = 0; p < 6; ++p) {
      const size_t s = static_cast<size_t>(slotOfPointFoot(p));
      const size_t up = static_cast<size_t>(p);
      sf_joint_offset_[s] = wf_joint_offset_[s] = cal[up] + d[s];
      sf_joint_offset_compensation_[s] = wf_joint_offset_compensation_[s] = comp[up];
    }
    ok = storeSections({{"PF_KEST1", {cal, comp}},
                        {"SF_KEST1", {sf_joint_offset_, sf_joint_offset_compensation_}},
                        {"WF_KEST1", {wf_joint_offset_, wf_joint_offset_compensation_}}});
  } else {
    std::string error;
    const std::vector<int> flags = comp;
    if (!updateYamlFile(
            joint_offset_compensation_path,
            [&](YAML::Node& root) { root["joint_offset_compensation"] = sequence(flags); }, Missing::Create, &error))
      log(kError, "Joint offset compensation not stored: %s", error.c_str());
    ok = robotkit::ImptData::setJointOffset(cal);
  }
  if (ok) {
    offsets_recorded_ = true;
    is_offset_saved_ = true;
  }
}

}  // namespace calibration
