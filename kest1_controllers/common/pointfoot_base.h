#pragma once
// Base of the five point-foot controllers: the four topics every one of them
// owns, the operator-command hooks, the attitude tests and the steps that the
// policy controllers share (policy step, torque window, joint commands).
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <geometry_msgs/Twist.h>
#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Float64Array.h>

#include "kest1_controllers/common/model_traits.h"
#include "kest1_controllers/common/runtime_env.h"
#include "kest1_controllers/common/tick_guard.h"
#include "quor/os/publisher.h"
#include "quor/os/subscriber.h"
#include "quor/realtime_tools/realtime_buffer.h"
#include "quor/robot_common/robot_controller.h"

namespace pointfoot {

using JointCmd = quor::controller_msgs::JointCmd;
using JointState = quor::controller_msgs::JointState;
using IMUData = quor::controller_msgs::IMUData;

// Where the "controller" diagnostics go: robotkit::Diagnostics unless a sink
// was set (unit tests watch the values this way).
using DiagnosticSink = std::function<void(const std::string& name, const std::string& frame_id, int code, int level,
                                          const std::string& message)>;
void setDiagnosticSink(DiagnosticSink sink);
// Sends one "controller" diagnostic to the sink or to robotkit::Diagnostics.
void reportDiagnostic(const char* frame_id, int code, int level, const std::string& message);

// PD torque window: the action a (in action units) limited so that
// kp * (s * a + q0 - q) - kd * v stays within +-limit.
inline float torqueWindow(float a, double q, double v, double q0, double kp, double kd, double s, double limit) {
  const double e = q - q0;
  const double upper = ((limit + kd * v) / kp + e) / s;
  const double lower = ((kd * v - limit) / kp + e) / s;
  return static_cast<float>(std::max(std::min(static_cast<double>(a), upper), lower));
}

class PointfootBase : public quor::robot_common::RobotController {
 public:
  explicit PointfootBase(const ModelTraits& traits);
  ~PointfootBase() override;

  using quor::robot_common::RobotController::init;
  // Creates "/obs_debug_info", "/obs_data", "/cmd_vel" and "/imu_offset".
  bool init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) override;

  virtual void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) {}
  virtual void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {}

  virtual bool fallOverCheck(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                             std::shared_ptr<const IMUData>& imu);
  virtual bool ifAbletToSwitchContact(std::shared_ptr<const IMUData>& imu);
  // In-air test with the vertical-acceleration condition (kest1a).
  virtual bool startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, std::array<float, 3> acc,
                                                  float accXyThreshold, float accZThreshold,
                                                  std::array<float, 2> tiltThreshold, std::array<float, 2> kneeTorque,
                                                  float kneeTorqueThreshold);
  // The same without it (sorlc, sorlc2).
  virtual bool startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, std::array<float, 2> acc,
                                                  float accXyThreshold, std::array<float, 2> tiltThreshold,
                                                  std::array<float, 2> kneeTorque, float kneeTorqueThreshold);

  const ModelTraits& traits() const { return traits_; }
  // The "/obs_debug_info" values of the last tick.
  const std::vector<float>& debugData() const { return debug_.data; }

 protected:
  // Withdraws "/cmd_vel" and "/imu_offset" so that no callback reaches a
  // controller that is being destroyed; controllers with own callback state
  // call it first in their destructor.
  void closeSubscriptions();
  // Hands a "/imu_offset" value with at least two entries to the loop as
  // one record; shorter arrays and non-finite values are ignored.
  void storeImuOffset(const quor::std_msgs::Float64Array& msg);
  // False (and a rate-limited ERROR) for an operator command that holds a
  // non-finite value; such a command is ignored, never clamped.
  bool operatorInputFinite(std::initializer_list<double> values, const char* topic);

  // Finite rule of the control path: begin() before a tick reads its inputs,
  // keep()/check() around the command it writes. On the tick after a
  // rejected one, the controller resets its filters and takes a policy step.
  TickGuard guard_;
  bool forceStep_ = false;
  // The newest mounting correction, without waiting.
  ImuOffset imuOffset() { return *offsetBuffer_.readFromRT(); }

  // One "controller" diagnostic with the controller's name as message.
  void report(const char* frame_id, int code, int level = 0) const;

  // A tick can use the joint data when the state has 1 to `joints` joints,
  // its arrays hold them, and the command's arrays hold as many.
  static bool jointDataUsable(const JointState& state, const JointCmd& cmd, size_t joints, bool needVelTau);

  // Stand-type policy step on env: observation (commands already set by the
  // caller), networks, action limit.
  void standPolicyStep(RuntimeEnv& env, const JointState& state, const IMUData& imu, const ImuOffset& offset);
  // Torque window, joint command and lastActions of every joint below na,
  // with the six debug values per joint. With inAir the joints hold the
  // runtime's in-air pose softly (kp 5, kd 1.5) instead of the policy
  // targets. The debug array gets `trailer` more values, which the caller
  // fills and publishes; without a trailer it is published here.
  void writePolicyCommand(RuntimeEnv& env, const JointState& state, JointCmd& cmd, bool inAir = false,
                          size_t trailer = 0);

  void publishObserver(const RuntimeEnv& env);
  void publishDebug();
  static void clipActions(RuntimeEnv& env);

  const ModelTraits& traits_;
  std::shared_ptr<quor::Subscriber<quor::geometry_msgs::Twist, PointfootBase>> cmd_vel_sub_;
  std::shared_ptr<quor::Publisher> obs_debug_pub_;
  std::shared_ptr<quor::Publisher> obs_pub_;
  std::shared_ptr<quor::Subscriber<quor::std_msgs::Float64Array, PointfootBase>> imu_offset_sub_;
  quor::realtime_tools::RealtimeBuffer<ImuOffset> offsetBuffer_;
  // Reused every tick; its capacity settles after the first ticks.
  quor::std_msgs::Float32MultiArray debug_;

 private:
  InputGuard inputGuard_;  // operator-topic rejections
};

}  // namespace pointfoot
