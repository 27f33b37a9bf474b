#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"

#include <cmath>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>

#include "kest1_controllers/common/param_reader.h"
#include "kest1_controllers/common/pointfoot_base.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"
#include "quor/os/log.h"

namespace kest1a {

namespace wheelfoot {

using namespace pointfoot::params;
using pointfoot::firstCount;

void RobotCfg::RlCfg::ObsScales::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ObsScales========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s linVel: %f", prefix, linVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s angVel: %f", prefix, angVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofPos: %f", prefix, dofPos);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofVel: %f", prefix, dofVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofTor: %f", prefix, dofTor);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s heightMeasurements: %f", prefix, heightMeasurements);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ObsScales========", prefix);
}

void RobotCfg::ControlCfg::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ControlCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s stiffness: %f", prefix, static_cast<double>(stiffness));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s damping: %f", prefix, static_cast<double>(damping));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_pos: %f", prefix, static_cast<double>(action_scale_pos));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_vel: %f", prefix, static_cast<double>(action_scale_vel));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s decimation: %d", prefix, decimation);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s user_torque_limit: %f", prefix, static_cast<double>(user_torque_limit));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ControlCfg========", prefix);
}

void RobotCfg::print(const char* prefix) const {
  obsScales.print(prefix);
  controlCfg.print(prefix);
  userCmdCfg.print(prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start EstimationCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold: %f", prefix, static_cast<double>(estimationCfg.threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold_count: %f", prefix,
                static_cast<double>(estimationCfg.threshold_count));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end EstimationCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s encoder_normalize: %d", prefix, static_cast<int>(encoder_normalize));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipActions: %f", prefix, clipActions);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipObs: %f", prefix, clipObs);
}

void RuntimeEnv::print(const char* prefix) const {
  cfg.print(prefix);
  printSizes(prefix);
}

void RuntimeEnv::reset() {
  fallen = false;
  firstObservation = true;
  gaitPhase = 0;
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

bool loadParams(RuntimeEnv& env, const std::string& path, int maxDecimation,
                const std::function<void(const YAML::Node&)>& extra) {
  try {
    YAML::Node doc;
    if (!loadParamFile(path, doc)) return false;
    RobotCfg& cfg = env.cfg;
    if (!at(doc, {"init_state", "default_joint_angle"}).IsMap() &&
        !at(doc, {"init_state", "default_joint_angle"}).IsNull())
      throw std::runtime_error("LeggedRobotCfg/init_state/default_joint_angle is not a mapping");
    readJointAngles(doc, {"init_state", "default_joint_angle"}, env.jointNames, cfg.initState);
    env.defaultJointAngles.assign(cfg.initState.size(), 0.0);
    for (size_t i = 0; i < env.jointNames.size(); ++i) env.defaultJointAngles[i] = cfg.initState[env.jointNames[i]];

    RobotCfg::ControlCfg& c = cfg.controlCfg;
    // The torque clamp divides by the leg stiffness, the wheel damping and
    // both action scales.
    c.stiffness = readAbove0(doc, {"control", "leg_joint_stiffness"});
    c.damping = readNotNegative(doc, {"control", "leg_joint_damping"});
    c.wheel_stiffness = readNotNegative(doc, {"control", "wheel_joint_stiffness"});
    c.wheel_damping = readAbove0(doc, {"control", "wheel_joint_damping"});
    c.action_scale_pos = readAbove0(doc, {"control", "action_scale_pos"});
    c.action_scale_vel = readAbove0(doc, {"control", "action_scale_vel"});
    const float decimation = read<float>(doc, {"control", "decimation"});
    if (!(decimation >= 1.0f && decimation < static_cast<float>(maxDecimation) + 1.0f))
      throw std::runtime_error("LeggedRobotCfg/control/decimation must lie between 1 and " +
                               std::to_string(maxDecimation));
    c.decimation = static_cast<int32_t>(decimation);
    c.user_torque_limit = readAbove0(doc, {"control", "leg_joint_torque_limit"});
    c.wheel_torque_limit = readAbove0(doc, {"control", "wheel_joint_torque_limit"});

    pointfoot::readNormalization(doc, cfg);
    env.actionsSize = readSize(doc, {"size", "actions_size"});
    env.commandsSize = readSize(doc, {"size", "commands_size"});
    if (env.commandsSize < 4) throw std::runtime_error("LeggedRobotCfg/size/commands_size must be at least 4");
    env.observationSize = readSize(doc, {"size", "observations_size"});
    env.obsHistoryLength = readSize(doc, {"size", "obs_history_length"});
    env.encoderOutputSize = readSize(doc, {"size", "encoder_output_size"});
    env.gaitGeneratorOutputSize = readSize(doc, {"size", "gait_generator_output_size"});
    cfg.userCmdCfg.lin_vel_x = read<float>(doc, {"user_cmd_scales", "lin_vel_x"});
    cfg.userCmdCfg.lin_vel_y = read<float>(doc, {"user_cmd_scales", "lin_vel_y"});
    cfg.userCmdCfg.ang_vel_yaw = read<float>(doc, {"user_cmd_scales", "ang_vel_yaw"});
    env.commandsOffsetX = read<float>(doc, {"commands_offset", "x"});
    env.maxBackXVelCmd = read<float>(doc, {"max_back_x_vel_cmd", "x"});
    if (extra) extra(doc);

    if (static_cast<int64_t>(env.obsHistoryLength) * env.observationSize > std::numeric_limits<int>::max())
      throw std::runtime_error("LeggedRobotCfg/size: obs_history_length x observations_size is too large");
    env.commands.assign(env.commandsSize, 0.0);
    env.scaledCommands.assign(env.commandsSize, 0.0);
    env.sizeBuffers(env.commandsSize, env.commandsSize);
    env.print("policy_stair");
  } catch (const std::exception& e) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "loadCfg", "Error in the LeggedRobotCfg: %s", e.what());
    return false;
  }
  return true;
}

