#include "kest1_controllers/common/pointfoot_base.h"

#include <controller_msgs/RobotObserver.h>

#include "quor/os/node_handle_base.h"
#include "robotkit/diagnostics.h"

namespace pointfoot {

namespace {
DiagnosticSink& sink() {
  static DiagnosticSink s;
  return s;
}
}  // namespace

void setDiagnosticSink(DiagnosticSink s) { sink() = std::move(s); }

PointfootBase::PointfootBase(const ModelTraits& traits) : traits_(traits) {}

PointfootBase::~PointfootBase() { closeSubscriptions(); }

void PointfootBase::closeSubscriptions() {
  imu_offset_sub_.reset();
  cmd_vel_sub_.reset();
}

bool PointfootBase::operatorInputFinite(std::initializer_list<double> values, const char* topic) {
  return inputGuard_.accept(values, controller_name, topic);
}

void PointfootBase::storeImuOffset(const quor::std_msgs::Float64Array& msg) {
  if (msg.data.size() < 2) return;
  if (!operatorInputFinite({msg.data[0], msg.data[1]}, "\"/imu_offset\"")) return;
  auto rec = std::make_shared<ImuOffset>();
  rec->roll = msg.data[0];
  rec->pitch = msg.data[1];
  offsetBuffer_.writeNonRT(std::shared_ptr<const ImuOffset>(std::move(rec)));
}

bool PointfootBase::init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) {
  obs_debug_pub_ = quor::nh::advertise<quor::std_msgs::Float32MultiArray>("/obs_debug_info", false, 1);
  obs_pub_ = quor::nh::advertise<quor::controller_msgs::RobotObserver>("/obs_data", false, 1);
  cmd_vel_sub_ = std::make_shared<quor::Subscriber<quor::geometry_msgs::Twist, PointfootBase>>(
      "/cmd_vel", &PointfootBase::cmdVelCallback, this);
  quor::nh()->subscribe(*cmd_vel_sub_, false, false, -1);
  imu_offset_sub_ = std::make_shared<quor::Subscriber<quor::std_msgs::Float64Array, PointfootBase>>(
      "/imu_offset", &PointfootBase::imuOffsetCallback, this);
  quor::nh()->subscribe(*imu_offset_sub_, true, false, -1);
  return true;
}

bool PointfootBase::fallOverCheck(RuntimeEnv&, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                                  std::shared_ptr<const IMUData>& imu) {
  return fallenOver(imuZyx(imu->quat));
}

bool PointfootBase::ifAbletToSwitchContact(std::shared_ptr<const IMUData>& imu) {
  return levelForContact(imuZyx(imu->quat));
}

bool PointfootBase::startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, std::array<float, 3> acc,
                                                       float accXyThreshold, float accZThreshold,
                                                       std::array<float, 2> tiltThreshold,
                                                       std::array<float, 2> kneeTorque, float kneeTorqueThreshold) {
  return inAirCondition(imuZyx(imu->quat), acc, accXyThreshold, accZThreshold, tiltThreshold, kneeTorque,
                        kneeTorqueThreshold, true);
}

bool PointfootBase::startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, std::array<float, 2> acc,
                                                       float accXyThreshold, std::array<float, 2> tiltThreshold,
                                                       std::array<float, 2> kneeTorque, float kneeTorqueThreshold) {
  return inAirCondition(imuZyx(imu->quat), {acc[0], acc[1], 0.0f}, accXyThreshold, 0.0f, tiltThreshold, kneeTorque,
                        kneeTorqueThreshold, false);
}

void reportDiagnostic(const char* frame_id, int code, int level, const std::string& message) {
  if (sink()) {
    sink()("controller", frame_id, code, level, message);
    return;
  }
  robotkit::Diagnostics::publish("controller", frame_id, code, level, message);
}

void PointfootBase::report(const char* frame_id, int code, int level) const {
  reportDiagnostic(frame_id, code, level, controller_name);
}

bool PointfootBase::jointDataUsable(const JointState& state, const JointCmd& cmd, size_t joints, bool needVelTau) {
  const size_t na = state.na;
  if (na == 0 || na > joints || state.q.size() < na) return false;
  if (needVelTau && (state.v.size() < na || state.tau.size() < na)) return false;
  return cmd.q.size() >= na && cmd.v.size() >= na && cmd.tau.size() >= na && cmd.kp.size() >= na &&
         cmd.kd.size() >= na && cmd.mode.size() >= na;
}

void PointfootBase::clipActions(RuntimeEnv& env) {
  const double clip = env.cfg.clipActions;
  for (float& a : env.actions) a = static_cast<float>(std::max(std::min(static_cast<double>(a), clip), -clip));
}

void PointfootBase::standPolicyStep(RuntimeEnv& env, const JointState& state, const IMUData& imu,
                                    const ImuOffset& offset) {
  env.imuRollOffset = offset.roll;
  env.imuPitchOffset = offset.pitch;
  env.buildObservation(state, state.na, imu);
  env.commitObservation();
  publishObserver(env);
  env.computeEncoder();
  env.computeActions();
  clipActions(env);
}

void PointfootBase::writePolicyCommand(RuntimeEnv& env, const JointState& state, JointCmd& cmd, bool inAir,
                                       size_t trailer) {
  const uint32_t na = state.na;
  const double kp = env.cfg.control.stiffness;
  const double kd = env.cfg.control.damping;
  const float s = env.cfg.control.action_scale_pos;
  const double limit = env.cfg.control.user_torque_limit;
  debug_.data.resize(6 * static_cast<size_t>(na) + trailer);
  for (uint32_t i = 0; i < na; ++i) {
    const double q = state.q[i];
    const double v = state.v[i];
    const double q0 = env.defaultJointAngles[i];
    const float a = torqueWindow(env.actions[i], q, v, q0, kp, kd, s, limit);
    env.actions[i] = a;
    float target;
    if (!inAir) {
      target = static_cast<float>(static_cast<double>(s * a) + q0);
      cmd.kp[i] = static_cast<float>(kp);
      cmd.kd[i] = static_cast<float>(kd);
    } else {
      target = static_cast<float>(i < env.inAirJointPose.size() ? env.inAirJointPose[i] : q0);
      cmd.kp[i] = 5.0f;
      cmd.kd[i] = 1.5f;
    }
    cmd.q[i] = target;
    cmd.v[i] = 0.0f;
    cmd.tau[i] = 0.0f;
    cmd.mode[i] = 0;
    env.lastActions[i] = a;
    float* d = &debug_.data[6 * i];
    d[0] = target;
    d[1] = state.q[i];
    d[2] = target - state.q[i];
    d[3] = state.v[i];
    d[4] = state.tau[i];
    // The PD law's torque at the configured gains, the damping term in
    // single precision as the back-ends apply it.
    d[5] = static_cast<float>((static_cast<double>(target) - q) * kp -
                              static_cast<double>(state.v[i] * static_cast<float>(kd)));
  }
  if (trailer == 0) publishDebug();
}

void PointfootBase::publishObserver(const RuntimeEnv& env) {
  if (obs_pub_ && obs_pub_->getNumSubscribers() > 0) obs_pub_->publish(env.observer);
}

void PointfootBase::publishDebug() {
  if (obs_debug_pub_ && obs_debug_pub_->getNumSubscribers() > 0) obs_debug_pub_->publish(debug_);
}

}  // namespace pointfoot
