// RobotWrapper on the test pendulum and the point-foot robot: known answers,
// contact and closed-chain terms against finite differences, edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "RobotWrapper/RobotWrapper.h"
#include "test_models.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace {
VectorXd vec(std::initializer_list<double> l) {
  VectorXd v(l.size());
  int i = 0;
  for (double x : l) v[i++] = x;
  return v;
}
VectorXi mask(std::initializer_list<int> l) {
  VectorXi v(l.size());
  int i = 0;
  for (int x : l) v[i++] = x;
  return v;
}

struct Files {
  rbd_test::TempDir dir;
  std::string pendulum = dir.write("pendulum.urdf", rbd_test::pendulumUrdf());
  std::string pendulum_srdf = dir.write("pendulum.srdf", rbd_test::srdf({{"pivot", 0.3}}, {{"pivot", 0.02, 9.0}}));
  std::string no_home_srdf = dir.write("nohome.srdf", rbd_test::srdf({}, {{"pivot", 0.02, 9.0}}, false));
  std::string pf = rbd_test::pointFootUrdfPath();
  std::string pf_srdf = dir.write("pf.srdf", rbd_test::srdf({{"knee_L_Joint", 1.0}},
                                                            {{"abad_L_Joint", 0.01, 10}, {"hip_L_Joint", 0.02, 10},
                                                             {"knee_L_Joint", 0.03, 14}, {"abad_R_Joint", 0.01, 10},
                                                             {"hip_R_Joint", 0.02, 10}, {"knee_R_Joint", 0.03, 14}}));
};
}  // namespace

TEST(RobotWrapper, ConstructorListsJointsAndParameters) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper rw(f.pendulum, f.pendulum_srdf, true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("universe                :0\npivot                   :1\nJoint damping: 0.2\nJoint friction: 0.1\n"
                      "rotor gear_ratio: 9\nrotor inertia: 0.02\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(rw.nq(), 1);
  EXPECT_EQ(rw.na(), 1);
  EXPECT_TRUE(rw.isFixedBase());
  EXPECT_EQ(rw.qpos().size(), 1);
  EXPECT_EQ(rw.jointsSpringForce().size(), 1);
  EXPECT_DOUBLE_EQ(rw.actuatorsEffortLimit()[0], 20);
}

TEST(RobotWrapper, PendulumDynamicsAndTipContactBias) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper rw(f.pendulum, f.pendulum_srdf, true);
  testing::internal::GetCapturedStdout();
  rw.setContactVirtualLink({"tip"});
  for (double q : {0.0, 0.4, -1.1}) {
    double qd = 2.0;
    rw.computeAllData(vec({q}), vec({qd}), mask({1}));
    EXPECT_NEAR(rw.M()(0, 0), 0.51 + 0.02, 1e-12);
    EXPECT_NEAR(rw.Minv()(0, 0), 1 / 0.51, 1e-12);
    EXPECT_NEAR(rw.nonLinearEffects()[0], 9.81 * std::sin(q), 1e-12);
    // The tip (0.5 from the pivot) accelerates by l qd^2 towards the pivot.
    Eigen::Vector3d tip = rw.frame_pose("tip").translation();
    Eigen::Vector3d expected = -tip / tip.norm() * 0.5 * qd * qd;
    ASSERT_EQ(rw.activeContactPointBiasAcc().size(), 3);
    EXPECT_TRUE(rw.activeContactPointBiasAcc().isApprox(expected, 1e-12)) << rw.activeContactPointBiasAcc().transpose();
    ASSERT_EQ(rw.contactJacobia().rows(), 3);
    EXPECT_NEAR(rw.contactJacobia()(0, 0), -0.5 * std::cos(q), 1e-12);
    // The world-convention acceleration is that of the body point at the
    // world origin (the pivot): zero.
    EXPECT_LT(rw.frame_6dClassicalAcc_world("tip").linear.norm(), 1e-12);
    EXPECT_NEAR(rw.actuatorsDampingForce()[0], -0.2 * qd, 1e-15);
    EXPECT_TRUE(rw.CoM_acc().isApprox(expected, 1e-12));
    EXPECT_TRUE(rw.momentumTimeVariation().head<3>().isApprox(2 * expected, 1e-12));
  }
}

