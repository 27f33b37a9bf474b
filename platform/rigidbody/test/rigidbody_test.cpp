// Known answers of the rigid-body library on small hand-checked robots.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "rigidbody/rigidbody.h"
#include "test_models.h"

using namespace rbd;
using Eigen::VectorXd;

namespace {
VectorXd vec(std::initializer_list<double> l) {
  VectorXd v(l.size());
  int i = 0;
  for (double x : l) v[i++] = x;
  return v;
}
Model fromXml(const std::string& xml, RootJoint root = RootJoint::None) {
  Model m;
  buildModelFromXML(xml, root, m);
  return m;
}
}  // namespace

TEST(Pendulum, InertiaGravityAndTipKinematics) {
  Model model = fromXml(rbd_test::pendulumUrdf());
  Data data(model);
  ASSERT_EQ(model.nq, 1);
  ASSERT_EQ(model.nv, 1);
  for (double q : {0.0, 0.3, -1.2, 2.5}) {
    crba(model, data, vec({q}));
    EXPECT_NEAR(data.M(0, 0), 0.51, 1e-12) << q;
    nonLinearEffects(model, data, vec({q}), vec({0.0}));
    EXPECT_NEAR(data.nle[0], 9.81 * std::sin(q), 1e-12) << q;
    // Velocity does not add a torque on a single revolute joint.
    nonLinearEffects(model, data, vec({q}), vec({3.0}));
    EXPECT_NEAR(data.nle[0], 9.81 * std::sin(q), 1e-12) << q;
  }
  FrameIndex tip = model.getFrameId("tip");
  ASSERT_LT(tip, static_cast<FrameIndex>(model.nframes));
  // q = 0.4: tip at R_y(q) (0, 0, -0.5).
  double q = 0.4;
  forwardKinematics(model, data, vec({q}), vec({2.0}), vec({0.0}));
  computeJointJacobians(model, data);
  updateFramePlacements(model, data);
  Eigen::Vector3d p(-0.5 * std::sin(q), 0, -0.5 * std::cos(q));
  EXPECT_TRUE(data.oMf[tip].translation().isApprox(p, 1e-12));
  Matrix6x J;
  getFrameJacobian(model, data, tip, LOCAL_WORLD_ALIGNED, J);
  Vector6d Jref;
  Jref << -0.5 * std::cos(q), 0, 0.5 * std::sin(q), 0, 1, 0;
  EXPECT_TRUE(J.col(0).isApprox(Jref, 1e-12)) << J.transpose();
  getFrameJacobian(model, data, tip, WORLD, J);
  Jref << 0, 0, 0, 0, 1, 0;  // axis through the world origin
  EXPECT_TRUE(J.col(0).isApprox(Jref, 1e-12)) << J.transpose();
  getFrameJacobian(model, data, tip, LOCAL, J);
  Jref << -0.5, 0, 0, 0, 1, 0;
  EXPECT_TRUE(J.col(0).isApprox(Jref, 1e-12)) << J.transpose();

  // Classical drift of the tip at q = 0, qd = 2: l qd^2 = 2 towards the pivot.
  forwardKinematics(model, data, vec({0.0}), vec({2.0}), vec({0.0}));
  Motion acc = getFrameClassicalAcceleration(model, data, tip, LOCAL_WORLD_ALIGNED);
  EXPECT_TRUE(acc.linear.isApprox(Eigen::Vector3d(0, 0, 2), 1e-12)) << acc.linear.transpose();
  // The spatial (non-classical) acceleration is zero for a steady rotation.
  EXPECT_LT(getFrameAcceleration(model, data, tip, LOCAL).toVector().norm(), 1e-12);
}

