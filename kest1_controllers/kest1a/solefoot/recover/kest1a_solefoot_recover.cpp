#include "kest1_controllers/kest1a/solefoot/recover/kest1a_solefoot_recover.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "kest1_controllers/common/param_reader.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {

using namespace pointfoot::params;

constexpr const char* kModeDir = "/kest1a_solefoot_recover/";
constexpr int kJoints = 8;
const char* const kJointKeys[4] = {"ABAD", "HIP", "KNEE", "ANKLE"};

// Get-up postures per fall class (joint order, rad).
const std::vector<double>& pose(int which) {
  const double a = static_cast<float>(0.15), h = static_cast<float>(0.7), k = static_cast<float>(0.4),
               m = static_cast<float>(1.35);
  static const std::vector<double> poses[4] = {
      {a, h, -0.5, 1.0, -a, h, 0.5, -1.0},            // left
      {a, -h, -0.5, 1.0, -a, -h, 0.5, -1.0},          // right
      {0.5, 0.0, m, 1.0, -0.5, -0.0, -m, -1.0},       // middle, pitch > 0
      {0.5, -1.0, -k, 1.0, -0.5, 1.0, k, -1.0}};      // middle, pitch <= 0
  return poses[which];
}

using pointfoot::degrees;
using pointfoot::firstCount;
using pointfoot::writeJoint;

}  // namespace

SolefootRecover::~SolefootRecover() { topics_.closeSubscriptions(); }

bool SolefootRecover::init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) {
  if (!loadCfg(env_, "policy_recover")) return false;
  if (!loadModel(env_, "policy_recover")) return false;
  guard_.setBounds(pointfoot::JointBounds::forJoints(env_.jointNames, pointfoot::JointBounds::robotUrdf()));
  return SolefootBase::init(hw, node);
}

void SolefootRecover::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  if (!msg || msg->data.size() < 2) return;
  if (!inputFinite({msg->data[0], msg->data[1]}, "\"/imu_offset\"")) return;
  auto rec = std::make_shared<pointfoot::ImuOffset>();
  rec->roll = msg->data[0];
  rec->pitch = msg->data[1];
  offset_.writeNonRT(std::shared_ptr<const pointfoot::ImuOffset>(std::move(rec)));
}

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
      for (int j = 0; j < 4; ++j)
        c.stiffness(leg * 4 + j) = readAbove0(doc, {"control", "stiffness", kJointKeys[j]});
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
    for (int i = 0; i < kJoints; ++i)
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
            static_cast<int64_t>(env.encoderOutputSize) + env.observationSize + 5 + env.gaitGeneratorOutputSize,
            false},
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
  double* o = pointfoot::writeAttitude(*imu, env.imuRollOffset, env.imuPitchOffset, cfg.obsScales.angVel,
                                       env.obsBuffer.data());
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
  pointfoot::PolicyTopics<SolefootBase>::publish(topics_.obs_data_pub_, env.obsMessage);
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

void SolefootRecover::starting(const quor::Time&) {
  env_.reset();
  loop_count_ = 0;
  right_fall_ = left_fall_ = middle_fall_ = recover_done_ = false;
  prepared_ = false;
  // A run stopped during its ramp must not leave the next one part-way.
  prepare_ratio_ = 0;
  prepare_ticks_ = 4.5 * robot_hw_->update_rate;
  start_time_ = pointfoot::monotonicNow();
  recover_time_limit_ = 2.5;
  report("recover", 0);
}

void SolefootRecover::classifyFall(const JointState& state, const IMUData& imu) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu.quat);
  const float theta = degrees(zyx(1)), phi = degrees(zyx(2));
  int which;
  if (std::abs(theta) < 30 && phi > 40 && phi < 110) {
    right_fall_ = true;
    kd_divisor_ = 0.6f;
    which = 1;
    RECOVER_WARN("rightFall!");
  } else if (std::abs(theta) < 30 && phi > -110 && phi < -40) {
    left_fall_ = true;
    kd_divisor_ = 0.8f;
    which = 0;
    RECOVER_WARN("leftFall!");
  } else if (std::abs(theta) < 35 && std::abs(phi) < 35) {
    prepared_ = true;
    kd_divisor_ = 1.0f;
    RECOVER_WARN("notFall!");
    return;
  } else {
    middle_fall_ = true;
    fall_pitch_positive_ = theta > 0;
    kd_divisor_ = fall_pitch_positive_ ? 0.8f : 0.6f;
    which = fall_pitch_positive_ ? 2 : 3;
    RECOVER_WARN("middleFall!");
  }
  recover_time_limit_ += 4.5;
  fall_joint_pos_.assign(kJoints, 0.0);
  for (size_t i = 0; i < state.na && i < fall_joint_pos_.size(); ++i) fall_joint_pos_[i] = state.q[i];
  recover_target_pose_ = pose(which);
}

