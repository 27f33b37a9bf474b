#pragma once
// Get-up controller of the wheel-foot robot: the foot types' get-up flow
// (foot_recover.h) with the wheel-foot postures and policy; after the budget
// it either goes limp (still fallen) or ramps to the prepare pose.
#include <string>
#include <vector>

#include "kest1_controllers/common/foot_recover.h"
#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"

namespace kest1a {

// Wheels (every fourth joint) at 0 in every posture.
inline const pointfoot::RecoverTraits kWheelfootRecoverTraits{
    {{{0.15f, 0.7f, -0.5, 0, -0.15f, 0.7f, 0.5, 0},    // left
      {0.15f, -0.7f, -0.5, 0, -0.15f, -0.7f, 0.5, 0},  // right
      {0.5, 0, -0.2f, 0, -0.5, 0, 0.2f, 0},            // middle, forward
      {0.5, -1.0, -0.2f, 0, -0.5, 1.0, 0.2f, 0}}},     // middle, backward
    {1.0f, 0.8f, 0.9f, 2.0f},
    -1.0f,
    "headTop!",
    -0.6f,
    true,
    true,
    {0, 0, 1.36, 0, 0, 0, -1.36, 0},
    false};

class WheelfootRecover : public pointfoot::FootRecover<WheelfootRecover, WheelfootBase, kWheelfootRecoverTraits> {
 public:
  // etc + "/kest1a_wheelfoot_recover/policy_recover/params.yaml".
  bool loadCfg(RuntimeEnv& env);
  // The three models under policy_recover/policy/, checked against the sizes.
  bool loadModel(RuntimeEnv& env);
  void computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                          std::shared_ptr<const IMUData>& imu);

 private:
  friend class pointfoot::FootRecover<WheelfootRecover, WheelfootBase, kWheelfootRecoverTraits>;
  bool loadPolicy(RuntimeEnv& env) { return loadCfg(env) && loadModel(env); }
  // The wheel-foot policy starts with the fourth command at 0.65.
  void startRun() {
    if (env_.commands.size() > 3) env_.commands[3] = 0.65;
  }
  // The heading hold.
  void restartFilters() {
    env_.headingTarget = 0;
    env_.headingYawRate = 0;
  }
  void writePolicyTargets(const JointState& state, JointCmd& cmd) {
    wheelfoot::writeCommands(env_, state, cmd, kd_divisor_, true, debug_.data);
  }
};

}  // namespace kest1a

extern template class pointfoot::FootRecover<kest1a::WheelfootRecover, kest1a::WheelfootBase,
                                             kest1a::kWheelfootRecoverTraits>;
