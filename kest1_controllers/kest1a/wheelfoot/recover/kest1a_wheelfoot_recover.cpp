#include "kest1_controllers/kest1a/wheelfoot/recover/kest1a_wheelfoot_recover.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {

using pointfoot::degrees;
using pointfoot::firstCount;
using pointfoot::writeJoint;

constexpr const char* kPolicyDir = "/kest1a_wheelfoot_recover/policy_recover/";
constexpr size_t kJoints = 8;

using wheelfoot::isWheel;

// Get-up postures per fall class (joint order, rad; wheels 0).
const std::vector<double>& pose(int which) {
  const double a = static_cast<float>(0.15), h = static_cast<float>(0.7), k = static_cast<float>(0.2);
  static const std::vector<double> poses[4] = {
      {a, h, -0.5, 0, -a, h, 0.5, 0},       // left
      {a, -h, -0.5, 0, -a, -h, 0.5, 0},     // right
      {0.5, 0, -k, 0, -0.5, 0, k, 0},       // middle, forward
      {0.5, -1.0, -k, 0, -0.5, 1.0, k, 0}};  // middle, backward
  return poses[which];
}

}  // namespace

WheelfootRecover::~WheelfootRecover() { topics_.closeSubscriptions(); }

bool WheelfootRecover::init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) {
  if (!loadCfg(env_)) return false;
  if (!loadModel(env_)) return false;
  guard_.setBounds(pointfoot::JointBounds::forJoints(env_.jointNames, pointfoot::JointBounds::robotUrdf()));
  return WheelfootBase::init(hw, node);
}

void WheelfootRecover::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  if (!msg || msg->data.size() < 2) return;
  if (!inputFinite({msg->data[0], msg->data[1]}, "\"/imu_offset\"")) return;
  auto rec = std::make_shared<pointfoot::ImuOffset>();
  rec->roll = msg->data[0];
  rec->pitch = msg->data[1];
  offset_.writeNonRT(std::shared_ptr<const pointfoot::ImuOffset>(std::move(rec)));
}

bool WheelfootRecover::loadCfg(RuntimeEnv& env) {
  // The heading hold divides by 100 / decimation.
  return wheelfoot::loadParams(env, quor::path::etc() + kPolicyDir + "params.yaml", 100, nullptr);
}

bool WheelfootRecover::loadModel(RuntimeEnv& env) {
  return wheelfoot::loadModels(env, quor::path::etc() + kPolicyDir + "policy/", "policy_recover",
                               4 + 2 * static_cast<int64_t>(env.actionsSize) + static_cast<int64_t>(env.jointNames.size()));
}

void WheelfootRecover::computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>&,
                                          std::shared_ptr<const JointState>& state,
                                          std::shared_ptr<const IMUData>& imu) {
  const wheelfoot::RobotCfg& cfg = env.cfg;
  wheelfoot::startObservation(env, *offset_.readFromRT(), *imu, *state);

  // Heading hold: the yaw-rate command steers the body yaw to the target.
  const double w = imu->quat[0], x = imu->quat[1], y = imu->quat[2], z = imu->quat[3];
  const double yaw = std::atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z));
  const int d = 100 / cfg.controlCfg.decimation;
  double h = env.headingTarget + env.commands[2] / d;
  h = std::fmod(h + M_PI, 2 * M_PI);
  if (h < 0) h += 2 * M_PI;
  env.headingTarget = h - M_PI;
  const double e = env.headingTarget - yaw;
  if (std::abs(e) <= 1.0) env.headingYawRate = 0.1 * e;

  const double scales[4] = {cfg.userCmdCfg.lin_vel_x, cfg.userCmdCfg.lin_vel_y, cfg.userCmdCfg.ang_vel_yaw, 1.0};
  for (size_t i = 0; i < env.scaledCommands.size(); ++i) {
    const double c = i == 2 ? env.headingYawRate : env.commands[i];
    env.scaledCommands[i] = c * (i < 4 ? scales[i] : 0.0);
  }

  pointfoot::commitRecoverObservation(env.obsBuffer, env.firstObservation, firstCount(env.encoder.inputShapes),
                                      env.obsHistoryLength, cfg.clipObs,
                                      {env.obsHistory, env.obsHistoryCopy, env.observations, env.obsMessage});
  pointfoot::PolicyTopics<WheelfootBase>::publish(topics_.obs_data_pub_, env.obsMessage);
}