TEST(Pendulum, CentroidalMomentumAndItsRate) {
  Model model = fromXml(rbd_test::pendulumUrdf());
  Data data(model);
  double q = 0.7, qd = 1.5;
  ccrba(model, data, vec({q}), vec({qd}));
  // Linear rows: m * d(com)/dq, angular rows about the com: Iyy.
  Vector6d Ag;
  Ag << 2 * (-0.5 * std::cos(q)), 0, 2 * (0.5 * std::sin(q)), 0, 0.01, 0;
  EXPECT_TRUE(data.Ag.col(0).isApprox(Ag, 1e-12)) << data.Ag.transpose();
  EXPECT_TRUE(data.hg.toVector().isApprox(Ag * qd, 1e-12));
  forwardKinematics(model, data, vec({q}), vec({qd}), vec({0.0}));
  computeCentroidalMomentumTimeVariation(model, data);
  // Rate of linear momentum = m * centripetal acceleration towards the pivot.
  Eigen::Vector3d c(-0.5 * std::sin(q), 0, -0.5 * std::cos(q));
  Eigen::Vector3d lin = 2 * (-c / 0.5) * 0.5 * qd * qd;
  EXPECT_TRUE(data.dhg.linear.isApprox(lin, 1e-12)) << data.dhg.linear.transpose();
  EXPECT_LT(data.dhg.angular.norm(), 1e-12);
}

TEST(PlanarArm, TwoLinkInertiaAndVelocityTerms) {
  const double l1 = 0.7, lc1 = 0.3, lc2 = 0.45, m1 = 1.3, m2 = 0.8, I1 = 0.05, I2 = 0.03;
  Model model = fromXml(rbd_test::planarArmUrdf({{l1, m1, lc1, I1}, {0.9, m2, lc2, I2}}));
  Data data(model);
  ASSERT_EQ(model.nv, 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int k = 0; k < 20; ++k) {
    VectorXd q = vec({u(rng), u(rng)}), v = vec({u(rng), u(rng)});
    double c2 = std::cos(q[1]), s2 = std::sin(q[1]);
    Eigen::Matrix2d Mref;
    Mref(0, 0) = I1 + I2 + m1 * lc1 * lc1 + m2 * (l1 * l1 + lc2 * lc2 + 2 * l1 * lc2 * c2);
    Mref(0, 1) = Mref(1, 0) = I2 + m2 * (lc2 * lc2 + l1 * lc2 * c2);
    Mref(1, 1) = I2 + m2 * lc2 * lc2;
    crba(model, data, q);
    EXPECT_TRUE(data.M.isApprox(Mref, 1e-12)) << data.M;
    double hh = m2 * l1 * lc2 * s2;
    Eigen::Vector2d href(-hh * (2 * v[0] * v[1] + v[1] * v[1]), hh * v[0] * v[0]);
    nonLinearEffects(model, data, q, v);
    EXPECT_TRUE(data.nle.isApprox(href, 1e-12) || (data.nle - href).norm() < 1e-12) << data.nle.transpose();
    computeMinverse(model, data, q);
    EXPECT_TRUE((data.Minv * Mref).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
  }
}

TEST(FreeBox, InertiaIsDiagonalForAnyConfiguration) {
  Model model = fromXml(rbd_test::freeBoxUrdf(), RootJoint::FreeFlyer);
  Data data(model);
  ASSERT_EQ(model.nq, 7);
  ASSERT_EQ(model.nv, 6);
  Vector6d diag;
  diag << 3, 3, 3, 0.0125, 0.0425, 0.05;
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0, 1);
  for (int k = 0; k < 10; ++k) {
    VectorXd q(7);
    for (int i = 0; i < 7; ++i) q[i] = n(rng);
    normalize(model, q);
    crba(model, data, q);
    EXPECT_TRUE(data.M.isApprox(Eigen::MatrixXd(diag.asDiagonal()), 1e-12)) << data.M;
  }
}

TEST(FreeBox, FreeFallAndTorqueFreeSpin) {
  for (const char* com : {"0 0 0", "0.05 -0.02 0.03"}) {
    Model model = fromXml(rbd_test::freeBoxUrdf(com), RootJoint::FreeFlyer);
    Data data(model);
    std::mt19937 rng(11);
    std::normal_distribution<double> n(0, 1);
    for (int k = 0; k < 20; ++k) {
      VectorXd q(7), v(6);
      for (int i = 0; i < 7; ++i) q[i] = n(rng);
      for (int i = 0; i < 6; ++i) v[i] = 2 * n(rng);
      normalize(model, q);
      forwardDynamics(model, data, q, v, VectorXd::Zero(6));
      VectorXd a = data.ddq;
      centerOfMass(model, data, q, v, a);
      EXPECT_TRUE(data.acom[0].isApprox(Eigen::Vector3d(0, 0, -9.81), 1e-9)) << com << " " << data.acom[0].transpose();
    }
  }
  // Spin about a non-principal axis at the centre of mass without gravity:
  // the gyroscopic term w x Iw and no linear force.
  Model model = fromXml(rbd_test::freeBoxUrdf(), RootJoint::FreeFlyer);
  model.gravity = Motion();
  Data data(model);
  VectorXd q = neutral(model);
  VectorXd v = vec({0, 0, 0, 1.0, 2.0, -0.5});
  nonLinearEffects(model, data, q, v);
  Eigen::Vector3d w(1.0, 2.0, -0.5);
  Eigen::Vector3d Iw(0.0125 * w[0], 0.0425 * w[1], 0.05 * w[2]);
  EXPECT_LT(data.nle.head<3>().norm(), 1e-12);
  EXPECT_TRUE(data.nle.tail<3>().isApprox(w.cross(Iw), 1e-12));
  // Spin about a principal axis: no torque at all, steady motion.
  nonLinearEffects(model, data, q, vec({0, 0, 0, 0, 0, 3.0}));
  EXPECT_LT(data.nle.norm(), 1e-12);
}

