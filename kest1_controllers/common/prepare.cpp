#include "kest1_controllers/common/prepare.h"

namespace pointfoot {

PrepareController::PrepareController(const ModelTraits& traits)
    : PointfootBase(traits), targetPose_{0.0, 0.0, 0.9, 0.0, 0.0, -0.9} {
  startPose_.reserve(targetPose_.size());
}

void PrepareController::starting(const quor::Time&) {
  fraction_ = 0;
  goalReported_ = false;
  length_ = 2 * robot_hw_->update_rate;
  startPose_.clear();
  report("prepare", 0);
}

void PrepareController::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  JointCmd& cmd = *robot_hw_->joint_cmd;
  if (!jointDataUsable(*state, cmd, targetPose_.size(), false)) return;
  // A non-finite position must never become the start of the ramp.
  if (!guard_.begin(*state, nullptr, controller_name)) return;
  guard_.keep(cmd);

  if (startPose_.empty()) startPose_.assign(state->q.begin(), state->q.begin() + state->na);

  if (fraction_ < 1.0) {
    const size_t n = std::min<size_t>({cmd.na, startPose_.size(), targetPose_.size(), cmd.q.size(), cmd.v.size(),
                                       cmd.tau.size(), cmd.kp.size(), cmd.kd.size(), cmd.mode.size()});
    for (size_t i = 0; i < n; ++i) {
      cmd.q[i] = static_cast<float>((1 - fraction_) * startPose_[i] + fraction_ * targetPose_[i]);
      cmd.v[i] = 0.0f;
      cmd.kp[i] = 140.0f;
      cmd.kd[i] = 4.0f;
      cmd.tau[i] = 0.0f;
      cmd.mode[i] = 0;
    }
    fraction_ += 1.0 / length_;
    guard_.check(cmd, controller_name);
    return;
  }
  if (!goalReported_) {
    goalReported_ = true;
    report("prepare", 1);
  }
}

}  // namespace pointfoot