void WheelfootRecover::computeEncoder(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                                      std::shared_ptr<const IMUData>&) {
  wheelfoot::runEncoder(env);
}

void WheelfootRecover::computeActions(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                                      std::shared_ptr<const IMUData>&) {
  wheelfoot::runPolicy(env);
}

void WheelfootRecover::starting(const quor::Time&) {
  loop_count_ = 0;
  recover_time_limit_ = 2.5;
  prepare_ratio_ = 0;
  prepare_ticks_ = 4.5 * robot_hw_->update_rate;
  prepared_ = right_fall_ = left_fall_ = middle_fall_ = false;
  env_.reset();
  if (env_.commands.size() > 3) env_.commands[3] = 0.65;
  recover_done_ = false;
  policy_ran_ = false;
  start_time_ = pointfoot::monotonicNow();
  final_ramp_ratio_ = 0;
  final_ramp_ticks_ = 2.0 * robot_hw_->update_rate;
  final_ramp_start_pos_.clear();
  report("recover", 0);
}

bool WheelfootRecover::classifyFall(const JointState& state, const IMUData& imu) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu.quat);
  const float pitch = degrees(zyx(1)), roll = degrees(zyx(2));
  int which;
  if (std::abs(pitch) < 30 && roll > 40 && roll < 110) {
    RECOVER_WARN("rightFall!");
    right_fall_ = true;
    kd_divisor_ = 0.8f;
    which = 1;
  } else if (std::abs(pitch) < 30 && roll > -110 && roll < -40) {
    RECOVER_WARN("leftFall!");
    left_fall_ = true;
    kd_divisor_ = 1.0f;
    which = 0;
  } else if (std::abs(pitch) < 35 && std::abs(roll) < 35) {
    RECOVER_WARN("headTop!");
    const auto& q = state.q;
    if (std::abs(q[0]) < 0.4 && std::abs(q[4]) < 0.4 && std::abs(q[2] - 1.36) < 0.2 && std::abs(q[6] + 1.36) < 0.2) {
      report("recover", 1);
      return false;
    }
    prepared_ = true;
    which = -1;
  } else {
    RECOVER_WARN("middleFall!");
    middle_fall_ = true;
    fall_pitch_positive_ = pitch > 0;
    kd_divisor_ = fall_pitch_positive_ ? 0.9f : 2.0f;
    which = fall_pitch_positive_ ? 2 : 3;
  }
  if (which >= 0 && !prepared_) recover_time_limit_ += 4.5;
  fall_joint_pos_.assign(kJoints, 0.0);
  for (size_t i = 0; i < state.na && i < kJoints; ++i) fall_joint_pos_[i] = state.q[i];
  if (which >= 0) recover_target_pose_ = pose(which);
  return true;
}

void WheelfootRecover::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  std::shared_ptr<JointCmd> cmd = robot_hw_->joint_cmd;
  if (recover_done_) return;
  const size_t na = state->na;
  if (na != env_.jointNames.size() || state->q.size() < na || state->v.size() < na || state->tau.size() < na ||
      !pointfoot::commandFits(*cmd, na)) {
    pointfoot::warnNoJointStates(last_warning_, false);
    return;
  }
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    env_.resetPolicyHistory();
    env_.headingTarget = 0;
    env_.headingYawRate = 0;
    env_.gaitPhase = 0;  // the gait clock restarts with the history
    forceStep_ = true;
  }
  guard_.keep(*cmd);
  tick(cmd, state, imu);
  guard_.check(*cmd, controller_name);
}