TEST(FreeBox, OffsetCentreOfMassCouplesLinearAndAngular) {
  Model model = fromXml(rbd_test::freeBoxUrdf("0.1 0 0"), RootJoint::FreeFlyer);
  Data data(model);
  crba(model, data, neutral(model));
  // [m I, -m[c]x; m[c]x, Ic - m[c]x[c]x] with c = (0.1, 0, 0).
  Eigen::MatrixXd Mref = Eigen::MatrixXd::Zero(6, 6);
  Mref.topLeftCorner(3, 3) = 3 * Eigen::Matrix3d::Identity();
  Eigen::Matrix3d cx = skew(Eigen::Vector3d(0.1, 0, 0));
  Mref.topRightCorner(3, 3) = -3 * cx;
  Mref.bottomLeftCorner(3, 3) = 3 * cx;
  Mref.bottomRightCorner(3, 3) = Eigen::Vector3d(0.0125, 0.0425 + 0.03, 0.05 + 0.03).asDiagonal();
  EXPECT_TRUE(data.M.isApprox(Mref, 1e-12)) << data.M;
  // Corner frames are kept and placed.
  updateFramePlacements(model, data);
  FrameIndex c3 = model.getFrameId("corner_3");
  EXPECT_TRUE(data.oMf[c3].translation().isApprox(Eigen::Vector3d(-0.2, -0.1, -0.05)));
}

TEST(PointFoot, NumberingTable) {
  struct Row {
    RootJoint root;
    int nq, nv;
  };
  for (Row r : {Row{RootJoint::None, 6, 6}, Row{RootJoint::FreeFlyer, 13, 12}, Row{RootJoint::TranslationZYX, 12, 12}}) {
    Model model;
    buildModel(rbd_test::pointFootUrdfPath(), r.root, model);
    EXPECT_EQ(model.nq, r.nq);
    EXPECT_EQ(model.nv, r.nv);
    int off = r.root == RootJoint::None ? 0 : 1;
    const std::vector<std::string> joints = {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint",
                                             "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"};
    ASSERT_EQ(model.njoints, 7 + off);
    EXPECT_EQ(model.names[0], "universe");
    if (off) {
      EXPECT_EQ(model.names[1], "root_joint");
    }
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(model.getJointId(joints[i]), static_cast<JointIndex>(i + 1 + off));
      EXPECT_EQ(model.idx_vs[i + 1 + off], (off ? 6 : 0) + i);
      EXPECT_EQ(model.idx_qs[i + 1 + off], (r.root == RootJoint::FreeFlyer ? 7 : off ? 6 : 0) + i);
    }
    EXPECT_EQ(model.getJointId("foot_L_Joint"), static_cast<JointIndex>(model.njoints));  // fixed: a frame only
    FrameIndex foot = model.getFrameId("foot_L_Link", BODY);
    ASSERT_LT(foot, static_cast<FrameIndex>(model.nframes));
    EXPECT_EQ(model.frames[foot].parent, model.getJointId("knee_L_Joint"));
    EXPECT_EQ(model.frames[model.getFrameId("foot_R_Joint")].type, FIXED_JOINT);
    EXPECT_EQ(model.frames[model.getFrameId("base_Link")].parent, static_cast<JointIndex>(off));
    EXPECT_EQ(model.getFrameId("no_such_frame"), static_cast<FrameIndex>(model.nframes));
    EXPECT_EQ(model.getJointId("no_such_joint"), static_cast<JointIndex>(model.njoints));
    // universe, (root_joint,) base, and joint + link per leg joint, fixed joint + link per foot.
    EXPECT_EQ(model.nframes, 2 + off + 12 + 4);
    EXPECT_NEAR(computeTotalMass(model) + (off ? 0.0 : 9.2), 9.2 + 2 * (1.25 + 1.55 + 0.31 + 0.06), 1e-12);
    // Limits, damping and friction of the actuated joints.
    EXPECT_DOUBLE_EQ(model.effortLimit[model.nv - 1], 60);
    EXPECT_DOUBLE_EQ(model.damping[model.nv - 1], 0.05);
    EXPECT_DOUBLE_EQ(model.friction[model.nv - 1], 0.02);
  }
}

