#pragma once
// Joint calibration: gamepad commands, the calibration thread, the procedure
// that drives each joint against its mechanical stop, and the recording of
// the offsets. One class serves both programs; `Rules` holds what differs
// between the point/wheel-foot program and the sole-foot program.
//
// A run records a joint only from readings at its stop (stop_watch.h) taken
// in that run; anything else fails the run with an ERROR naming the step and
// the joint, stores nothing and sends damping. Procedure files
// (<type>_calibrate.yaml, sole_KEST1_calibrate.yaml, calibrate.yaml) and
// <type>_Param.yaml lie in <etc>/controller/param (config/etc/controller/param
// in the checkout); a procedure that does not fit the robot fails the run
// before any joint moves. The robot data files are rewritten through
// yaml_store.h. `quornode` runs without a shell.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <sensor_msgs/Joy.h>

#include "quor/os/quor.h"
#include "quor/realtime_tools/realtime_buffer.h"
#include "calibration/robot_tables.h"
#include "calibration/stop_watch.h"

namespace calibration {

using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;
using quor::diagnostic_msgs::DiagnosticValue;
using quor::sensor_msgs::Joy;

// What differs between the two programs.
struct Rules {
  bool solefoot = false;  // sole-foot program: sole-foot tables whatever the type
  std::vector<std::string> required_buttons;
  std::string start_first, start_second;  // start combination
  std::string start_label;                // head of the start combination's WARN line
  bool working_mode = true;               // R1 + L / R1 + R switch the launcher's nodes
  bool waits_for_bridge = true;           // a run needs "calibrating_waiting" ready
  bool adds_unknown_buttons = false;      // an unmapped name reads button 0

  static Rules pointWheelFoot();
  static Rules soleFoot();
};

// Outside effects, replaceable so tests run the procedure against a plant
// with their own clock. Empty members take the process defaults (middleware
// publishers, robotkit diagnostics, quor::mtrace, the monotonic and wall
// clocks, a detached thread, posix_spawn).
struct Hooks {
  std::function<double()> monotonic;  // seconds
  std::function<double()> wall;       // seconds
  std::function<void(const JointCmd&)> publish_cmd;
  std::function<void(const std::string& topic, const std::vector<double>&)> publish_array;
  std::function<void(const std::string& name, int code, int level, const std::string& message)> diag;
  std::function<void(int level, const std::string& line)> log;
  std::function<void(const std::vector<std::string>& argv)> run;
  std::function<void(std::function<void()>)> start_thread;
  std::function<void(double seconds)> sleep;  // the pause before a run
  std::function<void()> cycle;                // waits for the next 1 kHz cycle
};

enum LogLevel { kInfo = 2, kWarn = 4, kError = 8 };

class CalibrationController {
 public:
  CalibrationController(const Rules& rules, Hooks hooks = {});
  ~CalibrationController();
  CalibrationController(const CalibrationController&) = delete;
  CalibrationController& operator=(const CalibrationController&) = delete;

  // Publishers and subscriptions; needs a running node.
  void connect();

  void onJointState(const std::shared_ptr<const JointState>& msg);
  void onDiagnostic(const std::shared_ptr<const DiagnosticValue>& msg);
  void onJoystick(const std::shared_ptr<const Joy>& msg);

  void setWorkingModeDeveloper(bool developer);
  void sendDampingCommand();
  // L1 + X or an outside emergency stop: damping, and a running calibration
  // ends (logged `line`; the abort's diagnostic says `abort_text`).
  void stopForEmergency(const char* line, const char* abort_text);
  // Body of the calibration thread.
  void calibrationThread();

  // Procedure.
  bool initCalibrateJoints();  // false: the run cannot start (bad procedure file)
  void calibrateJoints(const quor::Duration& dt);
  bool calibrateGroupJoint(int step, const quor::Duration& dt);
  void singleJointVelocityControl(const quor::Duration& dt, int joint, double velocity, double kp, double kd);
  void singleJointCtrl(const int& joint, const double& q, const double& v, const double& kp, const double& kd,
                       const double& tau);
  double getSingleJointPosition(int joint);
  double getSingleJointVelocity(int joint);
  void loadCalibrationParameters();
  void recordJointOffset();

  const Rules& rules() const { return rules_; }
  JointCmd command();  // copy of the joint command

  // Files (robot data folder and etc folder at construction).
  std::string ctrl_kest_file, working_mode_file, joint_offset_compensation_path;

  // Robot.
  std::string robot_type_;
  std::vector<std::string> robot_joint_names_;
  int joint_num_ = 6;
  std::string calibrate_param_file_, default_calibrate_param_file_, robot_param_file_, joystick_map_file_;
  std::map<std::string, int> joystick_button_map_;

