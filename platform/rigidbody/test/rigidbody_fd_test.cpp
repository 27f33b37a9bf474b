// Finite-difference checks on the point-foot model with a free-flyer root and
// with the translation + ZYX-Euler root: Jacobians in the three frames, drift
// accelerations, centre-of-mass velocity and acceleration, centroidal momentum
// rate, the inverse inertia, and (ZYX root) the Lagrangian velocity and
// gravity terms.
#include <gtest/gtest.h>

#include <random>

#include "rigidbody/rigidbody.h"
#include "test_models.h"

using namespace rbd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kH = 1e-6;

struct Fixture {
  Model model;
  std::vector<FrameIndex> frames;
  explicit Fixture(RootJoint root) {
    buildModel(rbd_test::pointFootUrdfPath(), root, model);
    for (const char* f : {"foot_L_Link", "foot_R_Link", "base_Link", "hip_R_Link"})
      frames.push_back(model.getFrameId(f, BODY));
  }
  void random(std::mt19937& rng, VectorXd& q, VectorXd& v) const {
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    q = neutral(model);
    for (int i = 0; i < model.nq; ++i) q[i] = u(rng);
    normalize(model, q);
    v.resize(model.nv);
    for (int i = 0; i < model.nv; ++i) v[i] = 2 * u(rng);
  }
};

SE3 framePose(const Model& m, const VectorXd& q, FrameIndex f) {
  Data d(m);
  forwardKinematics(m, d, q);
  return updateFramePlacement(m, d, f);
}

// Derivative along t of fn(q (+) t v) at t = 0 (central difference).
template <typename Fn>
auto along(const Model& m, const VectorXd& q, const VectorXd& v, Fn fn) {
  auto plus = fn(integrate(m, q, kH * v));
  auto minus = fn(integrate(m, q, -kH * v));
  return ((plus - minus) / (2 * kH)).eval();
}

void checkModel(RootJoint root) {
  Fixture fx(root);
  const Model& m = fx.model;
  Data data(m);
  std::mt19937 rng(root == RootJoint::FreeFlyer ? 1 : 2);
  for (int c = 0; c < 100; ++c) {
    VectorXd q, v;
    fx.random(rng, q, v);
    forwardKinematics(m, data, q, v, VectorXd::Zero(m.nv));
    computeJointJacobians(m, data);
    updateFramePlacements(m, data);
    for (FrameIndex f : fx.frames) {
      Matrix6x Jl, Jw, Ja;
      getFrameJacobian(m, data, f, LOCAL, Jl);
      getFrameJacobian(m, data, f, WORLD, Jw);
      getFrameJacobian(m, data, f, LOCAL_WORLD_ALIGNED, Ja);
      SE3 M0 = data.oMf[f];
      for (int k = 0; k < m.nv; ++k) {
        VectorXd e = VectorXd::Zero(m.nv);
        e[k] = kH;
        SE3 Mp = framePose(m, integrate(m, q, e), f), Mm = framePose(m, integrate(m, q, -e), f);
        Vector6d local = (log6(M0.inverse() * Mp).toVector() - log6(M0.inverse() * Mm).toVector()) / (2 * kH);
        Vector6d world = (log6(Mp * M0.inverse()).toVector() - log6(Mm * M0.inverse()).toVector()) / (2 * kH);
        Vector6d aligned;
        aligned << (Mp.translation() - Mm.translation()) / (2 * kH), world.tail<3>();
        EXPECT_LT((Jl.col(k) - local).norm(), 1e-6) << "LOCAL col " << k;
        EXPECT_LT((Jw.col(k) - world).norm(), 1e-6) << "WORLD col " << k;
        EXPECT_LT((Ja.col(k) - aligned).norm(), 1e-6) << "LOCAL_WORLD_ALIGNED col " << k;
      }
      // Velocities are J v, drifts are d/dt (J v) along the motion.
      EXPECT_LT((getFrameVelocity(m, data, f, LOCAL).toVector() - Jl * v).norm(), 1e-9);
      EXPECT_LT((getFrameVelocity(m, data, f, LOCAL_WORLD_ALIGNED).toVector() - Ja * v).norm(), 1e-9);
      auto jv = [&](ReferenceFrame rf) {
        return [&, rf](const VectorXd& qq) {
          Data d(m);
          computeJointJacobians(m, d, qq);
          Matrix6x J;
          getFrameJacobian(m, d, f, rf, J);
          return Vector6d(J * v);
        };
      };
      Vector6d dl = along(m, q, v, jv(LOCAL)), dw = along(m, q, v, jv(WORLD)), da = along(m, q, v, jv(LOCAL_WORLD_ALIGNED));
      EXPECT_LT((getFrameAcceleration(m, data, f, LOCAL).toVector() - dl).norm(), 1e-5);
      EXPECT_LT((getFrameAcceleration(m, data, f, WORLD).toVector() - dw).norm(), 1e-5);
      EXPECT_LT((getFrameClassicalAcceleration(m, data, f, LOCAL_WORLD_ALIGNED).toVector() - da).norm(), 1e-5);
    }
    // Centre of mass: velocity, Jacobian and drift acceleration.
    centerOfMass(m, data, q, v, VectorXd::Zero(m.nv));
    Eigen::Vector3d com = data.com[0], vcom = data.vcom[0], acom = data.acom[0];
    auto comAt = [&](const VectorXd& qq) {
      Data d(m);
      return Eigen::Vector3d(centerOfMass(m, d, qq));
    };
    EXPECT_LT((along(m, q, v, comAt) - vcom).norm(), 1e-6);
    Matrix3x Jc = jacobianCenterOfMass(m, data, q);
    EXPECT_LT((Jc * v - vcom).norm(), 1e-9);
    EXPECT_TRUE(data.com[0].isApprox(com, 1e-12));
    auto jcv = [&](const VectorXd& qq) {
      Data d(m);
      return Eigen::Vector3d(jacobianCenterOfMass(m, d, qq) * v);
    };
    EXPECT_LT((along(m, q, v, jcv) - acom).norm(), 1e-5);
    // Centroidal momentum and its rate.
    ccrba(m, data, q, v);
    Vector6d hg = data.hg.toVector();
    forwardKinematics(m, data, q, v, VectorXd::Zero(m.nv));
    computeCentroidalMomentumTimeVariation(m, data);
    EXPECT_LT((data.hg.toVector() - hg).norm(), 1e-9);
    auto agv = [&](const VectorXd& qq) {
      Data d(m);
      return Vector6d(ccrba(m, d, qq, v) * v);
    };
    EXPECT_LT((along(m, q, v, agv) - data.dhg.toVector()).norm(), 1e-5);
    EXPECT_LT((data.dhg.linear - computeTotalMass(m) * acom).norm(), 1e-9);
    // Inverse inertia.
    computeMinverse(m, data, q);
    MatrixXd Minv = data.Minv;
    crba(m, data, q);
    EXPECT_LT((Minv * data.M - MatrixXd::Identity(m.nv, m.nv)).norm(), 1e-9);
    EXPECT_LT((data.M - data.M.transpose()).norm(), 1e-15);
  }
}

}  // namespace

