#include "kest1_controllers/common/walk.h"

#include <cmath>

namespace pointfoot {

WalkController::WalkController(const ModelTraits& traits)
    : PointfootBase(traits),
      modeDir_(std::string("/") + traits.token + "_pointfoot_walk/"),
      env_(traits.form, traits.walkContact ? 4 : 3) {}

bool WalkController::loadCfg(RuntimeEnv& env, const std::string& policy) {
  return env.loadCfg(modeDir_, policy, traits_.walkContact ? KeySet::Walk : KeySet::StandSit);
}

bool WalkController::loadModel(RuntimeEnv& env, const std::string& policy) {
  return env.loadModel(modeDir_, policy, traits_.walkContact);
}

bool WalkController::init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) {
  if (!loadCfg(env_, "policy_walk")) return false;
  if (!loadModel(env_, "policy_walk")) return false;
  guard_.setBounds(pointfoot::JointBounds::forJoints(env_.jointNames, pointfoot::JointBounds::robotUrdf()));
  return PointfootBase::init(robot_hw, node);
}

void WalkController::starting(const quor::Time&) {
  env_.reset();
  userCmd_.x = userCmd_.y = userCmd_.yaw = userCmd_.z = 0;
  tick_ = 0;
  report("walk", 0);
  report("walk", 1);
}

void WalkController::cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) {
  if (!operatorInputFinite({msg->linear.x, msg->linear.y, msg->angular.z, traits_.walkContact ? msg->linear.z : 0.0},
                           "\"/cmd_vel\""))
    return;
  auto rec = std::make_shared<UserCommand>();
  rec->x = std::max(-1.0, std::min(1.0, msg->linear.x));
  rec->y = std::max(-1.0, std::min(1.0, msg->linear.y));
  rec->yaw = std::max(-1.0, std::min(1.0, msg->angular.z));
  rec->z = traits_.walkContact ? msg->linear.z : 0.0;
  rec->stamp = quor::Time::monotonic();
  cmdBuffer_.writeNonRT(std::shared_ptr<const UserCommand>(std::move(rec)));
}

void WalkController::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  storeImuOffset(*msg);
}

void WalkController::computeObservation(RuntimeEnv& env, const JointState& state, const IMUData& imu) {
  const RobotCfg::EstimationCfg& est = env.cfg.estimation;
  const uint32_t na = state.na;

  // Extremes of the IMU acceleration and knee torque over the recent steps.
  auto& acc = env.imuAccHistory;
  if (!acc.empty() && static_cast<int64_t>(acc.size()) > est.imu_data_history_len) acc.erase(acc.begin());
  acc.push_back({imu.acc[0], imu.acc[1], imu.acc[2]});
  double maxX = 0, maxY = 0, minZ = 100;
  for (const auto& a : acc) {
    maxX = std::max(maxX, std::abs(a[0]));
    maxY = std::max(maxY, std::abs(a[1]));
    minZ = std::min(minZ, std::abs(a[2]));
  }
  env.maxImuAccX = static_cast<float>(maxX);
  env.maxImuAccY = static_cast<float>(maxY);
  if (traits_.inAirAccZ) env.minImuAccZ = static_cast<float>(minZ);

  auto& knee = env.kneeTorqueHistory;
  if (!knee.empty() && static_cast<int64_t>(knee.size()) > est.knee_tor_history_len) knee.erase(knee.begin());
  knee.push_back({na > 2 ? state.tau[2] : 0.0f, na > 5 ? state.tau[5] : 0.0f});
  float maxL = 0, maxR = 0;
  for (const auto& k : knee) {
    maxL = std::max(maxL, std::abs(k[0]));
    maxR = std::max(maxR, std::abs(k[1]));
  }
  env.maxLeftKneeTorque = maxL;
  env.maxRightKneeTorque = maxR;

  env.buildObservation(state, na, imu);

  // Contact observation: positions, velocities, torques, acceleration.
  const size_t n = static_cast<size_t>(env.actionsSize);
  double* c = env.contactObsBuffer.data();
  for (size_t i = 0; i < n; ++i) c[i] = (i < na ? state.q[i] : 0.0f) * env.cfg.obsScales.dofPos;
  for (size_t i = 0; i < n; ++i) c[n + i] = (i < na ? state.v[i] : 0.0f) * env.cfg.obsScales.dofVel;
  for (size_t i = 0; i < n; ++i) c[2 * n + i] = (i < na ? state.tau[i] : 0.0f) * env.cfg.obsScales.dofTor;
  for (size_t k = 0; k < 3; ++k) c[3 * n + k] = imu.acc[k];
  RuntimeEnv::pushHistory(env.oneHotEncoderInput, env.contactObsBuffer,
                          static_cast<size_t>(env.oneHotEncoderObsHistoryLength), env.firstObservation);
  env.commitObservation();

  const RobotCfg::UserCmdHeightCfg& u = env.cfg.userCmdHeightCfg;
  env.commands[0] = static_cast<float>(userCmd_.x * u.lin_vel_x);
  env.commands[1] = static_cast<float>(userCmd_.y * u.lin_vel_y);
  env.commands[2] = static_cast<float>(userCmd_.yaw * u.ang_vel_yaw);
  env.commands[3] = static_cast<float>((userCmd_.z * u.height_change_scale + u.nominal_height) * u.base_pos_z);
  publishObserver(env);
}