  // Calibration data.
  std::vector<double> joint_offset_, joint_limit_, calibrate_joint_offset_;
  std::vector<double> pf_joint_offset_, wf_joint_offset_, sf_joint_offset_;
  std::vector<int> joint_offset_compensation_, pf_joint_offset_compensation_, wf_joint_offset_compensation_,
      sf_joint_offset_compensation_;

  // Procedure parameters, per step.
  int calibration_procedure_num_ = 0;
  std::vector<double> reset_time_;
  std::vector<std::vector<double>> joint_kp_, joint_kd_, joint_vel_, reset_delta_q_;
  std::vector<std::vector<int>> calibrate_direction_;
  std::vector<std::vector<std::string>> calibrate_joint_name_, keep_joint_name_, reset_joint_name_;

  // Procedure state.
  std::atomic<int> calibration_step_{0};
  double step_start_time_ = 0.0;
  int ctrl_mode_ = 0;  // "ctrl_mode" of the robot parameter file, read once per run
  std::vector<double> joint_stop_position_, hold_q_, group_end_q_, reset_target_q_;
  std::vector<int> joint_direction_;
  std::vector<double> joint_upper_stop_, joint_lower_stop_, joint_stop_range_;

  // Flags shared by the gamepad, diagnostics and calibration threads.
  std::atomic<bool> is_calibrating_{false}, is_calibration_done_{false}, is_reset_done_{false},
      is_damping_{true}, is_ethercat_ok_{false}, is_imu_ok_{false}, is_calibrating_waiting_ok_{false},
      is_offset_saved_{false};
  std::atomic<bool> offsets_recorded_{false};  // this run stored its offsets
  // An outside "emergency_stop" at level 2 until a level 0: no run starts.
  std::atomic<bool> outside_stop_held_{false};
  // This run failed (a joint not at its stop, a bad or missing joint state);
  // nothing is stored and the joints get the damping command.
  std::atomic<bool> run_failed_{false};
  // Per run: joints whose stop reading was taken in this run.
  std::vector<bool> recorded_;
  // Per joint, the running step's commanded ramp: the last target and when
  // it was set (s on the monotonic clock; < 0: starts from the reading).
  std::vector<double> ramp_q_, ramp_time_;
  StopRules stop_rules_;
  double state_timeout_ = 1.0;  // s without a new joint state fails the run
  std::atomic<int> working_mode_{0};
  std::atomic<int> encoder_type_{1};

 private:
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void diag(const std::string& name, int code, int level, const std::string& message);
  void publishCmdLocked();
  void setJoint(int j, double q, double v, double kp, double kd, double tau);
  std::shared_ptr<const JointState> state();
  bool validateProcedure();
  void beginStep(int step, double now);
  void failRun(const std::string& why);
  std::vector<int> storedJoints() const;
  bool pressed(const Joy& msg, const std::string& name);
  bool rateLimited(double& stamp);
  bool storeSections(const std::vector<std::pair<std::string, std::pair<std::vector<double>, std::vector<int>>>>& s);
  int jointIndex(const std::string& name) const;
  void constructFamily(const TypeTable& own);
  void constructOther(const std::string& model);

  Rules rules_;
  Hooks hooks_;
  std::mutex cmd_mutex_;
  JointCmd robot_cmd_;
  quor::realtime_tools::RealtimeBuffer<JointState> joint_state_buffer_;
  double ethercat_stamp_ = -1.0, imu_stamp_ = -1.0, damping_stamp_ = -1.0, state_stamp_ = -1.0;
  std::vector<StopWatch> stop_watch_;                 // per joint, the running step's
  std::shared_ptr<const JointState> last_reading_;  // newest state the procedure has seen
  double last_reading_time_ = 0.0;
  std::mutex bad_state_mutex_;
  std::string bad_state_;  // a state rejected during a run, GUARDED_BY bad_state_mutex_
  std::unique_ptr<quor::Publisher> robot_cmd_pub_, joint_offset_pub_, joint_limit_pub_;
  std::unique_ptr<quor::Subscriber<JointState>> joint_state_sub_;
  std::unique_ptr<quor::Subscriber<Joy>> joystick_sub_;
};

// Wrap rule of a reading p at the stop of a joint driven in `direction` whose
// stops lie `range` apart: a reading the encoder wrapped by a turn is flagged
// and, when negative, moved up one turn.
struct WrapResult {
  double offset;
  bool wrapped;
};
WrapResult wrapStop(double p, int direction, double range);

// Text of a list in the log lines: every element followed by a blank and a tab.
std::string listText(const std::vector<double>& v);
std::string listText(const std::vector<int>& v);
std::string listText(const std::vector<std::string>& v);

}  // namespace calibration