void SolefootRecover::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  std::shared_ptr<JointCmd> cmd = robot_hw_->joint_cmd;
  if (recover_done_) return;
  const size_t na = state->na;
  if (na != env_.jointNames.size() || state->q.size() < na || state->v.size() < na || state->tau.size() < na ||
      !pointfoot::commandFits(*cmd, na)) {
    pointfoot::warnNoJointStates(last_warning_);
    return;
  }
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    env_.resetPolicyHistory();
    env_.commandHistoryX.assign(1, 0.0);
    env_.commandHistoryY.assign(1, 0.0);
    env_.commandHistoryYaw.assign(1, 0.0);
    for (auto& f : env_.lowPassFilters) f.lastOutput = 0;
    env_.gaitPhase = 0;  // the gait clock restarts with the history
    forceStep_ = true;
  }
  guard_.keep(*cmd);
  tick(cmd, state, imu);
  guard_.check(*cmd, controller_name);
}

void SolefootRecover::tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                           std::shared_ptr<const IMUData>& imu) {
  const size_t na = state->na;
  if (loop_count_ <= 0) classifyFall(*state, *imu);

  if ((pointfoot::monotonicNow() - start_time_).toSec() > recover_time_limit_) {
    if (!fallOverCheck(env_, cmd, state, imu)) {
      recover_done_ = true;
      report("recover", 1);
      return;
    }
    for (size_t i = 0; i < na; ++i) writeJoint(*cmd, i, 0.0f, 0.0f, 0.0f, 6.0f);
    RECOVER_WARN(BOLD_BLUE("recover time exceeds limit!"));
    report("recover", -1, 2);
    return;
  }
  if ((left_fall_ || right_fall_) && !prepared_) {
    prepareRecoverModelBase(cmd, state, imu, true);
  } else if (middle_fall_ && !prepared_) {
    prepareRecoverModelBase(cmd, state, imu, false);
  } else {
    handleRecover(env_, cmd, state, imu);
  }
  ++loop_count_;
}

void SolefootRecover::prepareRecoverModelBase(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                                              std::shared_ptr<const IMUData>& imu, bool sideFall) {
  if (prepare_ratio_ < 1.0) {
    pointfoot::writeSideMove(*cmd, std::min<size_t>(state->na, kJoints), prepare_ratio_, fall_joint_pos_,
                             recover_target_pose_, sideFall, left_fall_ ? 4 : 0, left_fall_ ? -0.4f : 0.4f);
    prepare_ratio_ += 1.0 / prepare_ticks_;
    return;
  }
  // End of the ramp: the policy takes over from the next cycle.
  if (pointfoot::endSideMove(*imu, *state, recover_target_pose_, false, right_fall_, left_fall_, middle_fall_))
    report("recover", -1, 2);
  prepared_ = true;
  prepare_ratio_ = 0;
}

void SolefootRecover::handleRecover(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd,
                                    std::shared_ptr<const JointState>& state, std::shared_ptr<const IMUData>& imu) {
  const solefoot::RobotCfg::ControlCfg& c = env.cfg.controlCfg;
  if (loop_count_ % c.decimation == 0 || forceStep_) {
    forceStep_ = false;
    computeObservation(env, cmd, state, imu);
    computeEncoder(env, cmd, state, imu);
    computeActions(env, cmd, state, imu);
    const double clip = env.cfg.clipActions;
    for (float& a : env.actions) a = static_cast<float>(std::max(std::min(static_cast<double>(a), clip), -clip));
  }
  const size_t na = std::min<size_t>({state->na, env.actions.size(), kJoints});
  const float s = c.action_scale_pos;
  debug_.data.assign(6 * na, 0.0f);
  for (size_t i = 0; i < na; ++i) {
    const double q = state->q[i], dq = state->v[i];
    const double kp = c.stiffness(i), kd = c.damping(i), limit = c.user_torque_limits(i), d = env.defaultJointAngles(i);
    double a = env.actions[i];
    a = std::min(a, ((dq * kd + limit) / kp + (q - d)) / s);
    a = std::max(a, ((dq * kd - limit) / kp + (q - d)) / s);
    env.actions[i] = static_cast<float>(a);
    const float target = static_cast<float>(static_cast<double>(s * env.actions[i]) + d);
    writeJoint(*cmd, i, target, 0.0f, static_cast<float>(kp), static_cast<float>(kd / kd_divisor_));
    env.lastActions[i] = env.actions[i];
    float* dbg = &debug_.data[6 * i];
    dbg[0] = target;
    dbg[1] = state->q[i];
    dbg[2] = target - state->q[i];
    dbg[3] = state->v[i];
    dbg[4] = state->tau[i];
    dbg[5] = static_cast<float>(kp * (static_cast<double>(target) - q) - kd * dq);
  }
  pointfoot::PolicyTopics<SolefootBase>::publish(topics_.obs_debug_pub_, debug_);
}

}  // namespace kest1a
