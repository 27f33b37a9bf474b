// Unit tables of the wheel-foot odometry filter on the generated wheel-leg
// model: attitude conversions, input conditioning, filter step, odometry
// layout and the motion-capture comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "odom_estimator/src/estimator.h"
#include "odom_estimator/src/node_config.h"
#include "platform/rigidbody/test/test_models.h"
#include "robotkit/attitude.h"

using odom_estimator::DataSets;
using odom_estimator::Estimator;

namespace {

std::string sourceDir() {
  const char* s = std::getenv("QUOR_SOURCE_DIR");
  return s ? s : ".";
}

Eigen::Quaterniond fromZyx(double yaw, double pitch, double roll) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                            Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
}

// A model, its data hub and an estimator whose "world" -> "body" transforms
// are kept here.
struct Rig {
  explicit Rig(const std::string& urdf = rbd_test::wheelLegUrdf()) {
    rbd::buildModelFromXML(urdf, rbd::RootJoint::TranslationZYX, ds.robotModelData.model);
    ds.robotModelData.data = rbd::Data(ds.robotModelData.model);
    problem = odom_estimator::lookupModelIds(ds.robotModelData);
    if (problem.empty()) {
      est = std::make_unique<Estimator>(&ds.robotModelData, &ds.estimatedState, &ds);
      est->setTransformSink([this](const quor::geometry_msgs::TransformStamped& t) { transforms.push_back(t); });
    }
  }
  void setImu(const Eigen::Quaterniond& q, const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc) {
    ds.imuData.quat[0] = q.w();
    ds.imuData.quat[1] = q.x();
    ds.imuData.quat[2] = q.y();
    ds.imuData.quat[3] = q.z();
    for (int i = 0; i < 3; ++i) {
      ds.imuData.gyro[i] = gyro(i);
      ds.imuData.acc[i] = acc(i);
    }
  }
  void setJoints(const Eigen::Matrix<double, 8, 1>& q, const Eigen::Matrix<double, 8, 1>& v) {
    for (int i = 0; i < 8; ++i) {
      ds.jointState.q[i] = static_cast<float>(q(i));
      ds.jointState.v[i] = static_cast<float>(v(i));
    }
  }
  bool step(double t = 0.0, bool rolling = false) { return est->estimate(t, 100, rolling); }

  DataSets ds;
  std::string problem;
  std::unique_ptr<Estimator> est;
  std::vector<quor::geometry_msgs::TransformStamped> transforms;
};

Eigen::Matrix<double, 8, 1> standingJoints() {
  Eigen::Matrix<double, 8, 1> q;
  q << 0.05, 0.4, 0.8, 1.3, -0.05, -0.4, -0.8, -2.1;
  return q;
}

}  // namespace

// ---- model -------------------------------------------------------------------

TEST(WheelLegModel, ConfigCopyIsTheGeneratedModel) {
  std::ifstream in(sourceDir() + "/config/etc/robot.urdf");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), rbd_test::wheelLegUrdf());
}

TEST(WheelLegModel, IdsAndJointOrder) {
  Rig rig;
  ASSERT_EQ(rig.problem, "");
  const auto& rd = rig.ds.robotModelData;
  const auto& m = rd.model;
  EXPECT_EQ(m.nv, 14);
  EXPECT_EQ(m.nq, 14);
  EXPECT_EQ(m.frames[rd.flID].name, "wheel_L_Link");
  EXPECT_EQ(m.frames[rd.frID].name, "wheel_R_Link");
  EXPECT_EQ(m.frames[rd.baseID].name, "base_Link");
  EXPECT_EQ(m.names[rd.hlID], "hip_L_Joint");
  EXPECT_EQ(m.names[rd.knee_R_Joint_ID], "knee_R_Joint");
  EXPECT_EQ(m.names[m.frames[rd.flID].parent], "wheel_L_Joint");
  EXPECT_EQ(m.idx_vs[m.frames[rd.frID].parent], 13);
  EXPECT_EQ(m.idx_vs[rd.abad_R_Joint_ID], 10);
}

struct BrokenModel {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rename;
  const char* expect;
};

class BrokenModels : public ::testing::TestWithParam<BrokenModel> {};

