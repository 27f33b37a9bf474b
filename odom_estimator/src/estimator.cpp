#include "odom_estimator/src/estimator.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "quor/robot_common/plausible_limits.h"
#include "quor/tf/stamped_transform.h"
#include "quor/tf/transform_broadcaster.h"
#include "quor/tf/transform_datatypes.h"
#include "robotkit/attitude.h"
#include "robotkit/mtrace.h"

namespace odom_estimator {

namespace {

constexpr double kDt = 0.01;  // fixed step length; sample times are not used
constexpr double kGravity = 9.81;
constexpr int kNv = 14;
// Beyond these the filter has diverged: no wheel-foot robot moves this fast
// or this far, and no wheel lies this far from the base.
constexpr double kMaxBaseSpeed = 20.0;     // m/s
constexpr double kMaxDistance = 1.0e5;     // m
constexpr double kMaxFootDistance = 5.0;   // m from the base
// A joint speed limit for joints the model gives none.
constexpr double kDefaultJointSpeed = 40.0;  // rad/s

Eigen::Matrix3d rotY(double angle) {
  return robotkit::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(0.0, angle, 0.0));
}

template <class V>
bool allFinite(const V& v, std::size_t n) {
  if (v.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(static_cast<double>(v[i]))) return false;
  return true;
}

}  // namespace

DataSets::DataSets() {
  jointState.na = 8;
  jointState.q.assign(8, 0.0f);
  jointState.v.assign(8, 0.0f);
  jointState.vd.assign(8, 0.0f);
  jointState.tau.assign(8, 0.0f);
  jointCmd.na = 8;
  jointCmd.q.assign(8, 0.0f);
  jointCmd.v.assign(8, 0.0f);
  jointCmd.tau.assign(8, 0.0f);
  jointCmd.kp.assign(8, 0.0f);
  jointCmd.kd.assign(8, 0.0f);
  jointCmd.mode.assign(8, 0);
  imuData.quat[0] = 1.0;
}

std::string lookupModelIds(RobotModelData& rd) {
  const rbd::Model& m = rd.model;
  std::vector<std::string> missing;
  auto frame = [&](const std::string& name, std::uint64_t& id) {
    std::size_t f = static_cast<std::size_t>(m.nframes);
    try {
      f = m.getFrameId(name, rbd::BODY);
    } catch (const std::exception&) {
      missing.push_back("frame " + name + " (several)");
      return;
    }
    if (f >= static_cast<std::size_t>(m.nframes)) missing.push_back("frame " + name);
    id = f;
  };
  auto joint = [&](const std::string& name, std::uint64_t& id) {
    const std::size_t j = m.getJointId(name);
    if (j >= static_cast<std::size_t>(m.njoints)) missing.push_back("joint " + name);
    id = j;
  };
  frame("wheel_L_Link", rd.flID);
  frame("wheel_R_Link", rd.frID);
  joint("hip_L_Joint", rd.hlID);
  joint("hip_R_Joint", rd.hrID);
  joint("knee_L_Joint", rd.knee_L_Joint_ID);
  joint("knee_R_Joint", rd.knee_R_Joint_ID);
  joint("abad_L_Joint", rd.abad_L_Joint_ID);
  joint("abad_R_Joint", rd.abad_R_Joint_ID);
  frame("base_Link", rd.baseID);
  std::ostringstream out;
  if (!missing.empty()) {
    out << "robot model lacks";
    for (std::size_t i = 0; i < missing.size(); ++i) out << (i ? ", " : " ") << missing[i];
    return out.str();
  }
  if (m.nv != kNv) {
    out << "robot model has nv = " << m.nv << ", expected " << kNv
        << " (floating root and abad, hip, knee, wheel of each leg)";
    return out.str();
  }
  // Velocity index each joint must have: left leg 6..9, right leg 10..13.
  struct Slot {
    const char* what;
    std::size_t joint;
    int idx_v;
  };
  const Slot slots[] = {
      {"abad_L_Joint", rd.abad_L_Joint_ID, 6}, {"hip_L_Joint", rd.hlID, 7},
      {"knee_L_Joint", rd.knee_L_Joint_ID, 8}, {"joint of wheel_L_Link", m.frames[rd.flID].parent, 9},
      {"abad_R_Joint", rd.abad_R_Joint_ID, 10}, {"hip_R_Joint", rd.hrID, 11},
      {"knee_R_Joint", rd.knee_R_Joint_ID, 12}, {"joint of wheel_R_Link", m.frames[rd.frID].parent, 13},
  };
  for (const Slot& s : slots) {
    if (m.idx_vs[s.joint] != s.idx_v || m.nvs[s.joint] != 1) {
      out << "robot model joint order: " << s.what << " is at velocity index " << m.idx_vs[s.joint]
          << ", expected " << s.idx_v;
      return out.str();
    }
  }
  return "";
}

