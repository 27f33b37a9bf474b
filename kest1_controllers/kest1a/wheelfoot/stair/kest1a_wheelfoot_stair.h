#pragma once
// Stair-climbing controller of the wheel-foot robot: every decimation ticks
// the encoder, gait generator and policy turn the joint state, IMU and the
// operator's forward speed and yaw rate into leg position and wheel velocity
// targets, limited so that no joint exceeds its torque limit.
#include <vector>

#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace kest1a {

struct LowPassFilter_Stair {
  double time_constant = 0;
  double output = 0;
};

class WheelfootStair : public WheelfootBase {
 public:
  WheelfootStair() = default;
  ~WheelfootStair() override;

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override;
  void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

  // etc + "/kest1a_wheelfoot_stair/policy_stair/params.yaml".
  bool loadCfg(RuntimeEnv& env);
  bool loadModel(RuntimeEnv& env);
  void computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                          std::shared_ptr<const IMUData>& imu);

  // Read access for tests and tools.
  const RuntimeEnv& env() const { return env_; }
  RuntimeEnv& env() { return env_; }
  int64_t loopCount() const { return loop_count_; }
  const std::vector<LowPassFilter_Stair>& cmdFilters() const { return cmd_filters_; }
  const std::vector<float>& debugData() const { return debug_.data; }

 private:
  // An operator command handed from "/cmd_vel" to the control thread.
  struct CmdVel {
    uint64_t seq = 0;
    double vx = 0, wz = 0;
    quor::Time time;
  };
  void takeCmdVel(bool apply);
  // One cycle on inputs that passed the finite check.
  void tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
            std::shared_ptr<const IMUData>& imu);

  RuntimeEnv env_;
  int64_t loop_count_ = 0;
  quor::Time last_cmd_time_;
  std::vector<LowPassFilter_Stair> cmd_filters_;
  double filter_dt_ = 0.1;

  quor::realtime_tools::RealtimeBuffer<CmdVel> cmd_vel_;
  uint64_t cmd_seq_in_ = 0;    // written by the callback thread only
  uint64_t cmd_seq_used_ = 0;  // control thread only
  quor::std_msgs::Float32MultiArray debug_;
};

}  // namespace kest1a
