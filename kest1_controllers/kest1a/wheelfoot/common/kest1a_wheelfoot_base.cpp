#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"

#include <cmath>

#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/os/core.h"

namespace kest1a {

#define CFG_LINE(fmt) quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, fmt, prefix)
#define CFG_LOG(fmt, v) quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, fmt, prefix, v)

namespace wheelfoot {

void RobotCfg::RlCfg::ObsScales::print(const char* prefix) const {
  CFG_LINE("%s =======start ObsScales========");
  CFG_LOG("%s linVel: %f", linVel);
  CFG_LOG("%s angVel: %f", angVel);
  CFG_LOG("%s dofPos: %f", dofPos);
  CFG_LOG("%s dofVel: %f", dofVel);
  CFG_LOG("%s dofTor: %f", dofTor);
  CFG_LOG("%s heightMeasurements: %f", heightMeasurements);
  CFG_LINE("%s =======end ObsScales========");
}

void RobotCfg::ControlCfg::print(const char* prefix) const {
  CFG_LINE("%s =======start ControlCfg========");
  CFG_LOG("%s stiffness: %f", static_cast<double>(stiffness));
  CFG_LOG("%s damping: %f", static_cast<double>(damping));
  CFG_LOG("%s action_scale_pos: %f", static_cast<double>(action_scale_pos));
  CFG_LOG("%s action_scale_vel: %f", static_cast<double>(action_scale_vel));
  CFG_LOG("%s decimation: %d", decimation);
  CFG_LOG("%s user_torque_limit: %f", static_cast<double>(user_torque_limit));
  CFG_LINE("%s =======end ControlCfg========");
}

void RobotCfg::UserCmdCfg::print(const char* prefix) const {
  CFG_LINE("%s =======User Cmd Scales========");
  CFG_LOG("%s lin_vel_x: %f", lin_vel_x);
  CFG_LOG("%s lin_vel_y: %f", lin_vel_y);
  CFG_LOG("%s ang_vel_yaw: %f", ang_vel_yaw);
  CFG_LINE("%s =======end User Cmd Scales========");
}

void RobotCfg::print(const char* prefix) const {
  obsScales.print(prefix);
  controlCfg.print(prefix);
  userCmdCfg.print(prefix);
  CFG_LINE("%s =======start EstimationCfg========");
  CFG_LOG("%s threshold: %f", static_cast<double>(estimationCfg.threshold));
  CFG_LOG("%s threshold_count: %f", static_cast<double>(estimationCfg.threshold_count));
  CFG_LINE("%s =======end EstimationCfg========");
  CFG_LOG("%s encoder_normalize: %d", static_cast<int>(encoder_normalize));
  CFG_LOG("%s clipActions: %f", clipActions);
  CFG_LOG("%s clipObs: %f", clipObs);
}

void RuntimeEnv::print(const char* prefix) const {
  cfg.print(prefix);
  CFG_LOG("%s actionsSize: %d", actionsSize);
  CFG_LOG("%s commandsSize: %d", commandsSize);
  CFG_LOG("%s observationSize: %d", observationSize);
  CFG_LOG("%s obsHistoryLength: %d", obsHistoryLength);
  CFG_LOG("%s gaitGeneratorOutputSize: %d", gaitGeneratorOutputSize);
  CFG_LOG("%s encoderInputSize: %d", encoderInputSize);
  CFG_LOG("%s encoderOutputSize: %d", encoderOutputSize);
}

void RuntimeEnv::reset() {
  fallen = false;
  firstObservation = true;
  headingTarget = 0;
  headingYawRate = 0;
  std::fill(scaledCommands.begin(), scaledCommands.end(), 0.0);
  std::fill(lastActions.begin(), lastActions.end(), 0.0);
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i != 3)
      commands[i] = 0.0;
    else if (commands[i] <= 0.0)
      commands[i] = 0.8;
  }
}

}  // namespace wheelfoot

#undef CFG_LINE
#undef CFG_LOG

bool WheelfootBase::init(quor::robot_common::RobotHW*, QUORYAML::Node&) {
  topics_.open(this);
  return true;
}

bool WheelfootBase::fallOverCheck(RuntimeEnv&, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>&,
                                  std::shared_ptr<const IMUData>& imu) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu->quat);
  const double pitch = std::abs(zyx(1)), roll = std::abs(zyx(2));
  if (pitch > 0.7 || roll > 0.7) return true;
  // Both hips folded while pitched: the robot lies on its legs.
  return pitch > 0.5 && cmd->q.size() > 5 && cmd->q[1] > 1.0f && cmd->q[5] < -1.0f;
}

bool WheelfootBase::ifAbletToSwitchContact(std::shared_ptr<const IMUData>& imu) {
  return pointfoot::levelForContact(pointfoot::imuZyx(imu->quat));
}

bool WheelfootBase::ifAbleToSwitchInAir(RuntimeEnv& env, std::shared_ptr<const IMUData>& imu) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu->quat);
  return std::abs(zyx(2)) < env.inAirRollLimit && std::abs(zyx(1)) < env.inAirPitchLimit;
}

void WheelfootBase::report(const char* frame_id, int code, int level) const {
  pointfoot::reportDiagnostic(frame_id, code, level, controller_name);
}

}  // namespace kest1a
