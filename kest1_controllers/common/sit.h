#pragma once
// Sit controller: the sit policy, then (except in the short schedule) a
// scripted interpolation to the sit pose, a hold, and one damping command.
#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace pointfoot {

class SitController : public PointfootBase {
 public:
  explicit SitController(const ModelTraits& traits);
  ~SitController() override { closeSubscriptions(); }

  bool init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;
  void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;

  bool loadCfg(RuntimeEnv& env, const std::string& policy);
  bool loadModel(RuntimeEnv& env, const std::string& policy);

  RuntimeEnv& runtime() { return env_; }
  bool done() const { return done_; }
  int64_t tickCount() const { return tick_; }
  const std::array<double, 6>& startPose() const { return startPose_; }

 private:
  struct SitCommand {
    double c = 0;
  };
  void damp(const JointState& state, JointCmd& cmd);
  // One tick on inputs that passed the finite check.
  void tick(const JointState& state, const IMUData& imu, JointCmd& cmd);

  std::string modeDir_;
  bool done_ = false;
  RuntimeEnv env_;
  int64_t tick_ = 0;
  double fraction_ = 0;
  double length_ = 0;
  bool captured_ = false;
  std::array<double, 6> startPose_{};
  std::array<double, 6> sitPose_{};
  quor::realtime_tools::RealtimeBuffer<SitCommand> sitBuffer_;
};

}  // namespace pointfoot
