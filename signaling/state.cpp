#include "signaling/state.h"

#include <climits>
#include <cstdlib>

#include "robotkit/diagnostics.h"

namespace signaling {

namespace {
std::string errorText(const std::string& message) { return "ERROR(" + message + ")"; }
}  // namespace

DiagNotice applyDiagnostic(ConnState& s, const quor::diagnostic_msgs::DiagnosticValue& d) {
  const std::string& name = d.name;
  const std::string& frame = d.header.frame_id;
  const int code = d.code;
  const bool error = d.level == 2;
  auto mode = [&s](const char* title, const char* status) {
    s.status = status;
    return DiagNotice{title, "success"};
  };
  if (name == "ethercat") {
    // A warning does not make the motors fail, except the one that says the
    // joints are not calibrated: they do not follow the controllers. It
    // lasts until an OK (or an error) comes from the back-end.
    if (d.level == 1 && code == robotkit::kEthercatUncalibrated) s.uncalibrated = d.message;
    else if (d.level != 1) s.uncalibrated.clear();
    // An error ends the controller host (it aborts on it) and with it
    // whatever mode the controllers reported: the status waits for the next
    // report instead of showing one that no longer runs.
    if (error) {
      s.motor = errorText(d.message);
      s.status = "UNKNOW";
    } else {
      s.motor = s.uncalibrated.empty() ? "OK" : "UNCALIBRATED(" + s.uncalibrated + ")";
    }
  } else if (name == "imu") {
    s.imu = error ? errorText(d.message) : "OK";
  } else if (name == "camera") {
    s.camera = error ? errorText(d.message) : "OK";
  } else if (name == "stance_mode") {
    if (code == 0) return mode("notify_stand_mode", "STAND");
  } else if (name == "wheel_rl_stand" || name == "rl_stand" || name == "sole_rl_stand") {
    if (code == 0) return mode("notify_walk_mode", "WALK");
  } else if (name == "damping") {
    if (code == 0) return mode("notify_sitdown", "SIT");
  } else if (name == "controller") {
    if (frame == "prepare" && code == 1) return mode("notify_stand_mode", "STAND");
    if (frame == "walk" && code == 0) return mode("notify_walk_mode", "WALK");
    if (frame == "sit" && code == 1) return mode("notify_sitdown", "SIT");
    if (frame == "damping" && code == 1) s.status = "DAMPING";
    else if (frame == "rotate" && code == 0) s.status = "ROTATE";
    else if (frame == "stair" && code == 0) s.status = "STAIR";
    else if (frame == "recover" && code == 1) return mode("notify_recover", "RECOVER");
    else if (frame == "recover" && code < 0) {
      s.status = "ERROR_RECOVER";
      return DiagNotice{"notify_recover", "fail_recover"};
    } else if (frame == "fallover" && code < 0) {
      s.status = "ERROR_FALLOVER";
    }
  } else if (name == "emergency_stop") {
    if (d.level == 2) s.stop_held = true;
    else if (d.level == 0) s.stop_held = false;
  } else if (name == "battery") {
    s.battery = std::to_string(code > 100 ? 100 : code);
  }
  return DiagNotice{};
}

std::string responseResult(const ConnState& s) {
  if (s.imu != "OK") return "fail_imu";
  if (s.motor != "OK") return "fail_motor";
  return "success";
}

bool simulationPreset(const char* value) {
  if (!value || !*value) return false;
  return std::strtol(value, nullptr, 10) == 1;
}

ConnState initialState() {
  ConnState s;
  if (simulationPreset(std::getenv("IS_SIM"))) s.imu = s.camera = s.motor = "OK";
  return s;
}

}  // namespace signaling