TEST(FiniteDifferences, FreeFlyerRoot) { checkModel(RootJoint::FreeFlyer); }
TEST(FiniteDifferences, TranslationZyxRoot) { checkModel(RootJoint::TranslationZYX); }

// With the ZYX root every coordinate is a generalised coordinate and v = dq/dt,
// so the Lagrangian gives the velocity terms: C v = dM/dt v - 1/2 d(v'Mv)/dq,
// and the gravity terms are the gradient of the potential energy.
TEST(FiniteDifferences, LagrangianTermsWithZyxRoot) {
  Fixture fx(RootJoint::TranslationZYX);
  const Model& m = fx.model;
  Data data(m);
  std::mt19937 rng(9);
  double total = computeTotalMass(m);
  for (int c = 0; c < 30; ++c) {
    VectorXd q, v;
    fx.random(rng, q, v);
    auto Mv = [&](const VectorXd& qq) {
      Data d(m);
      return VectorXd(crba(m, d, qq) * v);
    };
    VectorXd Mdot_v = along(m, q, v, Mv);
    VectorXd dT(m.nv), dU(m.nv);
    for (int k = 0; k < m.nv; ++k) {
      VectorXd e = VectorXd::Zero(m.nq);
      e[k] = kH;
      Data d1(m), d2(m);
      double Tp = v.dot(crba(m, d1, q + e) * v), Tm = v.dot(crba(m, d2, q - e) * v);
      dT[k] = 0.5 * (Tp - Tm) / (2 * kH);
      double Up = total * 9.81 * centerOfMass(m, d1, q + e).z();
      double Um = total * 9.81 * centerOfMass(m, d2, q - e).z();
      dU[k] = (Up - Um) / (2 * kH);
    }
    VectorXd g = computeGeneralizedGravity(m, data, q);
    VectorXd nle = nonLinearEffects(m, data, q, v);
    EXPECT_LT((g - dU).norm(), 1e-6 * (1 + g.norm()));
    EXPECT_LT((nle - g - (Mdot_v - dT)).norm(), 1e-5 * (1 + nle.norm()));
  }
}