Eigen::Matrix4d Estimator::defaultMarksetToImu() {
  Eigen::Matrix4d t;
  t << 0.863505, 0.497479, 0.0829102, -0.0270372,  //
      -0.063206, -0.0563507, 0.996408, -0.0673925,  //
      0.500365, -0.865643, -0.0172151, 0.035574,    //
      0, 0, 0, 1;
  return t;
}

Estimator::Estimator(RobotModelData* model, EstimatedState* state, MeasuredState* data)
    : model_(model), state_(state), data_(data) {
  nv_ = model_->model.nv;
  g = Eigen::VectorXd::Zero(2 * nv_);
  kin_ = rbd::Data(model_->model);
  T_extern_markset_to_imu = defaultMarksetToImu();
  for (auto& m : imuMatrices) m.setIdentity();
  status.header.frame_id = "odom";
  setup();
}

Estimator::~Estimator() = default;

void Estimator::setup() {
  x.setZero();
  ps.setZero();
  vs.setZero();
  A.setIdentity();
  Q0.setIdentity();
  P = 100.0 * Matrix12::Identity();
  R0.setIdentity();
  B.setZero();
  H.setZero();
  H.block<3, 3>(0, 0).setIdentity();
  H.block<3, 3>(0, 6) = -Eigen::Matrix3d::Identity();
  H.block<3, 3>(3, 0).setIdentity();
  H.block<3, 3>(3, 9) = -Eigen::Matrix3d::Identity();
  H.block<3, 3>(6, 3).setIdentity();
  H.block<3, 3>(9, 3).setIdentity();
  H(12, 8) = 1.0;
  H(13, 11) = 1.0;
  pz.setZero();
  d.setZero();
  e.setZero();
  vr.setZero();
  u.setZero();
  y.setZero();
  k.setZero();
  Q.setIdentity();
  R.setIdentity();
  a.setZero();
}

bool Estimator::warnAllowed(int which) {
  const double now = quor::Time::WallTime().toSec();
  if (now - last_warn_[which] < 1.0) return false;
  last_warn_[which] = now;
  return true;
}

bool Estimator::estimate(double& t, int rate, bool rollingContact) {
  const auto& imu = data_->imuData;
  const auto& js = data_->jointState;
  if (!allFinite(imu.quat, 4) || !allFinite(imu.acc, 3) || !allFinite(imu.gyro, 3) || !allFinite(js.q, 8) ||
      !allFinite(js.v, 8)) {
    if (warnAllowed(0))
      robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__,
                       "estimator input holds a non-finite value or fewer than 8 joints: step skipped");
    return false;
  }
  // A sample no sensor could measure is a fault, not motion: refused like a
  // non-finite one (clamping it would still move the estimate by metres).
  const std::string absurd = implausibleInput();
  if (!absurd.empty()) {
    if (warnAllowed(0))
      robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "estimator input refused (%s): step skipped",
                       absurd.c_str());
    return false;
  }
  sampleTime = t;
  orientationEstimator();
  Update(t, quor::Duration(static_cast<double>(rate)), rollingContact);
  resetIfDiverged();
  return true;
}

