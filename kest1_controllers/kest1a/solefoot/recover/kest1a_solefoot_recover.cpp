#include "kest1_controllers/kest1a/solefoot/recover/kest1a_solefoot_recover.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "kest1_controllers/common/foot_recover_impl.h"
#include "kest1_controllers/common/param_reader.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {

using namespace pointfoot::params;

constexpr const char* kModeDir = "/kest1a_solefoot_recover/";
const char* const kJointKeys[4] = {"ABAD", "HIP", "KNEE", "ANKLE"};

using pointfoot::firstCount;
using pointfoot::writeJoint;

}  // namespace

bool SolefootRecover::loadCfg(RuntimeEnv& env, const std::string& policyDir) {
  const std::string path = quor::path::etc() + kModeDir + policyDir + "/params.yaml";
  try {
    YAML::Node doc;
    if (!loadParamFile(path, doc)) return false;
    solefoot::RobotCfg& cfg = env.cfg;
    readJointAngles(doc, {"init_state", "default_joint_angle"}, env.jointNames, cfg.default_joint_angle);
    std::vector<std::string> recoverNames;
    readJointAngles(doc, {"init_state", "init_recover_joint_angle"}, recoverNames, cfg.init_recover_joint_angle);
    env.defaultJointAngles = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(cfg.default_joint_angle.size()));
    for (size_t i = 0; i < env.jointNames.size(); ++i)
      env.defaultJointAngles(static_cast<Eigen::Index>(i)) = cfg.default_joint_angle[env.jointNames[i]];

    solefoot::RobotCfg::ControlCfg& c = cfg.controlCfg;
    for (int leg = 0; leg < 2; ++leg) {
      for (int j = 0; j < 4; ++j) c.stiffness(leg * 4 + j) = readAbove0(doc, {"control", "stiffness", kJointKeys[j]});
      for (int j = 0; j < 4; ++j) c.damping(leg * 4 + j) = readNotNegative(doc, {"control", "damping", kJointKeys[j]});
      for (int j = 0; j < 4; ++j)
        c.user_torque_limits(leg * 4 + j) = readAbove0(doc, {"control", "user_torque_limit", kJointKeys[j]});
      for (int j = 0; j < 4; ++j) {
        solefoot::LowPassFilter f;
        f.coefficient = readNotNegative(doc, {"control", "lpf", kJointKeys[j]});
        env.lowPassFilters.push_back(f);
      }
    }
    c.lpf_enable = read<bool>(doc, {"control", "lpf_enable"});
    c.action_scale_pos = readAbove0(doc, {"control", "action_scale_pos"});
    const float decimation = read<float>(doc, {"control", "decimation"});
    // The policy step divides by both; the torque window by the stiffness and the scale.
    if (!(decimation >= 1.0f && decimation < 2147483648.0f))
      throw std::runtime_error("LeggedRobotCfg/control/decimation must be at least 1");
    c.decimation = static_cast<int>(decimation);
    for (size_t i = 0; i < kJoints; ++i)
      if (c.stiffness(i) == 0.0) throw std::runtime_error("LeggedRobotCfg/control/stiffness must not be 0");
    if (c.action_scale_pos == 0.0f) throw std::runtime_error("LeggedRobotCfg/control/action_scale_pos must not be 0");

    pointfoot::readNormalization(doc, cfg);

    env.actionsSize = readSize(doc, {"size", "actions_size"});
    env.observationSize = readSize(doc, {"size", "observations_size"});
    env.obsHistoryLength = readSize(doc, {"size", "obs_history_length"});
    env.encoderOutputSize = readSize(doc, {"size", "encoder_output_size"});
    env.gaitGeneratorOutputSize = readSize(doc, {"size", "gait_generator_output_size"});

    cfg.userCmdCfg.lin_vel_x = read<float>(doc, {"user_cmd_scales", "lin_vel_x"});
    cfg.userCmdCfg.lin_vel_y = read<float>(doc, {"user_cmd_scales", "lin_vel_y"});
    cfg.userCmdCfg.ang_vel_yaw = read<float>(doc, {"user_cmd_scales", "ang_vel_yaw"});
    cfg.gaitCfg.frequencies = read<float>(doc, {"gait", "frequencies"});
    cfg.gaitCfg.swing_height = read<float>(doc, {"gait", "swing_height"});

    if (static_cast<int64_t>(env.obsHistoryLength) * env.observationSize > std::numeric_limits<int>::max())
      throw std::runtime_error("LeggedRobotCfg/size: obs_history_length x observations_size is too large");
    env.sizeBuffers(3, 5);
    env.print(policyDir.c_str());
  } catch (const std::exception& e) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "loadCfg", true, "Error in the LeggedRobotCfg: %s", e.what());
    return false;
  }
  return true;
}

