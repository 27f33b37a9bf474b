#include "kest1_controllers/kest1a/wheelfoot/stair/kest1a_wheelfoot_stair.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kest1_controllers/common/damping.h"
#include "kest1_controllers/common/param_reader.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {
constexpr const char* kPolicyDir = "/kest1a_wheelfoot_stair/policy_stair/";
}  // namespace

WheelfootStair::~WheelfootStair() { topics_.closeSubscriptions(); }

bool WheelfootStair::init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) {
  return initPolicy(hw, node, env_, loadCfg(env_) && loadModel(env_));
}

bool WheelfootStair::loadCfg(RuntimeEnv& env) {
  return wheelfoot::loadParams(
      env, quor::path::etc() + kPolicyDir + "params.yaml", std::numeric_limits<int>::max(),
      [this](const YAML::Node& doc) {
        LowPassFilter_Stair f;
        f.time_constant = pointfoot::params::readNotNegative(doc, {"user_cmd_scales", "lpf", "YAW"});
        cmd_filters_.push_back(f);
      });
}

bool WheelfootStair::loadModel(RuntimeEnv& env) {
  // Observation: 3 + 3 + (A - 2) + J + A + 2 + 4 values.
  return wheelfoot::loadModels(
      env, quor::path::etc() + kPolicyDir + "policy/", "policy_stair",
      10 + 2 * static_cast<int64_t>(env.actionsSize) + static_cast<int64_t>(env.jointNames.size()));
}

void WheelfootStair::cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) {
  if (!msg) return;
  if (!inputFinite({msg->linear.x, msg->angular.z}, "\"/cmd_vel\"")) return;
  auto rec = std::make_shared<CmdVel>();
  rec->seq = ++cmd_seq_in_;
  rec->vx = std::max(std::min(msg->linear.x, 1.0), -1.0);
  rec->wz = std::max(std::min(msg->angular.z, 1.0), -1.0);
  rec->time = pointfoot::monotonicNow();
  cmd_vel_.writeNonRT(std::shared_ptr<const CmdVel>(std::move(rec)));
}

void WheelfootStair::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  storeImuOffset(msg);
}

// The newest "/cmd_vel" reaches `commands` on the control thread only; with
// apply false it is marked as used without effect.
void WheelfootStair::takeCmdVel(bool apply) {
  std::shared_ptr<const CmdVel> rec = cmd_vel_.readFromRT();
  if (!rec || rec->seq == cmd_seq_used_) return;
  cmd_seq_used_ = rec->seq;
  if (!apply || env_.commands.size() < 3) return;
  env_.commands[0] = rec->vx;
  env_.commands[1] = 0.0;
  env_.commands[2] = rec->wz;
  last_cmd_time_ = rec->time;
}

void WheelfootStair::starting(const quor::Time&) {
  // Commands received while stopped are not carried into the run.
  takeCmdVel(false);
  env_.reset();
  loop_count_ = 0;
  report("stair", 0);
}

void WheelfootStair::computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>&,
                                        std::shared_ptr<const JointState>& state, std::shared_ptr<const IMUData>& imu) {
  const wheelfoot::RobotCfg& cfg = env.cfg;
  env.gaitPhase += 0.03;
  if (env.gaitPhase > 1.0) env.gaitPhase = 0;
  double* o = wheelfoot::startObservation(env, *offset_.readFromRT(), *imu, *state);
  *o++ = std::sin(2 * M_PI * env.gaitPhase);
  *o++ = std::cos(2 * M_PI * env.gaitPhase);
  for (double c : {1.5, 0.5, 0.5, 0.15}) *o++ = c;

  const double scales[3] = {cfg.userCmdCfg.lin_vel_x, cfg.userCmdCfg.lin_vel_y, cfg.userCmdCfg.ang_vel_yaw};
  for (size_t i = 0; i < env.scaledCommands.size(); ++i)
    env.scaledCommands[i] = env.commands[i] * (i < 3 ? scales[i] : 0.0);

  pointfoot::commitRecoverObservation(env.obsBuffer, env.firstObservation,
                                      pointfoot::firstCount(env.encoder.inputShapes), env.obsHistoryLength, cfg.clipObs,
                                      {env.obsHistory, env.obsHistoryCopy, env.observations, env.obsMessage});
  decltype(topics_)::publish(topics_.obs_data_pub_, env.obsMessage);
}

void WheelfootStair::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  std::shared_ptr<JointCmd> cmd = robot_hw_->joint_cmd;
  if (!policyInputsFit(*state, *cmd, env_.jointNames.size(), true)) return;
  if (env_.fallen) return;
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    // Observation history, actions and the yaw command filter start afresh.
    env_.resetPolicyHistory();
    for (auto& f : cmd_filters_) f.output = 0;
    env_.gaitPhase = 0;  // the gait clock restarts with the history
    forceStep_ = true;
  }
  guard_.keep(*cmd);
  tick(cmd, state, imu);
  guard_.check(*cmd, controller_name);
}

void WheelfootStair::tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                          std::shared_ptr<const IMUData>& imu) {
  if (fallOverCheck(env_, cmd, state, imu)) {
    env_.fallen = true;
    pointfoot::writeDamping(*cmd, state->na);
    report("fallover", -1, 2);
    return;
  }
  takeCmdVel(true);
  if (loop_count_ % env_.cfg.controlCfg.decimation == 0 || forceStep_) {
    forceStep_ = false;
    LowPassFilter_Stair& f = cmd_filters_.front();
    const double k = filter_dt_ / (f.time_constant + filter_dt_);
    f.output = (1 - k) * f.output + k * env_.commands[2];
    env_.commands[2] = f.output;
    computeObservation(env_, cmd, state, imu);
    computeEncoder(env_, cmd, state, imu);
    computeActions(env_, cmd, state, imu);
    pointfoot::clipActions(env_.actions, env_.cfg.clipActions);
  }
  wheelfoot::writeCommands(env_, *state, *cmd, 1.0f, false, debug_.data);
  decltype(topics_)::publish(topics_.obs_debug_pub_, debug_);
  if ((pointfoot::monotonicNow() - last_cmd_time_).toSec() > 1.0) {
    env_.commands[0] = 0.0;
    env_.commands[2] = 0.0;
  }
  ++loop_count_;
}

}  // namespace kest1a