std::string Estimator::implausibleInput() const {
  using namespace quor::robot_common;
  const auto& imu = data_->imuData;
  const auto& js = data_->jointState;
  char buf[160];
  for (int i = 0; i < 3; ++i) {
    if (std::abs(imu.gyro[i]) > kMaxAngularRate) {
      std::snprintf(buf, sizeof buf, "angular rate %d = %g rad/s", i, static_cast<double>(imu.gyro[i]));
      return buf;
    }
    if (std::abs(imu.acc[i]) > kMaxAcceleration) {
      std::snprintf(buf, sizeof buf, "acceleration %d = %g m/s^2", i, static_cast<double>(imu.acc[i]));
      return buf;
    }
  }
  const Eigen::VectorXd& limits = model_->model.velocityLimit;
  for (int i = 0; i < 8; ++i) {
    const int iv = 6 + i;
    double limit = iv < limits.size() ? limits(iv) : 0.0;
    if (!std::isfinite(limit) || limit <= 0.0) limit = kDefaultJointSpeed;
    if (std::abs(static_cast<double>(js.v[i])) > limit * kJointVelocityFactor) {
      std::snprintf(buf, sizeof buf, "joint %d speed = %g rad/s", i, static_cast<double>(js.v[i]));
      return buf;
    }
  }
  return std::string();
}

void Estimator::resetIfDiverged() {
  const char* why = nullptr;
  if (!x.allFinite() || !P.allFinite()) why = "not finite";
  else if (x.segment<3>(3).norm() > kMaxBaseSpeed) why = "base speed";
  else if (x.head<3>().norm() > kMaxDistance) why = "base position";
  else if ((x.segment<3>(6) - x.head<3>()).norm() > kMaxFootDistance ||
           (x.segment<3>(9) - x.head<3>()).norm() > kMaxFootDistance)
    why = "wheel position";
  if (!why) return;
  robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__,
                   "estimate diverged (%s): filter reset from the current readings", why);
  // The base stays where it was while that is believable; the wheels are put
  // where the legs measure them, the velocity starts at rest.
  const Eigen::Vector3d base =
      x.head<3>().allFinite() && x.head<3>().norm() <= kMaxDistance ? Eigen::Vector3d(x.head<3>()) : Eigen::Vector3d::Zero();
  x.setZero();
  x.head<3>() = base;
  for (int i = 0; i < 2; ++i) {
    const Eigen::Vector3d rel = ps.segment<3>(3 * i);
    x.segment<3>(6 + 3 * i) = rel.allFinite() && rel.norm() <= kMaxFootDistance ? Eigen::Vector3d(base - rel) : base;
  }
  P = 100.0 * Matrix12::Identity();
  k.setZero();
  g.segment<3>(3) = x.head<3>();
  g.segment<3>(nv_ + 3) = x.segment<3>(3);
  UpdateOdometryData();
  for (int i = 0; i < 3; ++i) {
    status.position[i] = x(i);
    status.velocity[i] = x(3 + i);
  }
  ++resets;
}

void Estimator::orientationEstimator() {
  const auto& m = data_->imuData;
  for (int i = 0; i < 4; ++i) state_->quat[i] = m.quat[i];
  IMUData record;
  record.quaternion = robotkit::imuQuaternion(m.quat);
  record.angularRate = Eigen::Vector3d(m.gyro[0], m.gyro[1], m.gyro[2]);
  record.acceleration = Eigen::Vector3d(m.acc[0], m.acc[1], m.acc[2]);
  UpdateImu(record);
  Eigen::Matrix<double, 8, 1> q, v;
  for (int i = 0; i < 8; ++i) {
    q(i) = static_cast<double>(data_->jointState.q[i]);
    v(i) = static_cast<double>(data_->jointState.v[i]);
  }
  UpdateJointStates(q, v);
}

void Estimator::UpdateImu(const IMUData& imu) {
  in_reset_detect(imu);
  angularRate = imu.angularRate - angularRateBias;
  acceleration = imu.acceleration - accelerationBias;
  imuMatrices[0] = imu.orientationCovariance;
  imuMatrices[1] = imu.angularRateCovariance;
  imuMatrices[2] = imu.accelerationCovariance;
  quaternion = imu.quaternion;
  const Eigen::Vector3d zyx = robotkit::quatToZyx(quaternion);
  g.head<3>() = zyx;
  const double psi = zyx(0), theta = zyx(1), phi = zyx(2);
  const double ct = std::cos(theta);
  // At +-90 deg pitch the Euler rates are undefined: keep the last ones.
  if (std::abs(ct) >= 1e-9) {
    const double wx = angularRate(0), wy = angularRate(1), wz = angularRate(2);
    const double psi_dot = (std::sin(phi) * wy + std::cos(phi) * wz) / ct;
    const double phi_dot = wx + std::sin(theta) * psi_dot;
    const double theta_dot = std::cos(phi) * wy - std::sin(phi) * wz;
    imuEulerRates_ << psi_dot, theta_dot, phi_dot;
  }
  const double psi_dot = imuEulerRates_(0), theta_dot = imuEulerRates_(1), phi_dot = imuEulerRates_(2);
  g(nv_ + 0) = std::cos(psi) * ct * phi_dot - std::sin(psi) * theta_dot;
  g(nv_ + 1) = std::sin(psi) * ct * phi_dot + std::cos(psi) * theta_dot;
  g(nv_ + 2) = psi_dot - std::sin(theta) * phi_dot;
}

