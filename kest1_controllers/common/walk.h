#pragma once
// Walk controller: a learned policy that follows the operator's velocity and
// height command, with contact estimation that holds a soft leg pose while
// the robot is lifted (models with walkContact). Without walkContact (sorla)
// it is the stand-type policy with three scaled commands.
#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace pointfoot {

// The operator command as received on "/cmd_vel", with its arrival time.
struct UserCommand {
  double x = 0, y = 0, yaw = 0, z = 0;
  quor::Time stamp;  // monotonic
};

class WalkController : public PointfootBase {
 public:
  explicit WalkController(const ModelTraits& traits);
  ~WalkController() override { closeSubscriptions(); }

  bool init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;
  void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;

  bool loadCfg(RuntimeEnv& env, const std::string& policy);
  bool loadModel(RuntimeEnv& env, const std::string& policy);

  RuntimeEnv& runtime() { return env_; }
  const UserCommand& userCommand() const { return userCmd_; }
  int64_t tickCount() const { return tick_; }

 private:
  void computeObservation(RuntimeEnv& env, const JointState& state, const IMUData& imu);
  void contactEstimation(std::shared_ptr<const IMUData>& imu);
  void writeCommand(const JointState& state, JointCmd& cmd);

  std::string modeDir_;
  RuntimeEnv env_;
  int64_t tick_ = 0;
  double prevHeight_ = 0;
  int32_t preDetectCount_ = 0;
  quor::realtime_tools::RealtimeBuffer<UserCommand> cmdBuffer_;
  // update()'s own copy of the newest record; the timeout zeroes this copy.
  std::shared_ptr<const UserCommand> cmdRecord_;
  UserCommand userCmd_;
};

}  // namespace pointfoot
