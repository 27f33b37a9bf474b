#pragma once
// Get-up flow of the sole-foot and wheel-foot robots, written once over the
// foot type's base and traits: classify the fall on the first cycle, move the
// legs into a get-up posture, run the learned policy until the time budget
// ends, then report the result as "controller"/"recover" diagnostics. The
// foot type's controller (Derived) supplies its policy: loadPolicy,
// computeObservation, computeEncoder, computeActions, writePolicyTargets,
// restartFilters and startRun. Definitions: foot_recover_impl.h, instantiated
// once in each foot type's library.
#include <array>
#include <memory>
#include <vector>

#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Float64Array.h>

#include "quor/os/core.h"
#include "quor/robot_common/robot_controller.h"

namespace pointfoot {

struct RecoverTraits {
  // Get-up postures: left side, right side, middle with pitch > 0, middle
  // with pitch <= 0 (joint order, rad).
  std::array<std::array<double, 8>, 4> poses;
  // Leg damping divisor of the policy step, in the same order.
  std::array<float, 4> kd_divisors;
  // Upright on the first cycle: the divisor (< 0: kept from the last run)
  // and the log line.
  float upright_kd_divisor;
  const char* upright_log;
  // Extra of the offset joint during a left side move (right: 0.4).
  float left_offset;
  // The hip check after a side move sums in single precision.
  bool hip_sum_single;
  // Wheel foot: upright already in the prepare pose is reported done on every
  // such cycle; after the budget a fallen robot goes limp and stops, an
  // upright one ramps to the prepare pose in 2 s. Otherwise upright runs the
  // policy, and after the budget an upright robot is done and a fallen one is
  // held limp with a failure report every cycle.
  bool final_ramp;
  std::array<double, 8> prepare_pose;
  // "No joint states available" with the flag set.
  bool warn_flag;
};

template <class Derived, class Base, const RecoverTraits& T>
class FootRecover : public Base {
 public:
  using typename Base::IMUData;
  using typename Base::JointCmd;
  using typename Base::JointState;
  using typename Base::RuntimeEnv;

  ~FootRecover() override { this->topics_.closeSubscriptions(); }

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override {
    this->storeImuOffset(msg);
  }
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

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
  double prepareRatio() const { return prepare_ratio_; }
  double finalRampTicks() const { return final_ramp_ticks_; }
  int64_t loopCount() const { return loop_count_; }
  const std::vector<double>& recoverTargetPose() const { return recover_target_pose_; }
  const std::vector<float>& debugData() const { return debug_.data; }

 protected:
  static constexpr size_t kJoints = 8;

  Derived& self() { return static_cast<Derived&>(*this); }
  // False when the robot already stands in the prepare pose.
  bool classifyFall(const JointState& state, const IMUData& imu);
  // One cycle on inputs that passed the finite check.
  void tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
            std::shared_ptr<const IMUData>& imu);
  void endOfBudget(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                   std::shared_ptr<const IMUData>& imu);
  void finalRamp(JointCmd& cmd, const JointState& state);

  RuntimeEnv env_;
  double recover_time_limit_ = 0;
  double prepare_ratio_ = 0;
  double prepare_ticks_ = 0;
  float kd_divisor_ = 1.0f;
  bool fall_pitch_positive_ = false, prepared_ = false, right_fall_ = false, left_fall_ = false, middle_fall_ = false,
       recover_done_ = false, policy_ran_ = false;
  int64_t loop_count_ = 0;
  quor::Time start_time_;
  std::vector<double> fall_joint_pos_;
  std::vector<double> recover_target_pose_;
  double final_ramp_ratio_ = 0;
  double final_ramp_ticks_ = 0;
  std::vector<double> final_ramp_start_pos_;
  quor::std_msgs::Float32MultiArray debug_;
};

}  // namespace pointfoot