void Estimator::in_reset_detect(const IMUData& imu) {
  const Eigen::Vector3d dw = imu.angularRate - lastAngularRate;
  const Eigen::Vector3d da = imu.acceleration - lastAcceleration;
  lastAngularRate = imu.angularRate;
  lastAcceleration = imu.acceleration;
  L_w = 0.95 * L_w + 0.05 * dw.norm();
  L_a = 0.95 * L_a + 0.05 * da.norm();
  if (L_a < accQuietThreshold && L_w < gyroQuietThreshold) {
    ++quietCounter;
    if (quietCounter >= 600) {
      resetFlag = true;
      angularRateBias = 0.95 * angularRateBias + 0.05 * dw;
      accelerationBias = 0.95 * accelerationBias + 0.05 * da;
    }
  } else {
    resetFlag = false;
    quietCounter = 0;
  }
}

void Estimator::UpdateJointStates(const Eigen::Matrix<double, 8, 1>& q, const Eigen::Matrix<double, 8, 1>& v) {
  for (int i = 0; i < nv_ - 6 && i < 8; ++i) {
    g(6 + i) = q(i);
    g(nv_ + 6 + i) = v(i);
  }
}

void Estimator::kinematicsState(Eigen::VectorXd& q, Eigen::VectorXd& v, double& omegaL, double& omegaR) {
  const rbd::Model& m = model_->model;
  q.setZero(m.nq);
  v.setZero(m.nv);
  q.segment<3>(3) = g.head<3>();
  q.segment(6, nv_ - 6) = g.segment(6, nv_ - 6);
  q(9) = 0.0;
  q(13) = 0.0;
  const double psi = g(0), theta = g(1);
  const double wx = g(nv_ + 0), wy = g(nv_ + 1), wz = g(nv_ + 2);
  const double ct = std::cos(theta);
  if (std::abs(ct) >= 1e-9) {
    const double theta_dot = std::cos(psi) * wy - std::sin(psi) * wx;
    const double phi_dot = (std::cos(psi) * wx + std::sin(psi) * wy) / ct;
    const double psi_dot = wz + std::sin(theta) * phi_dot;
    kinEulerRates_ << psi_dot, theta_dot, phi_dot;
  }
  v.segment<3>(3) = kinEulerRates_;
  v.segment(6, nv_ - 6) = g.segment(nv_ + 6, nv_ - 6);
  omegaL = v(9);
  omegaR = v(13);
  v(9) = 0.0;
  v(13) = 0.0;
  rbd::normalize(m, q);
}

void Estimator::broadcastWorldBody() {
  quor::tf::StampedTransform t(
      quor::tf::Transform(quor::tf::Quaternion(quaternion.x(), quaternion.y(), quaternion.z(), quaternion.w()),
                          quor::tf::Vector3(0.0, 1.0, 0.0)),
      quor::Time::now(), "world", "body");
  quor::geometry_msgs::TransformStamped msg;
  quor::tf::transformStampedTFToMsg(t, msg);
  if (transform_sink_) {
    transform_sink_(msg);
    return;
  }
  if (!broadcaster_) broadcaster_ = std::make_unique<quor::tf::TransformBroadcaster>("");
  broadcaster_->sendTransform({msg});
}

