#include "kest1_controllers/kest1a/wheelfoot/recover/kest1a_wheelfoot_recover.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kest1_controllers/common/foot_recover_impl.h"
#include "kest1_controllers/common/recover_support.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {

constexpr const char* kPolicyDir = "/kest1a_wheelfoot_recover/policy_recover/";

}  // namespace

bool WheelfootRecover::loadCfg(RuntimeEnv& env) {
  // The heading hold divides by 100 / decimation.
  return wheelfoot::loadParams(env, quor::path::etc() + kPolicyDir + "params.yaml", 100, nullptr);
}

bool WheelfootRecover::loadModel(RuntimeEnv& env) {
  return wheelfoot::loadModels(
      env, quor::path::etc() + kPolicyDir + "policy/", "policy_recover",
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

  pointfoot::commitRecoverObservation(env.obsBuffer, env.firstObservation,
                                      pointfoot::firstCount(env.encoder.inputShapes), env.obsHistoryLength, cfg.clipObs,
                                      {env.obsHistory, env.obsHistoryCopy, env.observations, env.obsMessage});
  decltype(topics_)::publish(topics_.obs_data_pub_, env.obsMessage);
}

}  // namespace kest1a

template class pointfoot::FootRecover<kest1a::WheelfootRecover, kest1a::WheelfootBase, kest1a::kWheelfootRecoverTraits>;
