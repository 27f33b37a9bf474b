#pragma once
// Get-up controller of the sole-foot robot: classifies the fall on the first
// cycle, ramps the legs into a get-up posture, runs the learned policy until
// the time budget ends and reports the result as "controller"/"recover".
#include <string>
#include <vector>

#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace kest1a {

class SolefootRecover : public SolefootBase {
 public:
  SolefootRecover() = default;
  ~SolefootRecover() override;

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

  // etc + "/kest1a_solefoot_recover/" + policyDir + "/params.yaml".
  bool loadCfg(RuntimeEnv& env, const std::string& policyDir);
  // The three models under policyDir + "/policy/", checked against the sizes.
  bool loadModel(RuntimeEnv& env, const std::string& policyDir);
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
  float kdDivisor() const { return kd_divisor_; }
  double recoverTimeLimit() const { return recover_time_limit_; }
  double prepareTicks() const { return prepare_ticks_; }
  double prepareRatio() const { return prepare_ratio_; }
  int64_t loopCount() const { return loop_count_; }
  const std::vector<double>& recoverTargetPose() const { return recover_target_pose_; }
  const std::vector<float>& debugData() const { return debug_.data; }

 private:
  void classifyFall(const JointState& state, const IMUData& imu);
  // One cycle on inputs that passed the finite check.
  void tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
            std::shared_ptr<const IMUData>& imu);

  double recover_time_limit_ = 0;
  double prepare_ratio_ = 0;
  double prepare_ticks_ = 0;
  float kd_divisor_ = 1.0f;
  bool fall_pitch_positive_ = false;
  bool prepared_ = false;
  bool right_fall_ = false, left_fall_ = false, middle_fall_ = false;
  bool recover_done_ = false;
  RuntimeEnv env_;
  int64_t loop_count_ = 0;
  quor::Time start_time_;
  std::vector<double> recover_target_pose_;
  std::vector<double> fall_joint_pos_;

  quor::realtime_tools::RealtimeBuffer<pointfoot::ImuOffset> offset_;
  quor::std_msgs::Float32MultiArray debug_;
  double last_warning_ = -1.0;
};

}  // namespace kest1a