Eigen::VectorXd Estimator::Update(double& /*t*/, const quor::Duration& /*dt*/, bool rollingContact) {
  const rbd::Model& m = model_->model;
  // 1. Body rotation; knee-ground angles of the first step.
  const Eigen::Matrix3d R_b = robotkit::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(g.head<3>()));
  if (firstStep) {
    prevKneeGroundAngle[0] = g(7) - g(8) + g(1);
    prevKneeGroundAngle[1] = g(12) - g(11) + g(1);
    firstStep = false;
  }
  // 2. Step matrices.
  A.block<3, 3>(0, 3) = kDt * Eigen::Matrix3d::Identity();
  B.block<3, 3>(0, 0) = 0.5 * kDt * kDt * Eigen::Matrix3d::Identity();
  B.block<3, 3>(3, 0) = kDt * Eigen::Matrix3d::Identity();
  B.block<6, 6>(6, 9).setIdentity();
  Q0.setZero();
  Q0.diagonal() << Eigen::Vector3d::Constant(kDt / 20.0), Eigen::Vector3d::Constant(9.8 * kDt / 20.0),
      Eigen::Matrix<double, 6, 1>::Constant(kDt);
  // 3. Kinematics with the wheels at zero.
  Eigen::VectorXd qk, vk;
  double omega[2];
  kinematicsState(qk, vk, omega[0], omega[1]);
  rbd::forwardKinematics(m, kin_, qk, vk);
  rbd::updateFramePlacements(m, kin_);
  // 4-5. Noise.
  Q.setIdentity();
  Q.block<3, 3>(0, 0) = Q0.block<3, 3>(0, 0) * imuProcessNoisePosition;
  Q.block<3, 3>(3, 3) = Q0.block<3, 3>(3, 3) * imuProcessNoiseVelocity;
  Q.block<6, 6>(6, 6) = Q0.block<6, 6>(6, 6) * footProcessNoisePosition;
  R.setIdentity();
  R.block<6, 6>(0, 0) = R0.block<6, 6>(0, 0) * footSensorNoisePosition;
  R.block<6, 6>(6, 6) = R0.block<6, 6>(6, 6) * footSensorNoiseVelocity;
  R.block<2, 2>(12, 12) = R0.block<2, 2>(12, 12) * foot_height_sensor_noise;
  // 6.
  broadcastWorldBody();
  // 7. Legs.
  const double phi = g(2), theta = g(1), w_y = g(nv_ + 1);
  const double r = wheel_radius_;
  const std::uint64_t wheelFrame[2] = {model_->flID, model_->frID};
  const std::uint64_t abad[2] = {model_->abad_L_Joint_ID, model_->abad_R_Joint_ID};
  for (int i = 0; i < 2; ++i) {
    Leg& leg = legs[i];
    const rbd::Frame& f = m.frames[wheelFrame[i]];
    const rbd::SE3& oMi = kin_.oMi[f.parent];
    const rbd::Motion& vJ = kin_.v[f.parent];
    leg.p_W = kin_.oMf[wheelFrame[i]].translation();
    leg.v_W = oMi.rotation() * (vJ.linear + vJ.angular.cross(f.placement.translation()));
    leg.w_W = oMi.rotation() * vJ.angular;
    leg.R_A = kin_.oMi[abad[i]].rotation();
    const double theta_A = robotkit::quatToZyx(Eigen::Quaterniond(leg.R_A))(1);
    const Eigen::Matrix3d R_W = leg.R_A * rotY(-theta_A);
    const Eigen::Vector3d c = R_W * Eigen::Vector3d(0.0, 0.0, -r);
    const Eigen::Vector3d v_rel = leg.v_W + leg.w_W.cross(c);
    const Eigen::Vector3d axis = R_W.col(0);
    vr.segment<3>(3 * i) = axis * (omega[i] * r);
    if (i == 0) {
      leg.gamma = g(7) - g(8) + theta * std::cos(phi);
      leg.gamma_dot = g(nv_ + 7) - g(nv_ + 8) + std::cos(phi) * w_y;
    } else {
      leg.gamma = g(12) - g(11) + theta * std::cos(phi);
      leg.gamma_dot = g(nv_ + 12) - g(nv_ + 11) + std::cos(phi) * w_y;
    }
    leg.delta = leg.gamma - prevKneeGroundAngle[i];
    prevKneeGroundAngle[i] = leg.gamma;
    if (rollingContact) {
      d.segment<3>(3 * i) = axis * (leg.delta * r);
      e.segment<3>(3 * i) = axis * (leg.gamma_dot * r);
    } else {
      d.segment<3>(3 * i).setZero();
      e.segment<3>(3 * i).setZero();
    }
    R.block<3, 3>(6 + 3 * i, 6 + 3 * i) *= (i == 0 ? Left_Wheel_scale_weight : Right_Wheel_scale_weight);
    ps.segment<3>(3 * i) = -(leg.p_W + c);
    vs.segment<3>(3 * i) = (vr.segment<3>(3 * i) - v_rel) + 0.5 * e.segment<3>(3 * i);
  }
  // 8-9. Input and measurement.
  a = R_b * acceleration + Eigen::Vector3d(0.0, 0.0, -kGravity);
  u << a, vr, d;
  y << ps, vs, pz;
  const bool finite = a.allFinite() && ps.allFinite() && vs.allFinite();
  if (finite) {
    // 10-11. Prediction and update.
    x = A * x + B * u;
    const Matrix12 Pm = A * P * A.transpose() + Q;
    const Vector14 ey = y - H * x;
    const Matrix14 S = H * Pm * H.transpose() + R;
    const Matrix14 Sinv = Eigen::PartialPivLU<Matrix14>(S).inverse();
    const Eigen::Matrix<double, 12, 14> K = Pm * H.transpose() * Sinv;
    k = K * ey;
    x += k;
    P = (Matrix12::Identity() - K * H) * Pm;
    P = (0.5 * (P + P.transpose())).eval();
    // 12. Horizontal covariance limit.
    limitHorizontalCovariance(P);
  } else if (warnAllowed(1)) {
    robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__,
                     "non-finite filter input (acceleration or leg measurement): filter step skipped");
  }
  // 13-15.
  g.segment<3>(3) = x.head<3>();
  g.segment<3>(nv_ + 3) = x.segment<3>(3);
  UpdateOdometryData();

  status.header.stamp = quor::Time::now();
  status.header.frame_id = "odom";
  for (int i = 0; i < 3; ++i) {
    status.position[i] = x(i);
    status.velocity[i] = open_static_observation_analysis ? kDt * a(i) : x(3 + i);
  }
  if (finite) {
    for (int i = 0; i < 3; ++i) {
      status.left_leg_position[i] = ps(i);
      status.right_leg_position[i] = ps(3 + i);
      status.d_position[i] = k(i);
      status.d_velocity[i] = k(3 + i);
      status.d_left_leg_position[i] = k(6 + i);
      status.d_right_leg_position[i] = k(9 + i);
    }
    for (int i = 0; i < 2; ++i) {
      status.left_obs_vel[i] = vs(i);
      status.right_obs_vel[i] = vs(3 + i);
    }
    if (open_static_observation_analysis) {
      status.left_obs_vel[2] += vs(2);
      status.right_obs_vel[2] += vs(5);
    } else {
      status.left_obs_vel[2] = vs(2);
      status.right_obs_vel[2] = vs(5);
    }
    status.knee_ground_angle[0] = legs[0].gamma;
    status.knee_ground_angle[1] = legs[1].gamma;
    status.knee_ground_angle_vel[0] = legs[0].gamma_dot;
    status.knee_ground_angle_vel[1] = legs[1].gamma_dot;
  }
  return g;
}

