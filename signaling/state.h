#pragma once
// A connection's view of the robot, learnt only from diagnostics, and the
// rules that turn one diagnostic into that view and a mode notification.
// Pure functions: no socket, node or thread.
#include <string>

#include <diagnostic_msgs/DiagnosticValue.h>

namespace signaling {

struct ConnState {
  std::string status = "UNKNOW";
  std::string imu = "UNKNOW";
  std::string camera = "UNKNOW";
  std::string motor = "UNKNOW";
  std::string battery = "100";
  // The back-end's text while its joints hold until a calibration (robot
  // commands not followed), empty otherwise; motion requests are refused.
  std::string uncalibrated;
  // An outside "emergency_stop" at level 2 until a level 0: motion requests
  // are refused (the robot stays damped meanwhile).
  bool stop_held = false;
};

// A mode notification a diagnostic asks for; `title` empty when none.
struct DiagNotice {
  std::string title;
  std::string result;
};

// Applies one diagnostic to `state` and returns the notification to send
// (sent before the new status is made visible).
DiagNotice applyDiagnostic(ConnState& state, const quor::diagnostic_msgs::DiagnosticValue& diag);

// "fail_imu", else "fail_motor", else "success"; the camera does not count.
std::string responseResult(const ConnState& state);

// Simulation start: `value` set, not empty, and its leading decimal number is 1.
bool simulationPreset(const char* value);

// The states a new connection starts with (IS_SIM read now).
ConnState initialState();

}  // namespace signaling
