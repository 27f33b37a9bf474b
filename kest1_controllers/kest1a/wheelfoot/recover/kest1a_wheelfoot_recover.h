#pragma once
// Get-up controller of the wheel-foot robot: classifies the fall on the first
// cycle, moves the legs into a get-up posture, runs the learned policy until
// the time budget ends, then either goes limp (still fallen) or ramps to the
// prepare pose; results go out as "controller"/"recover" diagnostics.
#include <string>
#include <vector>

#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace kest1a {

class WheelfootRecover : public WheelfootBase {
 public:
  WheelfootRecover() = default;
  ~WheelfootRecover() override;

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

  // etc + "/kest1a_wheelfoot_recover/policy_recover/params.yaml".
  bool loadCfg(RuntimeEnv& env);
  // The three models under policy_recover/policy/, checked against the sizes.
  bool loadModel(RuntimeEnv& env);
  void computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                          std::shared_ptr<const IMUData>& imu);
  void computeEncoder(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                      std::shared_ptr<const IMUData>& imu);
  void computeActions(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                      std::shared_ptr<const IMUData>& imu);

  void prepareRecoverModelBase(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                               std::shared_ptr<const IMUData>& imu, bool sideFall);
  void handleRecover(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                     std::shared_ptr<const IMUData>& imu);

  // Read access for tests and tools.
  const RuntimeEnv& env() const { return env_; }
  RuntimeEnv& env() { return env_; }
  bool rightFall() const { return right_fall_; }
  bool leftFall() const { return left_fall_; }
  bool middleFall() const { return middle_fall_; }
  bool prepared() const { return prepared_; }
  bool recoverDone() const { return recover_done_; }
  bool policyRan() const { return policy_ran_; }
  float kdDivisor() const { return kd_divisor_; }
  double recoverTimeLimit() const { return recover_time_limit_; }
  double prepareTicks() const { return prepare_ticks_; }
  double finalRampTicks() const { return final_ramp_ticks_; }
  int64_t loopCount() const { return loop_count_; }
  const std::vector<double>& recoverTargetPose() const { return recover_target_pose_; }
  const std::vector<float>& debugData() const { return debug_.data; }

 private:
  // False when the robot already stands in the prepare pose.
  bool classifyFall(const JointState& state, const IMUData& imu);
  // One cycle on inputs that passed the finite check.
  void tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
            std::shared_ptr<const IMUData>& imu);
  void finalRamp(JointCmd& cmd, const JointState& state);

  double recover_time_limit_ = 0;
  double prepare_ratio_ = 0;
  double prepare_ticks_ = 0;
  float kd_divisor_ = 1.0f;
  bool fall_pitch_positive_ = false, prepared_ = false, right_fall_ = false, left_fall_ = false,
       middle_fall_ = false, recover_done_ = false;
  int64_t loop_count_ = 0;
  quor::Time start_time_;
  std::vector<double> fall_joint_pos_;
  std::vector<double> recover_target_pose_;
  RuntimeEnv env_;
  double final_ramp_ratio_ = 0;
  double final_ramp_ticks_ = 0;
  std::vector<double> final_ramp_start_pos_;
  std::vector<double> prepare_pose_{0, 0, 1.36, 0, 0, 0, -1.36, 0};
  bool policy_ran_ = false;

  quor::realtime_tools::RealtimeBuffer<pointfoot::ImuOffset> offset_;
  quor::std_msgs::Float32MultiArray debug_;
  double last_warning_ = -1.0;
};

}  // namespace kest1a