void Estimator::limitHorizontalCovariance(Matrix12& P) {
  if (P.block<2, 2>(0, 0).determinant() > 1e-6) {
    P.block<2, 10>(0, 2).setZero();
    P.block<10, 2>(2, 0).setZero();
    P.block<2, 2>(0, 0) /= 10.0;
  }
}

void Estimator::UpdateOdometryData() {
  auto& odom = data_->odometry;
  odom.header = quor::std_msgs::Header();
  odom.child_frame_id.clear();
  const double psi = g(0), theta = g(1), phi = g(2);
  const Eigen::Quaterniond orientation = Eigen::Quaterniond(Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ())) *
                                         Eigen::Quaterniond(Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY())) *
                                         Eigen::Quaterniond(Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitX()));
  odom.pose.pose.orientation.x = orientation.x();
  odom.pose.pose.orientation.y = orientation.y();
  odom.pose.pose.orientation.z = orientation.z();
  odom.pose.pose.orientation.w = orientation.w();
  auto& pc = odom.pose.covariance;
  auto& tc = odom.twist.covariance;
  std::fill(pc.begin(), pc.end(), 0.0);
  std::fill(tc.begin(), tc.end(), 0.0);
  const Eigen::Matrix3d imuOrientationT = imuMatrices[0].transpose();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      pc[6 * r + c] = P(r, c);
      pc[6 * (r + 3) + c + 3] = imuOrientationT(r, c);
    }
  const Eigen::Matrix3d R_q = quaternion.toRotationMatrix();
  Eigen::Vector3d position, linear, angular;
  if (!compare_estimate_tajectory) {
    position = x.head<3>();
    linear = R_q.inverse() * x.segment<3>(3);
    angular = angularRate;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) tc[6 * r + c] = P(3 + r, 3 + c);
  } else {
    if (waitingForReference && referenceCounter > drop_start_frame_count) {
      referencePosition = x.head<3>();
      referenceRotation = R_q;
      waitingForReference = false;
    } else if (waitingForReference) {
      ++referenceCounter;
    }
    Eigen::Matrix4d T_w;
    Eigen::Matrix3d R_gt;
    {
      std::lock_guard<std::mutex> lock(capture_mutex_);
      T_w = T_exterin_motionCaptureWorld_imu;
      R_gt = groundTruthRotation;
    }
    const Eigen::Matrix3d R0inv = referenceRotation.inverse();
    const Eigen::Matrix3d TwR = T_w.block<3, 3>(0, 0);
    const Eigen::Vector3d dpos = R0inv * (x.head<3>() - referencePosition);
    position = TwR * dpos + T_w.block<3, 1>(0, 3) - R_gt * T_extern_markset_to_imu.block<3, 1>(0, 3);
    linear = TwR * R0inv * x.segment<3>(3);
    const Eigen::Matrix3d M = TwR * R0inv * R_q * T_extern_markset_to_imu.block<3, 3>(0, 0).inverse();
    angular = groundTruthEuler(Eigen::Quaterniond(M)) * (180.0 / 3.141592653589793);
  }
  odom.pose.pose.position.x = position(0);
  odom.pose.pose.position.y = position(1);
  odom.pose.pose.position.z = position(2);
  odom.twist.twist.linear.x = linear(0);
  odom.twist.twist.linear.y = linear(1);
  odom.twist.twist.linear.z = linear(2);
  odom.twist.twist.angular.x = angular(0);
  odom.twist.twist.angular.y = angular(1);
  odom.twist.twist.angular.z = angular(2);
}