bool loadModels(RuntimeEnv& env, const std::string& dir, const std::string& policyName, int64_t observationLayout) {
  if (!pointfoot::loadRecoverModels(dir, env.policy, env.encoder, env.gaitGenerator)) return false;
  // A step that does not fit the models would fail on the control thread;
  // refuse the controller here instead.
  const int64_t n = static_cast<int64_t>(env.jointNames.size()), ncmd = env.commandsSize;
  if (!pointfoot::checkModelSizes(
          policyName,
          {{"joint count", n, 8, false},
           {"actions_size against the joint count", env.actionsSize, n, false},
           {"observations_size against the observation layout", env.observationSize, observationLayout, false},
           {"encoder input", firstCount(env.encoder.inputShapes), env.encoderInputSize, false},
           {"encoder output", firstCount(env.encoder.outputShapes), env.encoderOutputSize, true},
           {"gait generator input", firstCount(env.gaitGenerator.inputShapes), env.encoderInputSize + ncmd, false},
           {"gait generator output", firstCount(env.gaitGenerator.outputShapes), env.gaitGeneratorOutputSize, true},
           {"policy input", firstCount(env.policy.inputShapes),
            static_cast<int64_t>(env.encoderOutputSize) + env.observationSize + ncmd + env.gaitGeneratorOutputSize,
            false},
           {"policy output", firstCount(env.policy.outputShapes), env.actionsSize, true}}))
    return false;
  return true;
}

double* startObservation(RuntimeEnv& env, const pointfoot::ImuOffset& offset, const IMUData& imu,
                         const JointState& state) {
  const RobotCfg& cfg = env.cfg;
  env.imuRollOffset = offset.roll;
  env.imuPitchOffset = offset.pitch;
  std::fill(env.obsBuffer.begin(), env.obsBuffer.end(), 0.0);
  double* o =
      pointfoot::writeAttitude(imu, env.imuRollOffset, env.imuPitchOffset, cfg.obsScales.angVel, env.obsBuffer.data());
  const size_t n = env.jointNames.size();
  const size_t na = std::min<size_t>(state.na, n);
  const size_t a = static_cast<size_t>(env.actionsSize);
  size_t legs = 0;
  for (size_t j = 0; j < n && legs + 2 < a; ++j) {
    if (isWheel(j)) continue;
    const double q = j < na ? static_cast<double>(state.q[j]) : 0.0;
    o[legs++] = (q - env.defaultJointAngles[j]) * cfg.obsScales.dofPos;
  }
  o += a - 2;
  for (size_t i = 0; i < n; ++i) *o++ = (i < na ? static_cast<double>(state.v[i]) : 0.0) * cfg.obsScales.dofVel;
  for (double v : env.lastActions) *o++ = v;
  return o;
}

