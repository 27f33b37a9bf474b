#pragma once
// Get-up controller of the sole-foot robot: the foot types' get-up flow
// (foot_recover.h) with the sole-foot postures and policy; after the budget
// an upright robot is done, a fallen one is held limp.
#include <string>
#include <vector>

#include "kest1_controllers/common/foot_recover.h"
#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"

namespace kest1a {

inline const pointfoot::RecoverTraits kSolefootRecoverTraits{
    {{{0.15f, 0.7f, -0.5, 1.0, -0.15f, 0.7f, 0.5, -1.0},    // left
      {0.15f, -0.7f, -0.5, 1.0, -0.15f, -0.7f, 0.5, -1.0},  // right
      {0.5, 0.0, 1.35f, 1.0, -0.5, -0.0, -1.35f, -1.0},     // middle, pitch > 0
      {0.5, -1.0, -0.4f, 1.0, -0.5, 1.0, 0.4f, -1.0}}},     // middle, pitch <= 0
    {0.8f, 0.6f, 0.8f, 0.6f},
    1.0f,
    "notFall!",
    -0.4f,
    false,
    false,
    {},
    true};

class SolefootRecover : public pointfoot::FootRecover<SolefootRecover, SolefootBase, kSolefootRecoverTraits> {
 public:
  // etc + "/kest1a_solefoot_recover/" + policyDir + "/params.yaml".
  bool loadCfg(RuntimeEnv& env, const std::string& policyDir);
  // The three models under policyDir + "/policy/", checked against the sizes.
  bool loadModel(RuntimeEnv& env, const std::string& policyDir);
  void computeObservation(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                          std::shared_ptr<const IMUData>& imu);
  void computeEncoder(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                      std::shared_ptr<const IMUData>& imu);
  void computeActions(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                      std::shared_ptr<const IMUData>& imu);

 private:
  friend class pointfoot::FootRecover<SolefootRecover, SolefootBase, kSolefootRecoverTraits>;
  bool loadPolicy(RuntimeEnv& env) { return loadCfg(env, "policy_recover") && loadModel(env, "policy_recover"); }
  void startRun() {}
  // The operator-command histories and the action filters.
  void restartFilters();
  // Targets of the eight legs from the actions under each joint's torque
  // window, the damping divided by the fall's divisor; the debug values.
  void writePolicyTargets(const JointState& state, JointCmd& cmd);
};

}  // namespace kest1a

extern template class pointfoot::FootRecover<kest1a::SolefootRecover, kest1a::SolefootBase,
                                             kest1a::kSolefootRecoverTraits>;