TEST(Model, ErrorsAndAmbiguousNames) {
  Model model = fromXml(rbd_test::pendulumUrdf());
  Data data(model);
  EXPECT_THROW(forwardKinematics(model, data, vec({0.0, 1.0})), std::invalid_argument);
  EXPECT_THROW(crba(model, data, VectorXd()), std::invalid_argument);
  EXPECT_THROW(nonLinearEffects(model, data, vec({0.0}), vec({0.0, 0.0})), std::invalid_argument);
  EXPECT_THROW(fromXml("<robot name=\"x\"><link name=\"a\"/>"), std::invalid_argument);
  EXPECT_THROW(fromXml("not xml"), std::invalid_argument);
  Model m2;
  EXPECT_THROW(buildModel("/nonexistent/robot.urdf", RootJoint::None, m2), std::invalid_argument);
  // A link and a joint that share a name.
  Model dup = fromXml(
      "<robot name=\"d\"><link name=\"a\"/><link name=\"b\"/><joint name=\"b\" type=\"revolute\">"
      "<parent link=\"a\"/><child link=\"b\"/><axis xyz=\"1 0 0\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/></joint></robot>");
  EXPECT_THROW(dup.getFrameId("b"), std::invalid_argument);
  EXPECT_LT(dup.getFrameId("b", BODY), static_cast<FrameIndex>(dup.nframes));
}

TEST(Srdf, ReferenceConfigurationsAndRotors) {
  rbd_test::TempDir dir;
  Model model;
  buildModel(rbd_test::pointFootUrdfPath(), RootJoint::FreeFlyer, model);
  std::string srdf = dir.write("pf.srdf", rbd_test::srdf({{"hip_L_Joint", 0.6}, {"knee_R_Joint", -1.1}},
                                                          {{"knee_L_Joint", 0.002, 8.0}, {"abad_R_Joint", 0.001, 6.0}}));
  loadReferenceConfigurations(model, srdf);
  loadRotorParameters(model, srdf);
  ASSERT_EQ(model.referenceConfigurations.count("home"), 1u);
  VectorXd home = model.referenceConfigurations["home"];
  VectorXd ref = neutral(model);
  ref[7 + 1] = 0.6;
  ref[7 + 5] = -1.1;
  EXPECT_TRUE(home.isApprox(ref)) << home.transpose();
  EXPECT_DOUBLE_EQ(model.rotorInertia[6 + 2], 0.002);
  EXPECT_DOUBLE_EQ(model.rotorGearRatio[6 + 2], 8.0);
  EXPECT_DOUBLE_EQ(model.rotorInertia[6 + 3], 0.001);
  EXPECT_DOUBLE_EQ(model.rotorInertia[6 + 0], 0.0);
  // Rotor inertia stays out of the inertia matrix.
  Data data(model);
  Model plain;
  buildModel(rbd_test::pointFootUrdfPath(), RootJoint::FreeFlyer, plain);
  Data pdata(plain);
  EXPECT_TRUE(crba(model, data, home).isApprox(crba(plain, pdata, home), 1e-14));
  EXPECT_THROW(loadReferenceConfigurations(model, dir.path() + "/missing.srdf"), std::invalid_argument);
  EXPECT_THROW(loadReferenceConfigurations(model, dir.write("bad.srdf", "<robot><group_state name=\"x\"><joint name=\"hip_L_Joint\" value=\"abc\"/></group_state></robot>")), std::invalid_argument);
}

