#pragma once
// Definitions of FootRecover (foot_recover.h); included by the one source of
// each foot type that instantiates it.
#include <algorithm>
#include <cmath>

#include "kest1_controllers/common/damping.h"
#include "kest1_controllers/common/foot_recover.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/log.h"

namespace pointfoot {

template <class D, class B, const RecoverTraits& T>
bool FootRecover<D, B, T>::init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) {
  return this->initPolicy(hw, node, env_, self().loadPolicy(env_));
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::starting(const quor::Time&) {
  env_.reset();
  self().startRun();
  loop_count_ = 0;
  right_fall_ = left_fall_ = middle_fall_ = recover_done_ = prepared_ = policy_ran_ = false;
  // A run stopped during its ramp must not leave the next one part-way.
  prepare_ratio_ = 0;
  prepare_ticks_ = 4.5 * this->robot_hw_->update_rate;
  recover_time_limit_ = 2.5;
  start_time_ = monotonicNow();
  final_ramp_ratio_ = 0;
  final_ramp_ticks_ = 2.0 * this->robot_hw_->update_rate;
  final_ramp_start_pos_.clear();
  this->report("recover", 0);
}

template <class D, class B, const RecoverTraits& T>
bool FootRecover<D, B, T>::classifyFall(const JointState& state, const IMUData& imu) {
  const Eigen::Vector3d zyx = imuZyx(imu.quat);
  const float pitch = degrees(zyx(1)), roll = degrees(zyx(2));
  int which;
  if (std::abs(pitch) < 30 && roll > 40 && roll < 110) {
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", "rightFall!");
    right_fall_ = true;
    which = 1;
  } else if (std::abs(pitch) < 30 && roll > -110 && roll < -40) {
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", "leftFall!");
    left_fall_ = true;
    which = 0;
  } else if (std::abs(pitch) < 35 && std::abs(roll) < 35) {
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", "%s", T.upright_log);
    const auto& q = state.q;
    const auto& p = T.prepare_pose;
    if (T.final_ramp && std::abs(q[0] - p[0]) < 0.4 && std::abs(q[4] - p[4]) < 0.4 && std::abs(q[2] - p[2]) < 0.2 &&
        std::abs(q[6] - p[6]) < 0.2) {
      this->report("recover", 1);
      return false;
    }
    prepared_ = true;
    if (T.upright_kd_divisor >= 0) kd_divisor_ = T.upright_kd_divisor;
    return true;
  } else {
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", "middleFall!");
    middle_fall_ = true;
    fall_pitch_positive_ = pitch > 0;
    which = fall_pitch_positive_ ? 2 : 3;
  }
  kd_divisor_ = T.kd_divisors[which];
  recover_time_limit_ += 4.5;
  fall_joint_pos_.assign(kJoints, 0.0);
  for (size_t i = 0; i < state.na && i < kJoints; ++i) fall_joint_pos_[i] = state.q[i];
  recover_target_pose_.assign(T.poses[which].begin(), T.poses[which].end());
  return true;
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = this->robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = this->robot_hw_->imu_buffer.readFromRT();
  std::shared_ptr<JointCmd> cmd = this->robot_hw_->joint_cmd;
  if (recover_done_) return;
  if (!this->policyInputsFit(*state, *cmd, env_.jointNames.size(), T.warn_flag)) return;
  if (!this->guard_.begin(*state, imu.get(), this->controller_name)) return;
  if (this->guard_.recovered()) {
    env_.resetPolicyHistory();
    self().restartFilters();
    env_.gaitPhase = 0;  // the gait clock restarts with the history
    this->forceStep_ = true;
  }
  this->guard_.keep(*cmd);
  tick(cmd, state, imu);
  this->guard_.check(*cmd, this->controller_name);
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::tick(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                                std::shared_ptr<const IMUData>& imu) {
  if (loop_count_ <= 0 && !classifyFall(*state, *imu)) return;
  if ((monotonicNow() - start_time_).toSec() > recover_time_limit_) {
    endOfBudget(cmd, state, imu);
    return;
  }
  if ((left_fall_ || right_fall_ || middle_fall_) && !prepared_)
    prepareRecoverModelBase(cmd, state, imu, !middle_fall_);
  else
    handleRecover(env_, cmd, state, imu);
  ++loop_count_;
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::endOfBudget(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                                       std::shared_ptr<const IMUData>& imu) {
  const bool fallen = this->fallOverCheck(env_, cmd, state, imu);
  if (!fallen) {
    if (T.final_ramp) {
      finalRamp(*cmd, *state);
      return;
    }
    recover_done_ = true;
    this->report("recover", 1);
    return;
  }
  if (T.final_ramp) recover_done_ = true;
  writeDamping(*cmd, state->na);
  QUOR_TRACE_FN(::quor::TRACE_WARN, "update", BOLD_BLUE("recover time exceeds limit!"));
  this->report("recover", -1, 2);
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::finalRamp(JointCmd& cmd, const JointState& state) {
  const size_t na = std::min<size_t>(cmd.na, kJoints);
  if (final_ramp_start_pos_.empty()) final_ramp_start_pos_.assign(state.q.begin(), state.q.begin() + state.na);
  QUOR_TRACE_FN(::quor::TRACE_WARN, "update", BOLD_BLUE("fall recover success, start prepare!"));
  if (final_ramp_ratio_ < 1.0) {
    const double r = final_ramp_ratio_;
    for (size_t i = 0; i < na && i < final_ramp_start_pos_.size(); ++i) {
      if ((i + 1) % 4 == 0)  // wheel: free
        writeJoint(cmd, i, 0.0f, 0.0f, 0.0f, 1.0f);
      else
        writeJoint(cmd, i, static_cast<float>((1 - r) * final_ramp_start_pos_[i] + r * T.prepare_pose[i]), 0.0f, 50.0f,
                   6.0f);
    }
    final_ramp_ratio_ += 1.0 / final_ramp_ticks_;
    return;
  }
  recover_done_ = true;
  final_ramp_ratio_ = 0;
  start_time_ = monotonicNow();
  this->report("recover", 1);
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::prepareRecoverModelBase(std::shared_ptr<JointCmd>& cmd,
                                                   std::shared_ptr<const JointState>& state,
                                                   std::shared_ptr<const IMUData>& imu, bool sideFall) {
  if (prepare_ratio_ < 1.0) {
    writeSideMove(*cmd, std::min<size_t>(state->na, kJoints), prepare_ratio_, fall_joint_pos_, recover_target_pose_,
                  sideFall, left_fall_ ? 4 : 0, left_fall_ ? T.left_offset : 0.4f);
    prepare_ratio_ += 1.0 / prepare_ticks_;
    return;
  }
  // End of the move: the policy takes over from the next cycle.
  if (endSideMove(*imu, *state, recover_target_pose_, T.hip_sum_single, right_fall_, left_fall_, middle_fall_))
    this->report("recover", -1, 2);
  if (T.final_ramp) QUOR_TRACE_FN(::quor::TRACE_WARN, "update", BOLD_BLUE("fall move finished!"));
  prepared_ = true;
  prepare_ratio_ = 0;
}

template <class D, class B, const RecoverTraits& T>
void FootRecover<D, B, T>::handleRecover(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd,
                                         std::shared_ptr<const JointState>& state,
                                         std::shared_ptr<const IMUData>& imu) {
  // The policy runs when the count is a multiple of the decimation, counting
  // from the activation's first cycle.
  if (loop_count_ % env.cfg.controlCfg.decimation == 0 || this->forceStep_) {
    this->forceStep_ = false;
    self().computeObservation(env, cmd, state, imu);
    self().computeEncoder(env, cmd, state, imu);
    self().computeActions(env, cmd, state, imu);
    policy_ran_ = true;
    clipActions(env.actions, env.cfg.clipActions);
  }
  self().writePolicyTargets(*state, *cmd);
  decltype(this->topics_)::publish(this->topics_.obs_debug_pub_, debug_);
}

}  // namespace pointfoot