TEST_P(BrokenModels, NamesWhatIsMissing) {
  Rig rig(rbd_test::wheelLegUrdf(GetParam().rename));
  EXPECT_NE(rig.problem.find(GetParam().expect), std::string::npos) << rig.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenModels,
    ::testing::Values(BrokenModel{"no_knee_R", {{"knee_R_Joint", "knee2_R_Joint"}}, "joint knee_R_Joint"},
                      BrokenModel{"no_wheel_frame", {{"wheel_L_Link", "tyre_L_Link"}}, "frame wheel_L_Link"},
                      BrokenModel{"no_base", {{"base_Link", "trunk"}}, "frame base_Link"},
                      BrokenModel{"no_hips", {{"hip_L_Joint", "h_L"}, {"hip_R_Joint", "h_R"}},
                                  "joint hip_L_Joint, joint hip_R_Joint"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- attitude ----------------------------------------------------------------

TEST(Attitude, KnownAnswers) {
  struct Case {
    Eigen::Quaterniond q;
    Eigen::Vector3d zyx;
  };
  const double h = std::sqrt(0.5);
  const Case cases[] = {
      {Eigen::Quaterniond(1, 0, 0, 0), Eigen::Vector3d(0, 0, 0)},
      {Eigen::Quaterniond(h, 0, 0, h), Eigen::Vector3d(M_PI / 2, 0, 0)},     // 90 deg yaw
      {Eigen::Quaterniond(h, h, 0, 0), Eigen::Vector3d(0, 0, M_PI / 2)},     // 90 deg roll
      {Eigen::Quaterniond(h, 0, h, 0), Eigen::Vector3d(0, std::asin(0.99999), 0)},  // clamped above
      {Eigen::Quaterniond(h, 0, -h, 0), Eigen::Vector3d(0, -M_PI / 2, 0)},
      // 2(wy - xz) = 1.0000002 from a slightly long quaternion: still clamped, never NaN.
      {Eigen::Quaterniond(0.7071069, 0, 0.7071069, 0), Eigen::Vector3d(0, std::asin(0.99999), 0)},
      {Eigen::Quaterniond(0.7071069, 0, -0.7071069, 0), Eigen::Vector3d(0, -M_PI / 2, 0)},
  };
  for (const auto& c : cases) {
    const Eigen::Vector3d got = robotkit::quatToZyx(c.q);
    EXPECT_NEAR(got(0), c.zyx(0), 1e-12) << c.q.coeffs().transpose();
    EXPECT_NEAR(got(1), c.zyx(1), 1e-12) << c.q.coeffs().transpose();
    EXPECT_NEAR(got(2), c.zyx(2), 1e-12) << c.q.coeffs().transpose();
  }
  // Message order (w, x, y, z) -> Eigen's (x, y, z, w) coefficients.
  const double msg[4] = {0.1, 0.2, 0.3, 0.4};
  const Eigen::Quaterniond q = robotkit::imuQuaternion(msg);
  EXPECT_EQ(q.coeffs(), Eigen::Vector4d(0.2, 0.3, 0.4, 0.1));
}

TEST(Attitude, RandomRoundTrips) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> yaw(-3.1, 3.1), pitch(-1.55, 1.55), roll(-3.1, 3.1);
  for (int i = 0; i < 1000; ++i) {
    const Eigen::Vector3d zyx(yaw(rng), pitch(rng), roll(rng));
    const Eigen::Matrix3d R = robotkit::getRotationMatrixFromZyxEulerAngles(zyx);
    ASSERT_TRUE(R.isApprox(fromZyx(zyx(0), zyx(1), zyx(2)).toRotationMatrix(), 1e-12));
    const Eigen::Vector3d back = robotkit::quatToZyx(Eigen::Quaterniond(R));
    ASSERT_NEAR(back(0), zyx(0), 1e-9);
    ASSERT_NEAR(back(1), zyx(1), 1e-9);
    ASSERT_NEAR(back(2), zyx(2), 1e-9);
  }
}

// The world angular velocity in g equals R(zyx) w for the body rate w, and the
// kinematics' Euler rates turn back into that world rate: R(zyx + h rates)
// R(zyx)^T ~ I + h [w_world]x.
TEST(Attitude, WorldRateAndItsInverse) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> ang(-1.2, 1.2), rate(-2.0, 2.0);
  Rig rig;
  const int nv = 14;
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d zyx(ang(rng) * 2.5, ang(rng), ang(rng) * 2.5);
    const Eigen::Vector3d w(rate(rng), rate(rng), rate(rng));
    odom_estimator::IMUData rec;
    rec.quaternion = fromZyx(zyx(0), zyx(1), zyx(2));
    rec.angularRate = w;
    rig.est->UpdateImu(rec);
    const Eigen::Matrix3d Rb = robotkit::getRotationMatrixFromZyxEulerAngles(zyx);
    const Eigen::Vector3d world = rig.est->g.segment<3>(nv);
    ASSERT_TRUE(world.isApprox(Rb * w, 1e-9)) << world.transpose() << " vs " << (Rb * w).transpose();

    Eigen::VectorXd q, v;
    double wl, wr;
    rig.est->kinematicsState(q, v, wl, wr);
    const Eigen::Vector3d eulerRates = v.segment<3>(3);
    const double hstep = 1e-6;
    const Eigen::Matrix3d Rp = robotkit::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(zyx + hstep * eulerRates));
    const Eigen::Matrix3d Rm = robotkit::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(zyx - hstep * eulerRates));
    const Eigen::Matrix3d Wx = (Rp - Rm) / (2 * hstep) * Rb.transpose();
    ASSERT_NEAR(Wx(2, 1), world(0), 1e-6);
    ASSERT_NEAR(Wx(0, 2), world(1), 1e-6);
    ASSERT_NEAR(Wx(1, 0), world(2), 1e-6);
  }
}