TEST(Spatial, ExpLogRoundTrip) {
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0, 1);
  for (int k = 0; k < 200; ++k) {
    Vector6d x;
    for (int i = 0; i < 6; ++i) x[i] = n(rng);
    if (k % 3 == 0) x.tail<3>() *= 1e-9;  // near-zero rotation
    if (x.tail<3>().norm() > 3.0) x.tail<3>() *= 3.0 / x.tail<3>().norm();
    Motion m(x);
    SE3 M = exp6(m);
    EXPECT_TRUE(log6(M).toVector().isApprox(x, 1e-9)) << x.transpose();
    EXPECT_TRUE((M.rotation().transpose() * M.rotation()).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  }
  // A pure translation and a quarter turn about z.
  SE3 T(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(log6(T).toVector().isApprox((Vector6d() << 1, 2, 3, 0, 0, 0).finished()));
  SE3 R(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d::Zero());
  EXPECT_TRUE(log6(R).angular.isApprox(Eigen::Vector3d(0, 0, M_PI / 2)));
}

TEST(RootJoints, ConfigurationAndVelocityConventions) {
  // Translation + ZYX: q = (x, y, z, yaw, pitch, roll), R = Rz Ry Rx, v = dq/dt.
  Model zyx;
  buildModel(rbd_test::pointFootUrdfPath(), RootJoint::TranslationZYX, zyx);
  Data d(zyx);
  VectorXd q = VectorXd::Zero(zyx.nq);
  q.head<6>() << 1, 2, 3, 0.3, -0.2, 0.5;
  VectorXd v = VectorXd::Zero(zyx.nv);
  v.head<6>() << 0.1, -0.2, 0.3, 0.7, 0, 0;  // yaw rate only
  forwardKinematics(zyx, d, q, v);
  FrameIndex base = zyx.getFrameId("base_Link", BODY);
  updateFramePlacements(zyx, d);
  Eigen::Matrix3d R = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
                       Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()))
                          .toRotationMatrix();
  EXPECT_TRUE(d.oMf[base].rotation().isApprox(R, 1e-12));
  EXPECT_TRUE(d.oMf[base].translation().isApprox(Eigen::Vector3d(1, 2, 3)));
  Motion wa = getFrameVelocity(zyx, d, base, LOCAL_WORLD_ALIGNED);
  EXPECT_TRUE(wa.linear.isApprox(Eigen::Vector3d(0.1, -0.2, 0.3), 1e-12));
  EXPECT_TRUE(wa.angular.isApprox(Eigen::Vector3d(0, 0, 0.7), 1e-12));

  // Free flyer: q = (x, y, z, qx, qy, qz, qw), v = base twist in the base frame.
  Model ff;
  buildModel(rbd_test::pointFootUrdfPath(), RootJoint::FreeFlyer, ff);
  Data e(ff);
  VectorXd qf = neutral(ff);
  Eigen::Quaterniond quat(R);
  qf.head<7>() << 1, 2, 3, quat.x(), quat.y(), quat.z(), quat.w();
  VectorXd vf = VectorXd::Zero(ff.nv);
  vf.head<6>() << 0.1, -0.2, 0.3, 0.4, 0.5, -0.6;
  forwardKinematics(ff, e, qf, vf);
  updateFramePlacements(ff, e);
  FrameIndex fbase = ff.getFrameId("base_Link", BODY);
  EXPECT_TRUE(e.oMf[fbase].rotation().isApprox(R, 1e-12));
  Motion local = getFrameVelocity(ff, e, fbase, LOCAL);
  EXPECT_TRUE(local.toVector().isApprox(Vector6d(vf.head<6>()), 1e-12));
  Motion aligned = getFrameVelocity(ff, e, fbase, LOCAL_WORLD_ALIGNED);
  EXPECT_TRUE(aligned.linear.isApprox(R * Eigen::Vector3d(0.1, -0.2, 0.3), 1e-12));
  // Neutral configuration and integration of a pure base translation.
  EXPECT_EQ(neutral(ff)[6], 1.0);
  VectorXd step = VectorXd::Zero(ff.nv);
  step[0] = 1.0;
  VectorXd moved = integrate(ff, qf, step);
  EXPECT_TRUE(Eigen::Vector3d(moved.head<3>()).isApprox(Eigen::Vector3d(1, 2, 3) + R.col(0), 1e-12));
}