TEST(RobotWrapper, SrdfAccessors) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper with(f.pendulum, f.pendulum_srdf, true);
  RobotWrapper nohome(f.pendulum, f.no_home_srdf, true);
  RobotWrapper plain(f.pendulum, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(with.homeConfigurations(), vec({0.3}));
  EXPECT_EQ(with.gear_ratio(), vec({9.0}));
  EXPECT_EQ(nohome.homeConfigurations().size(), 0);
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  for (const Case& c : {Case{[&] { plain.rotorInertia(); }, "no SRDF file has been given for rotorInertia"},
                        Case{[&] { plain.gear_ratio(); }, "no SRDF file has been given for rotorGearRatio"},
                        Case{[&] { plain.homeConfigurations(); }, "no SRDF file has been given for home configuration"}}) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(RobotWrapper, MasksSpringsAndNormalisation) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper rw(f.pf, f.pf_srdf, false);
  RobotWrapper fixed(f.pf, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rw.nv(), 12);
  EXPECT_EQ(rw.na(), 6);
  EXPECT_EQ(fixed.na(), 6);
  rw.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  VectorXd q = VectorXd::Zero(13);
  q.segment<4>(3) << 0.2, -0.4, 0.1, 2.0;  // not unit length
  q.tail<6>() << 0.1, 0.5, 1.0, -0.1, 0.4, 0.9;
  VectorXd v = VectorXd::LinSpaced(12, -1, 1);
  // No mask entry equal to 1.
  rw.computeAllData(q, v, mask({0, 2}));
  EXPECT_EQ(rw.nc(), 0);
  EXPECT_EQ(rw.contactJacobia().rows(), 0);
  EXPECT_EQ(rw.contactJacobia().cols(), 12);
  EXPECT_EQ(rw.activeContactPointBiasAcc().size(), 0);
  EXPECT_NEAR(rw.qpos().segment<4>(3).norm(), 1.0, 1e-15);
  EXPECT_TRUE(rw.qpos().segment<4>(3).isApprox(q.segment<4>(3).normalized()));
  // Right foot only.
  rw.computeAllData(q, v, mask({0, 1}));
  EXPECT_EQ(rw.nc(), 1);
  rbd::Matrix6x J;
  rw.analyticalJacobia("foot_R_Link", J);
  EXPECT_TRUE(rw.contactJacobia().isApprox(J.topRows<3>()));
  // M: exactly symmetric, rotor inertia on the diagonal, Minv without it.
  EXPECT_EQ((rw.M() - rw.M().transpose()).norm(), 0.0);
  MatrixXd Mplain = rw.M();
  Mplain.diagonal() -= rw.rotorInertia();
  EXPECT_NEAR(rw.M()(8, 8) - Mplain(8, 8), 0.03, 1e-15);
  EXPECT_EQ((rw.Minv() - rw.Minv().transpose()).norm(), 0.0);
  EXPECT_LT((rw.Minv() * Mplain - MatrixXd::Identity(12, 12)).norm(), 1e-9);
  // Springs: floating base uses q(j + 5) and actuated index j - 2.
  rw.setSpringJoints({{"hip_L_Joint", 10.0}, {"knee_R_Joint", 2.0}});
  rw.computeAllData(q, v, mask({1, 1}));
  EXPECT_NEAR(rw.jointsSpringForce()[1], -10.0 * 0.5, 1e-15);
  EXPECT_NEAR(rw.jointsSpringForce()[5], -2.0 * 0.9, 1e-15);
  EXPECT_EQ(rw.jointsSpringForce()[0], 0.0);
  EXPECT_TRUE(rw.actuatorsDampingForce().isApprox(-0.05 * v.tail<6>()));
  // Fixed base uses q(j - 1) and actuated index j - 1.
  fixed.setSpringJoints({{"knee_L_Joint", 3.0}});
  fixed.computeAllData(q.tail<6>(), v.tail<6>(), VectorXi());
  EXPECT_NEAR(fixed.jointsSpringForce()[2], -3.0, 1e-15);
}