TEST(Attitude, IdentityGivesZeroAnglesAndBodyRate) {
  Rig rig;
  rig.setImu(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(0, 0, 9.81));
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  ASSERT_TRUE(rig.step());
  EXPECT_TRUE(rig.est->g.head<3>().isZero());
  EXPECT_TRUE(rig.est->g.segment<3>(14).isApprox(Eigen::Vector3d(0.1, -0.2, 0.3), 1e-15));
}

TEST(Attitude, GimbalKeepsEveryValueFinite) {
  Rig rig;
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  const double h = std::sqrt(0.5);
  const Eigen::Quaterniond qs[] = {Eigen::Quaterniond(h, 0, -h, 0), Eigen::Quaterniond(h, 0, h, 0),
                                   Eigen::Quaterniond(h, 0.001, -h, 0.001).normalized()};
  for (int i = 0; i < 50; ++i) {
    rig.setImu(qs[i % 3], Eigen::Vector3d(0.3, 0.2, -0.1), Eigen::Vector3d(9.81, 0, 0));
    ASSERT_TRUE(rig.step());
    ASSERT_TRUE(rig.est->g.allFinite()) << i;
    ASSERT_TRUE(rig.est->x.allFinite()) << i;
    ASSERT_TRUE(rig.est->P.allFinite()) << i;
  }
}

// ---- input conditioning --------------------------------------------------------

TEST(ResetDetection, QuietSamplesThenAJump) {
  Rig rig;
  Estimator& e = *rig.est;
  odom_estimator::IMUData rec;
  rec.acceleration = Eigen::Vector3d(0.1, -0.2, 9.8);
  rec.angularRate = Eigen::Vector3d(0.01, 0.0, -0.02);
  e.lastAcceleration = rec.acceleration;
  e.lastAngularRate = rec.angularRate;
  e.angularRateBias = Eigen::Vector3d(0.02, 0, 0);
  e.accelerationBias = Eigen::Vector3d(0, 0.1, 0);
  for (int i = 1; i <= 599; ++i) {
    e.in_reset_detect(rec);
    ASSERT_EQ(e.quietCounter, static_cast<unsigned>(i));
    ASSERT_FALSE(e.resetFlag);
  }
  EXPECT_EQ(e.angularRateBias, Eigen::Vector3d(0.02, 0, 0));  // untouched before 600
  e.in_reset_detect(rec);
  EXPECT_EQ(e.quietCounter, 600u);
  EXPECT_TRUE(e.resetFlag);
  // The biases decay towards the sample-to-sample change, here zero.
  EXPECT_NEAR(e.angularRateBias(0), 0.95 * 0.02, 1e-15);
  EXPECT_NEAR(e.accelerationBias(1), 0.95 * 0.1, 1e-15);
  e.in_reset_detect(rec);
  EXPECT_TRUE(e.resetFlag);
  EXPECT_NEAR(e.accelerationBias(1), 0.95 * 0.95 * 0.1, 1e-15);

  rec.acceleration(0) += 1.0;
  e.in_reset_detect(rec);
  EXPECT_GE(e.L_a, 0.05);
  EXPECT_EQ(e.quietCounter, 0u);
  EXPECT_FALSE(e.resetFlag);
}

TEST(ResetDetection, BiasIsRemovedFromTheRate) {
  Rig rig;
  rig.est->angularRateBias = Eigen::Vector3d(0.01, 0.02, 0.03);
  rig.est->accelerationBias = Eigen::Vector3d(0.1, 0.2, 0.3);
  odom_estimator::IMUData rec;
  rec.angularRate = Eigen::Vector3d(1, 2, 3);
  rec.acceleration = Eigen::Vector3d(4, 5, 6);
  rig.est->UpdateImu(rec);
  EXPECT_TRUE(rig.est->angularRate.isApprox(Eigen::Vector3d(0.99, 1.98, 2.97), 1e-15));
  EXPECT_TRUE(rig.est->acceleration.isApprox(Eigen::Vector3d(3.9, 4.8, 5.7), 1e-15));
}

// ---- filter step ---------------------------------------------------------------

TEST(Filter, CovarianceLimitTable) {
  struct Case {
    double p00, p11;
    bool limited;
  };
  const Case cases[] = {{5e-4, 1e-3, false}, {2e-3, 1e-3, true}, {1e-3, 1e-3, false}, {1.0, 1.0, true}};
  for (const auto& c : cases) {
    Estimator::Matrix12 P = Estimator::Matrix12::Constant(0.25);
    P.diagonal().setConstant(2.0);
    P(0, 0) = c.p00;
    P(1, 1) = c.p11;
    P(0, 1) = P(1, 0) = 0.0;
    const Estimator::Matrix12 before = P;
    Estimator::limitHorizontalCovariance(P);
    if (!c.limited) {
      EXPECT_EQ(P, before) << c.p00;
      continue;
    }
    EXPECT_DOUBLE_EQ(P(0, 0), c.p00 / 10);
    EXPECT_DOUBLE_EQ(P(1, 1), c.p11 / 10);
    for (int i = 2; i < 12; ++i)
      for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(P(i, j), 0.0);
        EXPECT_EQ(P(j, i), 0.0);
      }
    EXPECT_TRUE((P.block<10, 10>(2, 2) == before.block<10, 10>(2, 2)));
  }
}