Eigen::Vector3d Estimator::groundTruthEuler(const Eigen::Quaterniond& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  // Clamped: a slightly non-unit quaternion must not give a NaN pitch.
  const double pitch = std::asin(std::max(-1.0, std::min(1.0, 2.0 * (w * y - x * z))));
  double roll, yaw;
  if (std::abs(pitch - M_PI / 2) < 0.001) {
    roll = 0.0;
    yaw = std::atan2(2.0 * (y * z - w * x), 2.0 * (w * y + x * z));
  } else if (std::abs(pitch + M_PI / 2) < 0.001) {
    roll = 0.0;
    yaw = std::atan2(-2.0 * (y * z - w * x), -2.0 * (w * y + x * z));
  } else {
    roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
    yaw = std::atan2(2.0 * (x * y + w * z), 1.0 - 2.0 * (y * y + z * z));
  }
  return Eigen::Vector3d(roll, pitch, yaw);
}

Eigen::Vector3d Estimator::motionCapture(const Eigen::Quaterniond& orientation, const Eigen::Vector3d& position,
                                         bool* first) {
  const Eigen::Matrix3d Rm = orientation.normalized().toRotationMatrix();
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (first) *first = first_motionCapture_coming;
  if (first_motionCapture_coming) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 3>(0, 0) = Rm;
    pose.block<3, 1>(0, 3) = position;
    T_exterin_motionCaptureWorld_imu = pose * T_extern_markset_to_imu;
    first_motionCapture_coming = false;
  }
  last_groundtruth_rotation = Rm;
  groundTruthRotation = Rm;
  return groundTruthEuler(orientation);
}

}  // namespace odom_estimator