bool SolefootRecover::loadModel(RuntimeEnv& env, const std::string& policyDir) {
  const std::string base = quor::path::etc() + kModeDir + policyDir + "/policy/";
  if (!pointfoot::loadRecoverModels(base, env.policy, env.encoder, env.gaitGenerator)) return false;

  // A step that does not fit the models would fail on the control thread;
  // refuse the controller here instead.
  const int64_t n = static_cast<int64_t>(env.jointNames.size());
  if (!pointfoot::checkModelSizes(
          policyDir,
          {{"observations_size against the observation layout", env.observationSize, 12 + 2 * n + env.actionsSize,
            false},
           {"actions_size against the joint count", env.actionsSize, n, false},
           {"joint count", n, kJoints, false},
           {"encoder input", firstCount(env.encoder.inputShapes), env.encoderInputSize, false},
           {"encoder output", firstCount(env.encoder.outputShapes), env.encoderOutputSize, true},
           {"gait generator input", firstCount(env.gaitGenerator.inputShapes), env.encoderInputSize + 3, false},
           {"gait generator output", firstCount(env.gaitGenerator.outputShapes), env.gaitGeneratorOutputSize, true},
           {"policy input", firstCount(env.policy.inputShapes),
            static_cast<int64_t>(env.encoderOutputSize) + env.observationSize + 5 + env.gaitGeneratorOutputSize, false},
           {"policy output", firstCount(env.policy.outputShapes), env.actionsSize, true}}))
    return false;
  return true;
}

void SolefootRecover::computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>&,
                                         std::shared_ptr<const JointState>& state,
                                         std::shared_ptr<const IMUData>& imu) {
  const pointfoot::ImuOffset offset = *offset_.readFromRT();
  env.imuRollOffset = offset.roll;
  env.imuPitchOffset = offset.pitch;
  const solefoot::RobotCfg& cfg = env.cfg;

  // Operator command, scaled, averaged and reduced to a stand flag.
  const double scales[3] = {cfg.userCmdCfg.lin_vel_x, cfg.userCmdCfg.lin_vel_y, cfg.userCmdCfg.ang_vel_yaw};
  for (int k = 0; k < 3; ++k) {
    env.scaledCommand[k] = static_cast<float>(env.userCommand[k] * scales[k]);
    env.commands[k] = env.scaledCommand[k];
  }
  if (env.commandHistoryX.size() > static_cast<size_t>(env.commandWindow)) {
    env.commandHistoryX.erase(env.commandHistoryX.begin());
    env.commandHistoryY.erase(env.commandHistoryY.begin());
    env.commandHistoryYaw.erase(env.commandHistoryYaw.begin());
  }
  env.commandHistoryX.push_back(env.scaledCommand[0]);
  env.commandHistoryY.push_back(env.scaledCommand[1]);
  env.commandHistoryYaw.push_back(env.scaledCommand[2]);
  env.commands[0] = slidingWindow(env.commandHistoryX, env.commandWindow);
  env.commands[1] = slidingWindow(env.commandHistoryY, env.commandWindow);
  env.commands[2] = slidingWindow(env.commandHistoryYaw, env.commandWindow);
  env.commands[3] = env.extraCommand;
  auto still = [&] {
    return std::abs(env.commands[0]) < 0.05 && std::abs(env.commands[1]) < 0.05 && std::abs(env.commands[2]) < 0.05;
  };
  if (still()) {
    env.commands[4] = 1.0;
    env.commands[0] = env.commands[1] = env.commands[2] = 0.0;
  }
  if (!still()) env.commands[4] = 0.0;

  // Gait clock: a stand command waits for the phase to reach a cycle boundary.
  const double phase = env.gaitPhase + static_cast<double>(cfg.gaitCfg.frequencies) * 0.02;
  env.gaitPhase = phase;
  double clockSin = std::sin(2 * M_PI * phase), clockCos = std::cos(2 * M_PI * phase);
  const bool nearBoundary = (phase >= 0.0 && phase < 0.05) || (phase >= 0.95 && phase < 1.0);
  if (phase > 1.0 || (env.commands[4] == 1.0 && nearBoundary)) {
    env.gaitPhase = 0;
    clockSin = 0.0;
    clockCos = 1.0;
  } else if (env.commands[4] == 1.0) {
    env.commands[4] = 0.0;
  }

  const size_t n = env.jointNames.size();
  const size_t na = std::min<size_t>(state->na, n);
  std::fill(env.obsBuffer.begin(), env.obsBuffer.end(), 0.0);
  double* o =
      pointfoot::writeAttitude(*imu, env.imuRollOffset, env.imuPitchOffset, cfg.obsScales.angVel, env.obsBuffer.data());
  for (size_t i = 0; i < n; ++i)
    *o++ = ((i < na ? static_cast<double>(state->q[i]) : 0.0) - env.defaultJointAngles(i)) * cfg.obsScales.dofPos;
  for (size_t i = 0; i < n; ++i) *o++ = (i < na ? static_cast<double>(state->v[i]) : 0.0) * cfg.obsScales.dofVel;
  for (double a : env.lastActions) *o++ = a;
  *o++ = clockSin;
  *o++ = clockCos;
  *o++ = cfg.gaitCfg.frequencies;
  *o++ = 0.5;
  *o++ = 0.5;
  *o++ = cfg.gaitCfg.swing_height;

  pointfoot::commitRecoverObservation(env.obsBuffer, env.firstObservation, firstCount(env.encoder.inputShapes),
                                      env.obsHistoryLength, env.cfg.clipObs,
                                      {env.obsHistory, env.obsHistoryCopy, env.observations, env.obsMessage});
  decltype(topics_)::publish(topics_.obs_data_pub_, env.obsMessage);
}