void WalkController::contactEstimation(std::shared_ptr<const IMUData>& imu) {
  RuntimeEnv& env = env_;
  const RobotCfg::EstimationCfg& est = env.cfg.estimation;
  const double f = (0.09 + userCmd_.z) / 0.18;
  env.imuAccXyThreshold = static_cast<float>(est.start_imu_acc_xy_threshold +
                                             (est.imu_acc_xy_threshold - est.start_imu_acc_xy_threshold) * f);
  env.kneeTorqueThreshold =
      static_cast<float>(est.knee_tor_threshold - (est.knee_tor_threshold - est.start_knee_tor_threshold) * f);

  const bool still = std::abs(env.commands[0]) <= 0.05 && std::abs(env.commands[1]) <= 0.05 &&
                     std::abs(env.commands[2]) <= 0.05 && env.commands[3] == prevHeight_;
  auto lifted = [&]() {
    const std::array<float, 2> tilt{est.imu_x_threshold, est.imu_y_threshold};
    const std::array<float, 2> knee{env.maxLeftKneeTorque, env.maxRightKneeTorque};
    if (traits_.inAirAccZ)
      return startContactEstimationIMUCondition(imu, {env.maxImuAccX, env.maxImuAccY, env.minImuAccZ},
                                                env.imuAccXyThreshold, est.imu_acc_z_threshold, tilt, knee,
                                                env.kneeTorqueThreshold);
    return startContactEstimationIMUCondition(imu, std::array<float, 2>{env.maxImuAccX, env.maxImuAccY},
                                              env.imuAccXyThreshold, tilt, knee, env.kneeTorqueThreshold);
  };

  switch (env.contactDetectionMode) {
    case DONT_DETECT:
      if (still) env.contactDetectionMode = PRE_DETECT;
      break;
    case PRE_DETECT:
      ++preDetectCount_;
      if (preDetectCount_ >= est.no_command_count && lifted()) {
        preDetectCount_ = 0;
        env.contactDetectionMode = DETECT;
      }
      break;
    case DETECT:
      if (!still) {
        env.contactDetectionMode = DONT_DETECT;
      } else if (env.contactProbability[0] >= est.start_threshold && lifted()) {
        env.contactEndCount = 0;
        env.contactDetectionMode = IN_AIR;
      }
      break;
    case IN_AIR:
      env.inAir = true;
      if (env.contactProbability[0] < est.end_threshold) ++env.contactEndCount;
      if (static_cast<float>(env.contactEndCount) >= est.threshold_count) {
        if (ifAbletToSwitchContact(imu)) env.inAir = false;
        env.contactDetectionMode = DONT_DETECT;
      }
      break;
  }
}

void WalkController::writeCommand(const JointState& state, JointCmd& cmd) {
  RuntimeEnv& env = env_;
  const uint32_t na = state.na;

  // One report per change of inAir.
  if (!env.inAir && !env.contactReported) {
    report("contact", 0, 0);
    env.contactReported = true;
  } else if (env.inAir && env.contactReported) {
    report("contact", -1, 2);
    env.contactReported = false;
  }

  writePolicyCommand(env, state, cmd, env.inAir, 10);
  float* t = &debug_.data[6 * static_cast<size_t>(na)];
  t[0] = static_cast<float>(env.contactProbability[0]);
  t[1] = static_cast<float>(env.contactProbability[1]);
  t[2] = env.cfg.estimation.start_threshold;
  t[3] = env.cfg.estimation.end_threshold;
  t[4] = env.maxImuAccX;
  t[5] = env.maxImuAccY;
  t[6] = traits_.inAirAccZ ? env.minImuAccZ : env.imuAccXyThreshold;
  t[7] = env.maxLeftKneeTorque;
  t[8] = env.maxRightKneeTorque;
  t[9] = env.kneeTorqueThreshold;
  publishDebug();
}

void WalkController::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  JointCmd& cmd = *robot_hw_->joint_cmd;
  const size_t joints = std::min(env_.defaultJointAngles.size(), env_.actions.size());
  if (!jointDataUsable(*state, cmd, joints, true)) return;
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    env_.resetFilters();
    preDetectCount_ = 0;
    forceStep_ = true;
  }
  guard_.keep(cmd);

  std::shared_ptr<const UserCommand> rec = cmdBuffer_.readFromRT();
  if (rec != cmdRecord_) {
    cmdRecord_ = rec;
    userCmd_ = *rec;
  }

  if (tick_ % env_.cfg.control.decimation == 0 || forceStep_) {
    forceStep_ = false;
    const ImuOffset offset = imuOffset();
    if (traits_.walkContact) {
      env_.imuRollOffset = offset.roll;
      env_.imuPitchOffset = offset.pitch;
      computeObservation(env_, *state, *imu);
      const RobotCfg::EstimationCfg& est = env_.cfg.estimation;
      if (static_cast<float>(tick_) > est.start_estimate_count && est.open_estimation == 1) {
        env_.computeOneHotEncoder();
        contactEstimation(imu);
      }
      env_.computeEncoder();
      env_.computeActions();
      clipActions(env_);
    } else {
      const RobotCfg::UserCmdCfg& u = env_.cfg.userCmdCfg;
      env_.commands[0] = static_cast<float>(userCmd_.x * u.lin_vel_x);
      env_.commands[1] = static_cast<float>(userCmd_.y * u.lin_vel_y);
      env_.commands[2] = static_cast<float>(userCmd_.yaw * u.ang_vel_yaw);
      standPolicyStep(env_, *state, *imu, offset);
    }
  }

  if (traits_.walkContact)
    writeCommand(*state, cmd);
  else
    writePolicyCommand(env_, *state, cmd);

  guard_.check(cmd, controller_name);

  // A silent operator stops horizontal motion; the height stays.
  if (quor::Time::monotonic() - userCmd_.stamp > quor::Duration(1, 0)) userCmd_.x = userCmd_.y = userCmd_.yaw = 0;
  ++tick_;
  if (traits_.walkContact) prevHeight_ = env_.commands[3];
}

}  // namespace pointfoot
