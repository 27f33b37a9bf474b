#include "kest1_controllers/common/sit.h"

#include "kest1_controllers/common/damping.h"

namespace pointfoot {

namespace {
constexpr std::array<double, 6> kStartPose{0.0, 0.0, 0.9, 0.0, 0.0, -0.9};
constexpr std::array<double, 6> kSitPose{0.2, -1.0, 1.3, -0.2, 1.0, -1.3};
}  // namespace

SitController::SitController(const ModelTraits& traits)
    : PointfootBase(traits), modeDir_(std::string("/") + traits.token + "_pointfoot_sit/"), env_(traits.form, 4) {}

bool SitController::loadCfg(RuntimeEnv& env, const std::string& policy) {
  return env.loadCfg(modeDir_, policy, KeySet::StandSit);
}

bool SitController::loadModel(RuntimeEnv& env, const std::string& policy) {
  return env.loadModel(modeDir_, policy, false);
}

bool SitController::init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) {
  if (!loadCfg(env_, "policy_sit")) return false;
  if (!loadModel(env_, "policy_sit")) return false;
  guard_.setBounds(pointfoot::JointBounds::forJoints(env_.jointNames, pointfoot::JointBounds::robotUrdf()));
  return PointfootBase::init(robot_hw, node);
}

void SitController::starting(const quor::Time&) {
  env_.reset();
  tick_ = 0;
  done_ = false;
  fraction_ = 0;
  captured_ = false;
  length_ = 2.4 * robot_hw_->update_rate;
  startPose_ = kStartPose;
  sitPose_ = kSitPose;
  report("sit", 0);
}

void SitController::cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) {
  // Only the operator-shifted schedule takes a sit command.
  if (traits_.sit != SitSchedule::OperatorShifted) return;
  auto rec = std::make_shared<SitCommand>();
  if (!operatorInputFinite({msg->linear.z}, "\"/cmd_vel\"")) return;
  rec->c = std::max(-1.0, std::min(1.0, msg->linear.z));
  sitBuffer_.writeNonRT(std::shared_ptr<const SitCommand>(std::move(rec)));
}

void SitController::imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
  storeImuOffset(*msg);
}

void SitController::damp(const JointState& state, JointCmd& cmd) {
  writeDamping(cmd, state.na);
  done_ = true;
  report("sit", 1);
}

void SitController::update(const quor::Time&, const quor::Duration&) {
  if (done_) return;
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  std::shared_ptr<const IMUData> imu = robot_hw_->imu_buffer.readFromRT();
  JointCmd& cmd = *robot_hw_->joint_cmd;
  size_t joints = std::min(env_.defaultJointAngles.size(), env_.actions.size());
  if (traits_.sit != SitSchedule::Short) joints = std::min(joints, startPose_.size());
  if (!jointDataUsable(*state, cmd, joints, true)) return;
  if (!guard_.begin(*state, imu.get(), controller_name)) return;
  if (guard_.recovered()) {
    env_.resetFilters();
    forceStep_ = true;
  }
  guard_.keep(cmd);
  tick(*state, *imu, cmd);
  guard_.check(cmd, controller_name);
}

void SitController::tick(const JointState& st, const IMUData& im, JointCmd& cmd) {
  const JointState* state = &st;
  const IMUData* imu = &im;
  const double n = static_cast<double>(tick_);
  auto policyTick = [&]() {
    if (tick_ % env_.cfg.control.decimation == 0 || forceStep_) {
      forceStep_ = false;
      const RobotCfg::UserCmdPosZCfg& u = env_.cfg.userCmdPosZCfg;
      env_.commands[0] = static_cast<float>(env_.rawCommand[0] * u.lin_vel_x);
      env_.commands[1] = static_cast<float>(env_.rawCommand[1] * u.lin_vel_y);
      env_.commands[2] = static_cast<float>(env_.rawCommand[2] * u.base_pos_z);
      env_.commands[3] = static_cast<float>(env_.rawCommand[3] * u.ang_vel_yaw);
      standPolicyStep(env_, *state, *imu, imuOffset());
    }
    writePolicyCommand(env_, *state, cmd);
  };

  if (traits_.sit == SitSchedule::Short) {
    if (n < 1200)
      policyTick();
    else
      damp(*state, cmd);
    env_.rawCommand[2] = 1.32 - 0.0005 * n;
    ++tick_;
    return;
  }

  const double c = traits_.sit == SitSchedule::OperatorShifted ? sitBuffer_.readFromRT()->c : 0.0;
  const double shift = 1500 * c;
  // Capture and damping fall on the first tick at or past their boundary,
  // so a shift that is not a whole number of ticks still completes the run.
  if (n < 1500 + shift) {
    policyTick();
  } else if (!captured_) {
    for (uint32_t i = 0; i < state->na; ++i) startPose_[i] = state->q[i];
    captured_ = true;
  } else if (n <= 2700 + shift) {
    if (fraction_ < 1.0) {
      for (uint32_t i = 0; i < state->na; ++i) {
        cmd.q[i] = static_cast<float>((1 - fraction_) * startPose_[i] + fraction_ * sitPose_[i]);
        cmd.v[i] = 0.0f;
        cmd.kp[i] = 190.0f;
        cmd.kd[i] = 6.0f;
        cmd.tau[i] = 0.0f;
        cmd.mode[i] = 0;
      }
      fraction_ += 1.0 / length_;
    }
  } else if (n >= 2900 + shift) {
    damp(*state, cmd);
  }

  const double v = n * (c >= 0 ? 0.00025 : 0.00038);
  env_.rawCommand[3] = v >= 0.5 ? 0.5 : v;
  ++tick_;
}

}  // namespace pointfoot