void WheelfootRecover::tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                            std::shared_ptr<const IMUData>& imu) {
  const size_t na = state->na;
  if (loop_count_ <= 0 && !classifyFall(*state, *imu)) return;

  if ((pointfoot::monotonicNow() - start_time_).toSec() > recover_time_limit_) {
    if (fallOverCheck(env_, cmd, state, imu)) {
      recover_done_ = true;
      for (size_t i = 0; i < na; ++i) writeJoint(*cmd, i, 0.0f, 0.0f, 0.0f, 6.0f);
      RECOVER_WARN(BOLD_BLUE("recover time exceeds limit!"));
      report("recover", -1, 2);
    } else {
      finalRamp(*cmd, *state);
    }
    return;
  }
  if (left_fall_ || right_fall_) {
    if (!prepared_)
      prepareRecoverModelBase(cmd, state, imu, true);
    else
      handleRecover(env_, cmd, state, imu);
  } else if (middle_fall_ && !prepared_) {
    prepareRecoverModelBase(cmd, state, imu, false);
  } else {
    handleRecover(env_, cmd, state, imu);
  }
  ++loop_count_;
}

void WheelfootRecover::finalRamp(JointCmd& cmd, const JointState& state) {
  const size_t na = std::min<size_t>(cmd.na, kJoints);
  if (final_ramp_start_pos_.empty()) final_ramp_start_pos_.assign(state.q.begin(), state.q.begin() + state.na);
  RECOVER_WARN(BOLD_BLUE("fall recover success, start prepare!"));
  if (final_ramp_ratio_ < 1.0) {
    const double r = final_ramp_ratio_;
    for (size_t i = 0; i < na && i < final_ramp_start_pos_.size(); ++i) {
      if (isWheel(i))
        writeJoint(cmd, i, 0.0f, 0.0f, 0.0f, 1.0f);
      else
        writeJoint(cmd, i, static_cast<float>((1 - r) * final_ramp_start_pos_[i] + r * prepare_pose_[i]), 0.0f, 50.0f,
                   6.0f);
    }
    final_ramp_ratio_ += 1.0 / final_ramp_ticks_;
    return;
  }
  recover_done_ = true;
  final_ramp_ratio_ = 0;
  start_time_ = pointfoot::monotonicNow();
  report("recover", 1);
}

void WheelfootRecover::prepareRecoverModelBase(std::shared_ptr<JointCmd>& cmd,
                                               std::shared_ptr<const JointState>& state,
                                               std::shared_ptr<const IMUData>& imu, bool sideFall) {
  if (prepare_ratio_ < 1.0) {
    pointfoot::writeSideMove(*cmd, std::min<size_t>(state->na, kJoints), prepare_ratio_, fall_joint_pos_,
                             recover_target_pose_, sideFall, left_fall_ ? 4 : 0, left_fall_ ? -0.6f : 0.4f);
    prepare_ratio_ += 1.0 / prepare_ticks_;
    return;
  }
  if (pointfoot::endSideMove(*imu, *state, recover_target_pose_, true, right_fall_, left_fall_, middle_fall_))
    report("recover", -1, 2);
  RECOVER_WARN(BOLD_BLUE("fall move finished!"));
  prepared_ = true;
  prepare_ratio_ = 0;
}

void WheelfootRecover::handleRecover(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd,
                                     std::shared_ptr<const JointState>& state, std::shared_ptr<const IMUData>& imu) {
  const wheelfoot::RobotCfg::ControlCfg& c = env.cfg.controlCfg;
  // The policy runs when the count is a multiple of the decimation, counting
  // from the activation's first cycle.
  if (loop_count_ % c.decimation == 0 || forceStep_) {
    forceStep_ = false;
    computeObservation(env, cmd, state, imu);
    computeEncoder(env, cmd, state, imu);
    computeActions(env, cmd, state, imu);
    policy_ran_ = true;
    wheelfoot::clipActions(env);
  }
  wheelfoot::writeCommands(env, *state, *cmd, kd_divisor_, true, debug_.data);
  pointfoot::PolicyTopics<WheelfootBase>::publish(topics_.obs_debug_pub_, debug_);
}

}  // namespace kest1a