TEST(RobotWrapper, RefusedArguments) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper rw(f.pf, false);
  testing::internal::GetCapturedStdout();
  VectorXd q = VectorXd::Zero(13);
  q[6] = 1;
  VectorXd v = VectorXd::Zero(12);
  EXPECT_THROW(rw.setContactVirtualLink({"foot_L_Link", "nope"}), std::invalid_argument);
  EXPECT_THROW(rw.setConnectVirtualLink({{"foot_L_Link", "nope"}}), std::invalid_argument);
  EXPECT_THROW(rw.setSpringJoints({{"nope", 1.0}}), std::invalid_argument);
  EXPECT_THROW(rw.setSpringJoints({{"root_joint", 1.0}}), std::invalid_argument);
  EXPECT_THROW(rw.setConstraintForceSubspace(MatrixXd::Zero(6, 2), MatrixXd::Zero(6, 3)), std::invalid_argument);
  rw.setContactVirtualLink({"foot_L_Link"});
  EXPECT_THROW(rw.computeAllData(q, v, mask({1, 1})), std::invalid_argument);
  EXPECT_THROW(rw.computeAllData(VectorXd::Zero(12), v, mask({1})), std::invalid_argument);
  EXPECT_THROW(rw.computeAllData(q, VectorXd::Zero(11), mask({1})), std::invalid_argument);
  rw.computeAllData(q, v, mask({1}));
  EXPECT_THROW(rw.frame_pose("nope"), std::invalid_argument);
  rbd::Matrix6x J;
  EXPECT_THROW(rw.Jacobia_local("nope", J), std::invalid_argument);
  EXPECT_EQ(rw.getFrameID("nope"), static_cast<std::size_t>(rw.model().nframes));
  // No connect pair: only an empty subspace is accepted; the bias stays.
  rw.computeClosedChainTerm();
  EXPECT_EQ(rw.connectPointBiasAcc().size(), 0);
  rw.setConstraintForceSubspace(MatrixXd::Identity(6, 6), MatrixXd::Zero(6, 6));
  try {
    rw.computeClosedChainTerm();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "constraint-force subspace matrix (T, Tdot) is not compatible with connect-point pairs");
  }
}

// Contact and connect-point drifts are the time derivatives of J v along the
// motion (velocity held), checked by central differences.
TEST(RobotWrapper, DriftsMatchFiniteDifferences) {
  Files f;
  testing::internal::CaptureStdout();
  RobotWrapper rw(f.pf, false), other(f.pf, false);
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> feet{"foot_L_Link", "foot_R_Link"};
  for (RobotWrapper* r : {&rw, &other}) {
    r->setContactVirtualLink(feet);
    r->setConnectVirtualLink({{"foot_L_Link", "foot_R_Link"}, {"hip_L_Link", "base_Link"}});
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int c = 0; c < 20; ++c) {
    VectorXd q(13), v(12);
    for (int i = 0; i < 13; ++i) q[i] = u(rng);
    for (int i = 0; i < 12; ++i) v[i] = 2 * u(rng);
    q.segment<4>(3).normalize();
    MatrixXd T = MatrixXd::NullaryExpr(12, 5, [&]() { return u(rng); });
    MatrixXd Td = MatrixXd::NullaryExpr(12, 5, [&]() { return u(rng); });
    rw.setConstraintForceSubspace(T, Td);
    rw.computeAllData(q, v, mask({1, 1}));
    rw.computeClosedChainTerm();
    ASSERT_EQ(rw.ncf(), 5);
    ASSERT_EQ(rw.constraintForceJacobia().rows(), 5);
    const double h = 1e-6;
    auto at = [&](double s) {
      other.setConstraintForceSubspace(T, Td);
      other.computeAllData(rbd::integrate(rw.model(), rw.qpos(), s * v), v, mask({1, 1}));
      other.computeClosedChainTerm();
      return std::make_pair(VectorXd(other.contactJacobia() * v), VectorXd(other.constraintForceJacobia() * v));
    };
    auto p = at(h), m = at(-h);
    VectorXd dc = (p.first - m.first) / (2 * h);
    VectorXd dcf = (p.second - m.second) / (2 * h) + Td.transpose() * rw.connectPointRelativeJacobia() * v;
    EXPECT_LT((rw.activeContactPointBiasAcc() - dc).norm(), 1e-5 * (1 + dc.norm())) << c;
    EXPECT_LT((rw.connectPointBiasAcc() - dcf).norm(), 1e-5 * (1 + dcf.norm())) << c;
  }
}