void runEncoder(RuntimeEnv& env) {
  pointfoot::runEncoderAndGait(env.encoder, env.gaitGenerator, env.obsHistory, env.obsHistoryCopy, env.scaledCommands,
                               env.gaitInput, env.encoderOut, env.gaitGeneratorOut, env.cfg.encoder_normalize);
}

void runPolicy(RuntimeEnv& env) {
  float* in = std::copy(env.encoderOut.begin(), env.encoderOut.end(), env.policyInput.data());
  in = std::copy(env.observations.begin(), env.observations.end(), in);
  for (double c : env.scaledCommands) *in++ = static_cast<float>(c);
  std::copy(env.gaitGeneratorOut.begin(), env.gaitGeneratorOut.end(), in);
  env.policy.session->run(env.policyInput.data(), env.policyInput.size(), env.actions.data(), env.actions.size());
}

void writeCommands(RuntimeEnv& env, const JointState& state, JointCmd& cmd, float kdDivisor, bool wheelLastBeforeLimit,
                   std::vector<float>& debug) {
  const RobotCfg::ControlCfg& c = env.cfg.controlCfg;
  const size_t na = std::min<size_t>({state.na, env.actions.size(), env.defaultJointAngles.size()});
  debug.assign(6 * static_cast<size_t>(state.na), 0.0f);
  const double kp = c.stiffness, kd = c.damping, limit = c.user_torque_limit, s = c.action_scale_pos;
  for (size_t i = 0; i < na; ++i) {
    const double q = state.q[i], v = state.v[i];
    const double a = env.actions[i];
    float* dbg = &debug[6 * i];
    if (isWheel(i)) {
      const double w = static_cast<float>(c.wheel_torque_limit / c.wheel_damping);
      const double lower = (v - w) / c.action_scale_vel, upper = (v + w) / c.action_scale_vel;
      env.actions[i] = static_cast<float>(std::max(std::min(a, upper), lower));
      env.lastActions[i] = wheelLastBeforeLimit ? a : env.actions[i];
      const float vt = env.actions[i] * c.action_scale_vel;
      pointfoot::writeJoint(cmd, i, 0.0f, vt, 0.0f, c.wheel_damping);
      dbg[0] = vt;
      dbg[1] = state.v[i];
      dbg[2] = vt - state.v[i];
      dbg[5] = (vt - state.v[i]) * c.wheel_damping;
    } else {
      const double q0 = env.defaultJointAngles[i];
      const double lower = ((kd * v - limit) / kp + (q - q0)) / s, upper = ((kd * v + limit) / kp + (q - q0)) / s;
      env.actions[i] = static_cast<float>(std::max(std::min(a, upper), lower));
      const float pt = static_cast<float>(static_cast<double>(env.actions[i] * c.action_scale_pos) + q0);
      pointfoot::writeJoint(cmd, i, pt, 0.0f, c.stiffness, c.damping / kdDivisor);
      env.lastActions[i] = env.actions[i];
      dbg[0] = pt;
      dbg[1] = state.q[i];
      dbg[2] = pt - state.q[i];
      dbg[5] = static_cast<float>(kp * (static_cast<double>(pt) - q) - kd * v);
    }
    dbg[3] = state.v[i];
    dbg[4] = state.tau[i];
  }
}

}  // namespace wheelfoot

bool WheelfootBase::fallOverCheck(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd,
                                  std::shared_ptr<const JointState>& state, std::shared_ptr<const IMUData>& imu) {
  if (FootBase::fallOverCheck(env, cmd, state, imu)) return true;
  // Both hips folded while pitched: the robot lies on its legs.
  const double pitch = std::abs(pointfoot::imuZyx(imu->quat)(1));
  return pitch > 0.5 && cmd->q.size() > 5 && cmd->q[1] > 1.0f && cmd->q[5] < -1.0f;
}

bool WheelfootBase::ifAbleToSwitchInAir(RuntimeEnv& env, std::shared_ptr<const IMUData>& imu) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu->quat);
  return std::abs(zyx(2)) < env.inAirRollLimit && std::abs(zyx(1)) < env.inAirPitchLimit;
}

}  // namespace kest1a