void SolefootRecover::computeEncoder(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                                     std::shared_ptr<const IMUData>&) {
  pointfoot::runEncoderAndGait(env.encoder, env.gaitGenerator, env.obsHistory, env.obsHistoryCopy, env.scaledCommand,
                               env.gaitInput, env.encoderOut, env.gaitGeneratorOut, env.cfg.encoder_normalize);
}

void SolefootRecover::computeActions(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                                     std::shared_ptr<const IMUData>&) {
  float* in = std::copy(env.encoderOut.begin(), env.encoderOut.end(), env.policyInput.data());
  in = std::copy(env.observations.begin(), env.observations.end(), in);
  for (double c : env.commands) *in++ = static_cast<float>(c);
  std::copy(env.gaitGeneratorOut.begin(), env.gaitGeneratorOut.end(), in);
  env.policy.session->run(env.policyInput.data(), env.policyInput.size(), env.actions.data(), env.actions.size());
  if (!(env.commands[0] > 0.1 && env.cfg.controlCfg.lpf_enable)) return;
  for (size_t i = 0; i < env.actions.size() && i < env.lowPassFilters.size(); ++i) {
    solefoot::LowPassFilter& f = env.lowPassFilters[i];
    const double k = env.lpfSampleTime / (f.coefficient + env.lpfSampleTime);
    const double y = k * env.actions[i] + (1.0 - k) * f.lastOutput;
    f.lastOutput = y;
    env.actions[i] = static_cast<float>(y);
  }
}

void SolefootRecover::restartFilters() {
  env_.commandHistoryX.assign(1, 0.0);
  env_.commandHistoryY.assign(1, 0.0);
  env_.commandHistoryYaw.assign(1, 0.0);
  for (auto& f : env_.lowPassFilters) f.lastOutput = 0;
}

void SolefootRecover::writePolicyTargets(const JointState& state, JointCmd& cmd) {
  RuntimeEnv& env = env_;
  const solefoot::RobotCfg::ControlCfg& c = env.cfg.controlCfg;
  const size_t na = std::min<size_t>({state.na, env.actions.size(), kJoints});
  const float s = c.action_scale_pos;
  debug_.data.assign(6 * na, 0.0f);
  for (size_t i = 0; i < na; ++i) {
    const double q = state.q[i], dq = state.v[i];
    const double kp = c.stiffness(i), kd = c.damping(i), limit = c.user_torque_limits(i), d = env.defaultJointAngles(i);
    double a = env.actions[i];
    a = std::min(a, ((dq * kd + limit) / kp + (q - d)) / s);
    a = std::max(a, ((dq * kd - limit) / kp + (q - d)) / s);
    env.actions[i] = static_cast<float>(a);
    const float target = static_cast<float>(static_cast<double>(s * env.actions[i]) + d);
    writeJoint(cmd, i, target, 0.0f, static_cast<float>(kp), static_cast<float>(kd / kd_divisor_));
    env.lastActions[i] = env.actions[i];
    float* dbg = &debug_.data[6 * i];
    dbg[0] = target;
    dbg[1] = state.q[i];
    dbg[2] = target - state.q[i];
    dbg[3] = state.v[i];
    dbg[4] = state.tau[i];
    dbg[5] = static_cast<float>(kp * (static_cast<double>(target) - q) - kd * dq);
  }
}

}  // namespace kest1a

template class pointfoot::FootRecover<kest1a::SolefootRecover, kest1a::SolefootBase, kest1a::kSolefootRecoverTraits>;