TEST(Filter, FirstStepKneeGroundAngleChange) {
  const double pitches[] = {0.2, -0.3, 0.0};
  const double rolls[] = {0.4, -0.25, 0.7};
  for (double th : pitches)
    for (double ph : rolls) {
      Rig rig;
      rig.setImu(fromZyx(0.3, th, ph), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
      rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
      ASSERT_TRUE(rig.step());
      for (int leg = 0; leg < 2; ++leg)
        EXPECT_NEAR(rig.est->legs[leg].delta, th * (std::cos(ph) - 1), 1e-9) << th << " " << ph << " " << leg;
      // Rolling contact turns it into the contact displacement along the wheel's heading.
      Rig roll;
      roll.setImu(fromZyx(0.3, th, ph), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
      roll.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
      ASSERT_TRUE(roll.step(0.0, true));
      EXPECT_NEAR(roll.est->u.segment<3>(9).norm(), std::abs(th * (std::cos(ph) - 1)) * 0.127, 1e-9);
    }
}

TEST(Filter, StampsChangeNothing) {
  Rig a, b;
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 0.1);
  for (int i = 0; i < 40; ++i) {
    const Eigen::Quaterniond q = fromZyx(n(rng), n(rng), n(rng));
    const Eigen::Vector3d w(n(rng), n(rng), n(rng)), acc(n(rng), n(rng), 9.81 + n(rng));
    Eigen::Matrix<double, 8, 1> jq = standingJoints(), jv;
    for (int j = 0; j < 8; ++j) jv(j) = n(rng) * 5;
    a.setImu(q, w, acc);
    b.setImu(q, w, acc);
    a.setJoints(jq, jv);
    b.setJoints(jq, jv);
    ASSERT_TRUE(a.step(0.01 * i, true));
    ASSERT_TRUE(b.step(1234.5 + 0.37 * i * i, true));
  }
  EXPECT_EQ(a.est->x, b.est->x);
  EXPECT_EQ(a.est->P, b.est->P);
  EXPECT_EQ(a.est->g, b.est->g);
  EXPECT_EQ(a.est->status.left_obs_vel, b.est->status.left_obs_vel);
  EXPECT_EQ(a.est->status.d_right_leg_position, b.est->status.d_right_leg_position);
  EXPECT_EQ(a.ds.odometry.pose.covariance, b.ds.odometry.pose.covariance);
  EXPECT_EQ(a.ds.odometry.twist.twist.linear.x, b.ds.odometry.twist.twist.linear.x);
}

TEST(Filter, RollingOffMeasuresTheLegVelocityOnly) {
  // Body turning and legs moving. The wheel-centre velocity is checked by
  // finite differences of its position, the rest against a closed form of
  // this model: hip and knee axes are both the abad frame's y axis.
  const Eigen::Vector3d zyx(0.4, 0.15, -0.1), eulerRates(0.3, -0.5, 0.8);
  Eigen::Matrix<double, 8, 1> jq = standingJoints(), jv;
  jv << 0.3, -0.7, 1.1, 6.0, -0.2, 0.9, -0.4, -5.0;
  const Eigen::Matrix3d Rb = robotkit::getRotationMatrixFromZyxEulerAngles(zyx);
  const double psi = zyx(0), th = zyx(1);
  const Eigen::Vector3d worldRate(std::cos(psi) * std::cos(th) * eulerRates(2) - std::sin(psi) * eulerRates(1),
                                  std::sin(psi) * std::cos(th) * eulerRates(2) + std::cos(psi) * eulerRates(1),
                                  eulerRates(0) - std::sin(th) * eulerRates(2));
  const Eigen::Vector3d body = Rb.transpose() * worldRate;

  // One step at the configuration moved by hstep along the velocities.
  auto stepAt = [&](Rig& r, double hstep) {
    const Eigen::Vector3d z = zyx + hstep * eulerRates;
    r.setImu(fromZyx(z(0), z(1), z(2)), body, Eigen::Vector3d(0, 0, 9.81));
    r.setJoints(jq, jv);
    r.est->orientationEstimator();
    for (int i = 0; i < 8; ++i) r.est->g(6 + i) = jq(i) + hstep * jv(i), r.est->g(14 + 6 + i) = jv(i);
    double t = 0;
    r.est->Update(t, quor::Duration(0.01), false);
  };
  Rig rig, plus, minus;
  const double hstep = 1e-5;
  stepAt(rig, 0.0);
  stepAt(plus, hstep);
  stepAt(minus, -hstep);
  const Estimator& e = *rig.est;
  EXPECT_TRUE(e.u.segment<6>(9).isZero());
  EXPECT_TRUE(e.d.isZero());
  EXPECT_TRUE(e.e.isZero());
  const double r = 0.127;
  const double hipKnee[2] = {jv(1) - jv(2), -jv(5) + jv(6)};
  const double abadRate[2] = {jv(0), jv(4)}, wheelRate[2] = {jv(3), jv(7)};
  for (int leg = 0; leg < 2; ++leg) {
    const Eigen::Vector3d vW = (plus.est->legs[leg].p_W - minus.est->legs[leg].p_W) / (2 * hstep);
    EXPECT_TRUE(e.legs[leg].v_W.isApprox(vW, 1e-6)) << e.legs[leg].v_W.transpose() << " vs " << vW.transpose();
    const Eigen::Matrix3d RA = Rb * Eigen::AngleAxisd(jq(4 * leg), Eigen::Vector3d::UnitX()).toRotationMatrix();
    EXPECT_TRUE(e.legs[leg].R_A.isApprox(RA, 1e-12));
    const Eigen::Vector3d wW = worldRate + Rb.col(0) * abadRate[leg] + RA.col(1) * hipKnee[leg];
    EXPECT_TRUE(e.legs[leg].w_W.isApprox(wW, 1e-9)) << e.legs[leg].w_W.transpose() << " vs " << wW.transpose();
    const double thetaA = std::asin(-RA(2, 0));
    const Eigen::Matrix3d RW = RA * Eigen::AngleAxisd(-thetaA, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d c = RW * Eigen::Vector3d(0, 0, -r);
    const Eigen::Vector3d vrel = vW + wW.cross(c);
    const Eigen::Vector3d vr = RW.col(0) * (wheelRate[leg] * r);
    EXPECT_TRUE(e.vr.segment<3>(3 * leg).isApprox(vr, 1e-9));
    EXPECT_TRUE(e.ps.segment<3>(3 * leg).isApprox(-(e.legs[leg].p_W + c), 1e-12));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(e.vs(3 * leg + i), vr(i) - vrel(i), 1e-6) << leg << " " << i;
  }
  // The rolling velocities enter u but meet zero columns of B.
  EXPECT_EQ(Estimator::Vector6(e.u.segment<6>(3)), e.vr);
  EXPECT_TRUE((e.B.block<12, 6>(0, 3).isZero()));
}

TEST(Filter, ConfigurationDefaultsGiveTheLegNoise) {
  Rig rig;
  bool rolling = true;
  odom_estimator::readYamlFile(sourceDir() + "/config/etc/odometry_configure.yaml", *rig.est, rolling);
  EXPECT_FALSE(rolling);
  rig.setImu(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  ASSERT_TRUE(rig.step());
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  EXPECT_TRUE((rig.est->R.block<3, 3>(6, 6).isApprox(0.001 * I, 1e-15)));
  EXPECT_TRUE((rig.est->R.block<3, 3>(9, 9).isApprox(0.1 * I, 1e-15)));
  EXPECT_TRUE((rig.est->R.block<6, 6>(0, 0).isApprox(0.05 * Eigen::Matrix<double, 6, 6>::Identity(), 1e-15)));
  EXPECT_TRUE((rig.est->R.block<2, 2>(12, 12).isApprox(0.005 * Eigen::Matrix2d::Identity(), 1e-15)));
  EXPECT_TRUE(rig.est->Q.diagonal().head<3>().isApprox(Eigen::Vector3d::Constant(0.0005 * 0.02), 1e-15));
}

struct ConfigCase {
  const char* name;
  const char* text;
  double left, right, radius;
  int drop;
  double t00;  // T_extern_markset_to_imu(0, 0)
};

class ConfigFiles : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFiles, Values) {
  rbd_test::TempDir dir;
  const std::string path = dir.write("odometry_configure.yaml", GetParam().text);
  Rig rig;
  bool rolling = false;
  odom_estimator::readYamlFile(path, *rig.est, rolling);
  EXPECT_DOUBLE_EQ(rig.est->Left_Wheel_scale_weight, GetParam().left);
  EXPECT_DOUBLE_EQ(rig.est->Right_Wheel_scale_weight, GetParam().right);
  EXPECT_DOUBLE_EQ(rig.est->wheel_radius_, GetParam().radius);
  EXPECT_EQ(rig.est->drop_start_frame_count, GetParam().drop);
  EXPECT_DOUBLE_EQ(rig.est->T_extern_markset_to_imu(0, 0), GetParam().t00);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFiles,
    ::testing::Values(
        ConfigCase{"empty", "{}\n", 0.01, 1.0, 0.127, 5, 0.863505},
        ConfigCase{"no_left", "Right_Wheel_scale_weight: 0.5\nwheelRadius: 0.1\n", 0.01, 0.5, 0.1, 5, 0.863505},
        ConfigCase{"left_set", "Left_Wheel_scale_weight: 2.0\ndrop_start_frame_count: 9\n", 2.0, 1.0, 0.127, 9,
                   0.863505},
        ConfigCase{"t15", "T_extern_markset_to_imu: [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]\n", 0.01, 1.0, 0.127, 5,
                   0.863505},
        ConfigCase{"t16", "T_extern_markset_to_imu: [2,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]\n", 0.01, 1.0, 0.127, 5,
                   2.0},
        ConfigCase{"nan_radius", "wheelRadius: .nan\nLeft_Wheel_scale_weight: -1\n", 0.01, 1.0, 0.127, 5,
                   0.863505},
        ConfigCase{"garbage", "wheelRadius: [1, 2\n", 0.01, 1.0, 0.127, 5, 0.863505}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, NonFiniteStepLeavesTheFilterAlone) {
  Rig rig;
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  rig.setImu(fromZyx(M_PI / 4, 0, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.step());
  const Estimator::Vector12 x = rig.est->x;
  const Estimator::Matrix12 P = rig.est->P;
  // A finite acceleration whose rotation into the world overflows: refused
  // at the input as beyond the sensor's range; fed to the filter step
  // directly, the step leaves the filter alone.
  rig.setImu(fromZyx(M_PI / 4, 0, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(1.5e308, 1.5e308, 0));
  EXPECT_FALSE(rig.step());
  rig.est->acceleration = Eigen::Vector3d(1.5e308, 1.5e308, 0);
  double t = 0.0;
  rig.est->Update(t, quor::Duration(0.01), false);
  EXPECT_FALSE(rig.est->a.allFinite());
  EXPECT_EQ(rig.est->x, x);
  EXPECT_EQ(rig.est->P, P);
  EXPECT_TRUE(std::isfinite(rig.ds.odometry.pose.pose.position.x));
  EXPECT_TRUE(std::isfinite(rig.est->status.velocity[0]));
  // Non-finite readings are refused before anything changes.
  const Eigen::VectorXd g = rig.est->g;
  rig.setImu(fromZyx(0, 0, 0), Eigen::Vector3d(NAN, 0, 0), Eigen::Vector3d(0, 0, 9.81));
  EXPECT_FALSE(rig.step());
  rig.setImu(fromZyx(0, 0, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
  rig.ds.jointState.v[3] = INFINITY;
  EXPECT_FALSE(rig.step());
  EXPECT_EQ(rig.est->g, g);
  EXPECT_EQ(rig.est->x, x);
}

// Samples no sensor could give (a rate, an acceleration or a joint speed far
// beyond its range) are refused like non-finite ones, for 0.3 s: the estimate
// does not move, and with good samples back it stays bounded.
TEST(Filter, AbsurdSamplesAreRefusedAndTheEstimateStaysBounded) {
  setenv("QUOR_LOG_SCREEN", "1", 1);  // the WARNs on standard output
  struct Case {
    const char* what;
    Eigen::Vector3d gyro, acc;
    int joint;
    double speed;
  };
  const Eigen::Vector3d g0 = Eigen::Vector3d::Zero(), a0(0, 0, 9.81);
  const Case cases[] = {
      {"gyro 1e6", Eigen::Vector3d(0, 0, 1e6), a0, 0, 0.0},
      {"gyro -40", Eigen::Vector3d(-40, 0, 0), a0, 0, 0.0},
      {"acceleration 1e30", g0, Eigen::Vector3d(1e30, 0, 9.81), 0, 0.0},
      {"acceleration -200", g0, Eigen::Vector3d(0, -200, 9.81), 0, 0.0},
      {"left wheel 1e30 rad/s", g0, a0, 3, 1e30},
      {"right wheel -500 rad/s", g0, a0, 7, -500.0},
      {"knee 1e4 rad/s", g0, a0, 2, 1e4},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
    rig.setImu(fromZyx(0.2, 0, 0), g0, a0);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.step(0.0, true)) << c.what;
    const Estimator::Vector12 x = rig.est->x;
    // 0.3 s of absurd samples (100 steps a second).
    Eigen::Matrix<double, 8, 1> v = Eigen::Matrix<double, 8, 1>::Zero();
    v(c.joint) = c.speed;
    rig.setJoints(standingJoints(), v);
    rig.setImu(fromZyx(0.2, 0, 0), c.gyro, c.acc);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(rig.step(0.0, true)) << c.what;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("estimator input refused"), std::string::npos) << c.what << log;
    EXPECT_EQ(rig.est->x, x) << c.what;
    // Good samples again: the estimate stays where it was, within a few
    // centimetres, for 2 s.
    rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
    rig.setImu(fromZyx(0.2, 0, 0), g0, a0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(rig.step(0.0, true)) << c.what;
    EXPECT_LT((rig.est->x.head<3>() - x.head<3>()).norm(), 0.05) << c.what << " " << rig.est->x.transpose();
    EXPECT_LT(rig.est->x.segment<3>(3).norm(), 0.05) << c.what;
    EXPECT_EQ(rig.est->resets, 0u) << c.what;
  }
}

// A filter that has diverged all the same (its state beyond what the robot
// can do) is reset from the current readings with a WARN, and is bounded
// again well within 2 s of good samples.
TEST(Filter, ADivergedFilterIsResetFromTheReadings) {
  setenv("QUOR_LOG_SCREEN", "1", 1);  // the WARNs on standard output
  struct Case {
    const char* what;
    std::function<void(Estimator&)> spoil;
  };
  const Case cases[] = {
      {"position 1e27 m", [](Estimator& e) { e.x.head<3>().setConstant(1e27); }},
      {"velocity 1e26 m/s", [](Estimator& e) { e.x.segment<3>(3).setConstant(1e26); }},
      {"wheel 1e28 m away", [](Estimator& e) { e.x(6) = 1e28; }},
      {"covariance NaN", [](Estimator& e) { e.P(4, 4) = NAN; }},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
    rig.setImu(fromZyx(0.2, 0, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.step(0.0, true));
    c.spoil(*rig.est);
    testing::internal::CaptureStdout();
    int steps = 0;
    // Bounded: the base within a metre of the start, at rest, wheels under it.
    auto bounded = [&] {
      const auto& x = rig.est->x;
      return x.allFinite() && rig.est->P.allFinite() && x.head<3>().norm() < 1.0 && x.segment<3>(3).norm() < 0.1 &&
             (x.segment<3>(6) - x.head<3>()).norm() < 1.0 && (x.segment<3>(9) - x.head<3>()).norm() < 1.0;
    };
    while (steps < 200 && !(steps > 0 && bounded())) {
      ASSERT_TRUE(rig.step(0.0, true));
      ++steps;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bounded()) << c.what << " after " << steps << " steps: " << rig.est->x.transpose();
    EXPECT_EQ(rig.est->resets, 1u) << c.what;
    EXPECT_NE(log.find("estimate diverged"), std::string::npos) << c.what << log;
    EXPECT_TRUE(std::isfinite(rig.ds.odometry.pose.pose.position.x)) << c.what;
    EXPECT_LT(std::abs(rig.ds.odometry.pose.pose.position.x), 1.0) << c.what;
  }
}

// ---- odometry output -----------------------------------------------------------

TEST(Odometry, LayoutWithTheIdentityImu) {
  Rig rig;
  rig.setImu(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.01, 0.02, 0.03), Eigen::Vector3d(0.3, -0.2, 9.9));
  Eigen::Matrix<double, 8, 1> jv;
  jv << 0.1, 0.2, -0.3, 4.0, 0.1, -0.2, 0.3, -3.0;
  rig.setJoints(standingJoints(), jv);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.step(0, true));
  const auto& o = rig.ds.odometry;
  const Estimator& e = *rig.est;
  EXPECT_EQ(o.header.frame_id, "");
  EXPECT_EQ(o.child_frame_id, "");
  EXPECT_EQ(o.pose.pose.position.x, e.x(0));
  EXPECT_EQ(o.pose.pose.position.z, e.x(2));
  EXPECT_NEAR(o.twist.twist.linear.x, e.x(3), 1e-15);
  EXPECT_NEAR(o.twist.twist.linear.y, e.x(4), 1e-15);
  EXPECT_NEAR(o.twist.twist.linear.z, e.x(5), 1e-15);
  EXPECT_EQ(o.twist.twist.angular.z, 0.03);
  EXPECT_EQ(o.pose.pose.orientation.w, 1.0);
  EXPECT_EQ(o.pose.covariance[0], e.P(0, 0));
  EXPECT_EQ(o.pose.covariance[7], e.P(1, 1));
  EXPECT_EQ(o.pose.covariance[2], e.P(0, 2));
  EXPECT_EQ(o.pose.covariance[21], 1.0);
  EXPECT_EQ(o.pose.covariance[35], 1.0);
  EXPECT_EQ(o.pose.covariance[22], 0.0);
  EXPECT_EQ(o.pose.covariance[3], 0.0);
  EXPECT_EQ(o.twist.covariance[0], e.P(3, 3));
  EXPECT_EQ(o.twist.covariance[7], e.P(4, 4));
  EXPECT_EQ(o.twist.covariance[14], e.P(5, 5));
  EXPECT_EQ(o.twist.covariance[1], e.P(3, 4));
  EXPECT_EQ(o.twist.covariance[21], 0.0);
  EXPECT_EQ(o.twist.covariance[35], 0.0);
  // One "world" -> "body" transform per step.
  ASSERT_EQ(rig.transforms.size(), 20u);
  EXPECT_EQ(rig.transforms.back().header.frame_id, "world");
  EXPECT_EQ(rig.transforms.back().child_frame_id, "body");
  EXPECT_EQ(rig.transforms.back().transform.translation.y, 1.0);
}

TEST(Odometry, TurnedImuGivesBodyVelocityAndOrientation) {
  Rig rig;
  const Eigen::Quaterniond q = fromZyx(0.7, -0.2, 0.3);
  rig.setImu(q, Eigen::Vector3d::Zero(), q.conjugate() * Eigen::Vector3d(0.5, 0.1, 9.81));
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.step());
  const auto& o = rig.ds.odometry;
  const Eigen::Vector3d body = q.conjugate() * Eigen::Vector3d(rig.est->x.segment<3>(3));
  EXPECT_NEAR(o.twist.twist.linear.x, body(0), 1e-12);
  EXPECT_NEAR(o.twist.twist.linear.y, body(1), 1e-12);
  EXPECT_NEAR(o.twist.twist.linear.z, body(2), 1e-12);
  const Eigen::Quaterniond got(o.pose.pose.orientation.w, o.pose.pose.orientation.x, o.pose.pose.orientation.y,
                               o.pose.pose.orientation.z);
  EXPECT_NEAR(std::abs(got.dot(q)), 1.0, 1e-12);
}

TEST(Comparison, ReferenceGimbalAndPoses) {
  Rig rig;
  Estimator& e = *rig.est;
  e.compare_estimate_tajectory = true;
  const Eigen::Quaterniond gt1 = fromZyx(0.5, 0.1, -0.2), gt2 = fromZyx(-0.3, 0.2, 0.1);
  const Eigen::Vector3d t1(1.0, 2.0, 0.5), t2(3.0, -1.0, 0.7);
  bool first = false;
  e.motionCapture(gt1, t1, &first);
  EXPECT_TRUE(first);
  Eigen::Matrix4d pose1 = Eigen::Matrix4d::Identity();
  pose1.block<3, 3>(0, 0) = gt1.toRotationMatrix();
  pose1.block<3, 1>(0, 3) = t1;
  const Eigen::Matrix4d Tw = pose1 * Estimator::defaultMarksetToImu();
  EXPECT_TRUE(e.T_exterin_motionCaptureWorld_imu.isApprox(Tw, 1e-12));
  e.motionCapture(gt2, t2, &first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(e.T_exterin_motionCaptureWorld_imu.isApprox(Tw, 1e-12));  // the second pose leaves it
  EXPECT_TRUE(e.groundTruthRotation.isApprox(gt2.toRotationMatrix(), 1e-12));

  rig.setImu(fromZyx(0.2, 0.05, 0.0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
  rig.setJoints(standingJoints(), Eigen::Matrix<double, 8, 1>::Zero());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rig.step());
    ASSERT_FALSE(e.referenceTaken()) << i;
  }
  EXPECT_EQ(e.referenceCounter, 6);
  ASSERT_TRUE(rig.step());
  ASSERT_TRUE(e.referenceTaken());
  const Eigen::Vector3d expect =
      Tw.block<3, 1>(0, 3) - gt2.toRotationMatrix() * Estimator::defaultMarksetToImu().block<3, 1>(0, 3);
  EXPECT_NEAR(rig.ds.odometry.pose.pose.position.x, expect(0), 1e-12);
  EXPECT_NEAR(rig.ds.odometry.pose.pose.position.y, expect(1), 1e-12);
  EXPECT_NEAR(rig.ds.odometry.pose.pose.position.z, expect(2), 1e-12);
  for (double c : rig.ds.odometry.twist.covariance) EXPECT_EQ(c, 0.0);
  ASSERT_TRUE(rig.step());
  EXPECT_EQ(e.referenceCounter, 6);  // the counter stops
}

TEST(Comparison, GroundTruthEulerTable) {
  struct Case {
    Eigen::Quaterniond q;
    Eigen::Vector3d rpy;
  };
  const double h = std::sqrt(0.5);
  // Pitch +90 deg after a yaw of 0.4: roll 0 and the gimbal formula's yaw.
  const Eigen::Quaterniond up = fromZyx(0.4, M_PI / 2, 0.0);
  const double x = up.x(), y = up.y(), z = up.z(), w = up.w();
  const Eigen::Quaterniond down = fromZyx(-0.6, -M_PI / 2, 0.0);
  const double xd = down.x(), yd = down.y(), zd = down.z(), wd = down.w();
  const Case cases[] = {
      {Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()},
      {fromZyx(0.3, 0.2, -0.1), Eigen::Vector3d(-0.1, 0.2, 0.3)},
      {Eigen::Quaterniond(h, 0, h, 0), Eigen::Vector3d(0, M_PI / 2, 0)},
      {up, Eigen::Vector3d(0, M_PI / 2, std::atan2(2 * (y * z - w * x), 2 * (w * y + x * z)))},
      {down, Eigen::Vector3d(0, -M_PI / 2, std::atan2(-2 * (yd * zd - wd * xd), -2 * (wd * yd + xd * zd)))},
      // Slightly long quaternion past the pole: clamped, finite.
      {Eigen::Quaterniond(0.7072, 0, 0.7072, 0), Eigen::Vector3d(0, M_PI / 2, 0)},
  };
  for (const auto& c : cases) {
    const Eigen::Vector3d got = Estimator::groundTruthEuler(c.q);
    ASSERT_TRUE(got.allFinite());
    EXPECT_NEAR(got(0), c.rpy(0), 1e-7) << c.q.coeffs().transpose();
    EXPECT_NEAR(got(1), c.rpy(1), 1e-7) << c.q.coeffs().transpose();
    EXPECT_NEAR(got(2), c.rpy(2), 1e-7) << c.q.coeffs().transpose();
  }
}
