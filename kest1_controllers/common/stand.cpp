#include "kest1_controllers/common/stand.h"

namespace pointfoot {

StandController::StandController(const ModelTraits& traits)
    : PointfootBase(traits),
      modeDir_(std::string("/") + traits.token + "_pointfoot_stand/"),
      preStand_(traits.form, 3),
      stand_(traits.form, 3),
      current_(&preStand_) {}

bool StandController::loadCfg(RuntimeEnv& env, const std::string& policy) {
  return env.loadCfg(modeDir_, policy, KeySet::StandSit);
}

bool StandController::loadModel(RuntimeEnv& env, const std::string& policy) {
  return env.loadModel(modeDir_, policy, false);
}

bool StandController::init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) {
  if (!loadCfg(preStand_, "policy_pre_stand")) return false;
  if (!loadModel(preStand_, "policy_pre_stand")) return false;
  if (!loadCfg(stand_, "policy_stand")) return false;
  if (!loadModel(stand_, "policy_stand")) return false;
  guard_.setBounds(pointfoot::JointBounds::forJoints(stand_.jointNames, pointfoot::JointBounds::robotUrdf()));
  return PointfootBase::init(robot_hw, node);
}

void StandController::starting(const quor::Time&) {
  handedOver_ = false;
  tick_ = 0;
  startTime_ = quor::Time::monotonic();
  preStand_.reset();
  stand_.reset();
  current_ = &preStand_;
  report("stand", 0);
}

void StandController::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  storeImuOffset(*msg);
}

void StandController::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  JointCmd& cmd = *robot_hw_->joint_cmd;
  RuntimeEnv& env = *current_;
  const size_t joints = std::min(env.defaultJointAngles.size(), env.actions.size());
  if (!jointDataUsable(*state, cmd, joints, true)) return;
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    env.resetFilters();
    forceStep_ = true;
  }
  guard_.keep(cmd);

  if (tick_ % env.cfg.control.decimation == 0 || forceStep_) {
    forceStep_ = false;
    const RobotCfg::UserCmdCfg& u = env.cfg.userCmdCfg;
    env.commands[0] = static_cast<float>(u.lin_vel_x * env.rawCommand[0]);
    env.commands[1] = static_cast<float>(u.lin_vel_y * env.rawCommand[1]);
    env.commands[2] = static_cast<float>(u.ang_vel_yaw * env.rawCommand[2]);
    standPolicyStep(env, *state, *imu, imuOffset());
  }
  writePolicyCommand(env, *state, cmd);
  guard_.check(cmd, controller_name);

  if (!handedOver_ && quor::Time::monotonic() - startTime_ > quor::Duration(1, 0)) {
    handedOver_ = true;
    current_ = &stand_;
    report("stand", 1);
  }
  ++tick_;
}

}  // namespace pointfoot
