#pragma once
// Prepare controller of the sole-foot and wheel-foot robots over their base:
// a 2 s joint-space ramp from the measured pose to a fixed pose, the goal
// report, then a fall watch that switches every joint to damping.
#include <array>
#include <memory>
#include <vector>

#include "kest1_controllers/common/damping.h"
#include "kest1_controllers/common/pointfoot_base.h"
#include "kest1_controllers/common/policy_topics.h"
#include "kest1_controllers/common/recover_support.h"

namespace pointfoot {

// Traits: pose, ramp gains of the leg joints, and whether every fourth joint
// is a wheel (position 0, kp 0, kd 1.0 during the ramp).
struct PrepareTraits {
  std::array<double, 8> pose;
  float kp, kd;
  bool wheels;
};

template <class Base, const PrepareTraits& Traits>
class FootPrepare : public Base {
 public:
  using typename Base::RuntimeEnv;

  FootPrepare() : target_pose_(Traits.pose.begin(), Traits.pose.end()) {}

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override { return Base::init(hw, node); }

  void starting(const quor::Time&) override {
    env_.fallen = false;
    ramp_fraction_ = 0;
    prepare_done_ = false;
    ramp_cycles_ = 2.0 * this->robot_hw_->update_rate;
    start_pose_.clear();
    this->report("prepare", 0);
  }

  void update(const quor::Time&, const quor::Duration&) override {
    std::shared_ptr<const JointState> state = this->robot_hw_->joint_state_buffer.readFromRT();
    std::shared_ptr<const IMUData> imu = this->robot_hw_->imu_buffer.readFromRT();
    std::shared_ptr<JointCmd> cmd = this->robot_hw_->joint_cmd;
    const size_t na = state->na;
    // The ramp writes the command's joints; both poses hold 8.
    if (na != target_pose_.size() || state->q.size() < na || !fits(*cmd, na)) {
      warnNoJointStates(lastWarning());
      return;
    }
    // A non-finite position must never become the start of the ramp.
    if (!this->guard_.begin(*state, prepare_done_ ? imu.get() : nullptr, this->controller_name)) return;
    this->guard_.keep(*cmd);
    step(cmd, state, imu);
    this->guard_.check(*cmd, this->controller_name);
  }

  double rampFraction() const { return ramp_fraction_; }
  bool prepareDone() const { return prepare_done_; }
  bool fallen() const { return env_.fallen; }

 private:
  void step(std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
            std::shared_ptr<const IMUData>& imu) {
    const size_t na = state->na;
    if (start_pose_.empty()) start_pose_.assign(state->q.begin(), state->q.begin() + na);
    if (prepare_done_) {
      if (this->fallOverCheck(env_, cmd, state, imu)) {
        if (env_.fallen) return;
        writeDamping(*cmd, na);
        env_.fallen = true;
        this->report("fallover", -1, 2);
        return;
      }
      if (env_.fallen) return;
    }
    if (ramp_fraction_ >= 1.0) {
      if (prepare_done_) return;
      prepare_done_ = true;
      this->report("prepare", 1);
      return;
    }
    const double s = ramp_fraction_;
    for (size_t i = 0; i < na; ++i) {
      if (Traits.wheels && (i + 1) % 4 == 0)
        write(*cmd, i, 0.0f, 0.0f, 1.0f);
      else
        write(*cmd, i, static_cast<float>((1 - s) * start_pose_[i] + s * target_pose_[i]), Traits.kp, Traits.kd);
    }
    ramp_fraction_ += 1.0 / ramp_cycles_;
  }

  static bool fits(const JointCmd& c, size_t na) { return commandFits(c, na); }
  static void write(JointCmd& c, size_t i, float q, float kp, float kd) { writeJoint(c, i, q, 0.0f, kp, kd); }
  // One throttle per class and process.
  static double& lastWarning() {
    static double last = -1.0;
    return last;
  }

  RuntimeEnv env_;
  double ramp_fraction_ = 0;
  double ramp_cycles_ = 0;
  bool prepare_done_ = false;
  std::vector<double> start_pose_;
  std::vector<double> target_pose_;
};

// Damping controller of another foot type: the point-foot damping cycle on
// that foot type's base.
template <class Base>
class FootDamping : public Base {
 public:
  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override { return Base::init(hw, node); }
  void starting(const quor::Time&) override { cycle_.starting(this->controller_name); }
  void update(const quor::Time&, const quor::Duration&) override {
    cycle_.update(*this->robot_hw_, this->controller_name);
  }

 private:
  DampingCycle cycle_;
};

}  // namespace pointfoot
