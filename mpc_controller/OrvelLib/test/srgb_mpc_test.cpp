// Single-rigid-body MPC: the condensed prediction against the closed-form
// discretisation, known optima (standing balance, friction and force limits),
// the bias of external wrenches, references, refused inputs and a constrained
// optimum compared with cvxopt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <Eigen/Geometry>

#include "SRGB_MPC/SRGB_MPC_IMPL.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using SRGB_MPC::SRGB_MPC_IMPL;
using Table = SRGB_MPC_IMPL::RowMajorMatrixXi;
using Vector6d = SRGB_MPC_IMPL::Vector6d;

namespace {

// The MPC advertises its debug topics: join the middleware in a private
// runtime directory.
class Middleware : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QUOR_RUNTIME_DIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(quor::init("srgb_mpc_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  void TearDown() override { quor::shutdown(); }

 private:
  quortest::TempDir dir_;
};
const auto* const kMiddleware = ::testing::AddGlobalTestEnvironment(new Middleware);

// Independent model: body-to-world rotation Rz(yaw) Ry(pitch) Rx(roll), the
// Euler-rate map of world angular velocity, A and B of the linearised model.
struct Model {
  double m;
  Eigen::Matrix3d Ibody;
  VectorXd x0;  // 13
  std::vector<Vector3d> feet;
};

Eigen::Matrix3d bodyToWorld(double r, double p, double y) {
  return (Eigen::AngleAxisd(y, Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Vector3d::UnitY()) *
          Eigen::AngleAxisd(r, Vector3d::UnitX()))
      .toRotationMatrix();
}

MatrixXd contA(const Model& md) {
  const double p = md.x0[1], y = md.x0[2];
  MatrixXd A = MatrixXd::Zero(13, 13);
  Eigen::Matrix3d T;
  T << std::cos(y) / std::cos(p), std::sin(y) / std::cos(p), 0, -std::sin(y), std::cos(y), 0,
      std::cos(y) * std::tan(p), std::sin(y) * std::tan(p), 1;
  A.block(0, 6, 3, 3) = T;
  A.block(3, 9, 3, 3).setIdentity();
  A(11, 12) = 1;
  return A;
}

Eigen::Matrix3d worldInertiaInv(const Model& md) {
  const Eigen::Matrix3d R = bodyToWorld(md.x0[0], md.x0[1], md.x0[2]);
  return (R * md.Ibody * R.transpose()).inverse();
}

MatrixXd contB(const Model& md, const Table& tab, long k) {
  const int nk = tab(0, k) + tab(1, k);
  MatrixXd B = MatrixXd::Zero(13, 3 * nk);
  const Eigen::Matrix3d Ii = worldInertiaInv(md);
  int col = 0;
  for (int c = 0; c < 2; ++c) {
    if (!tab(c, k)) continue;
    const Vector3d r = md.feet[c] - md.x0.segment<3>(3);
    for (int j = 0; j < 3; ++j) B.block(6, col + j, 3, 1) = Ii * r.cross(Vector3d::Unit(j));
    B.block(9, col, 3, 3) = Eigen::Matrix3d::Identity() / md.m;
    col += 3;
  }
  return B;
}

// Sx and Su from Ad = I + A dt + A^2 dt^2/2, Bd = B dt + A B dt^2/2 (exact:
// the model's A^3 and A^2 B vanish).
void closedForm(const Model& md, const Table& tab, double dt, MatrixXd& Sx, MatrixXd& Su) {
  const long H = tab.cols();
  const long n = tab.sum();
  const MatrixXd A = contA(md);
  const MatrixXd Ad = MatrixXd::Identity(13, 13) + A * dt + A * A * dt * dt / 2;
  Sx = MatrixXd::Zero(13 * H, 13);
  Su = MatrixXd::Zero(13 * H, 3 * n);
  MatrixXd P = MatrixXd::Identity(13, 13);
  for (long i = 0; i < H; ++i) {
    P = Ad * P;
    Sx.block(13 * i, 0, 13, 13) = P;
  }
  long col = 0;
  for (long k = 0; k < H; ++k) {
    const MatrixXd B = contB(md, tab, k);
    const MatrixXd Bd = B * dt + A * B * dt * dt / 2;
    MatrixXd blk = Bd;
    for (long i = k; i < H; ++i) {
      Su.block(13 * i, col, 13, B.cols()) = blk;
      blk = Ad * blk;
    }
    col += B.cols();
  }
}

VectorXd weights12() {
  VectorXd q(12);
  q << 1e3, 1e3, 500, 1e4, 1e4, 1e5, 10, 10, 10, 1e3, 1e3, 1e3;
  return q;
}

struct Fixture {
  explicit Fixture(unsigned long H = 10, double dt = 0.02, double m = 10) : mpc(H, dt, nullptr) {
    md.m = m;
    md.Ibody = Eigen::Vector3d(0.1, 0.2, 0.15).asDiagonal();
    md.x0 = VectorXd::Zero(13);
    md.x0[5] = 0.4;
    md.x0[12] = -9.81;
    md.feet = {Vector3d(0, 0.1, 0), Vector3d(0, -0.1, 0)};
    mpc.setWeight(weights12(), Vector3d::Constant(4e-5));
    Eigen::Matrix3d I = md.Ibody;
    mpc.setMassAndInertia(m, I);
    mpc.setCurrentState(md.x0);
    mpc.setContactPointPos(md.feet);
  }
  // The QP's unconstrained Hessian and gradient, built from the closed form.
  void qp(const Table& tab, double dt, const VectorXd& xd, MatrixXd& Hq, VectorXd& gq) {
    MatrixXd Sx, Su;
    closedForm(md, tab, dt, Sx, Su);
    const long H = tab.cols();
    VectorXd Q(13 * H);
    const VectorXd w = weights12();
    for (long i = 0; i < 13 * H; ++i) Q[i] = (i % 13 == 12) ? 0 : w[i % 13];
    Hq = Su.transpose() * Q.asDiagonal() * Su;
    Hq.diagonal().array() += 4e-5;
    gq = Su.transpose() * Q.asDiagonal() * (Sx * md.x0 - xd);
  }
  Model md;
  SRGB_MPC_IMPL mpc;
};

VectorXd standingReference(const VectorXd& x0, long H) {
  VectorXd xd(13 * H);
  for (long k = 0; k < H; ++k) {
    xd.segment(13 * k, 13).setZero();
    xd.segment(13 * k, 6) = x0.head(6);
    xd[13 * k + 12] = -9.81;
  }
  return xd;
}

Table fullTable(long H) { return Table::Ones(2, H); }

}  // namespace

TEST(SrgbMpc, ClosedFormDiscretisationMatchesSxSu) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 40; ++trial) {
    const unsigned long H = 1 + trial % 12;
    const double dt = 0.01 + 0.03 * (0.5 + 0.5 * u(rng));
    Fixture f(H, dt, 5 + 10 * (0.5 + 0.5 * u(rng)));
    Eigen::Matrix3d L = Eigen::Matrix3d::Random() * 0.2;
    f.md.Ibody = L * L.transpose() + Eigen::Matrix3d::Identity() * 0.05;
    Eigen::Matrix3d I = f.md.Ibody;
    f.mpc.setMassAndInertia(f.md.m, I);
    f.md.x0.head(12) = VectorXd::NullaryExpr(12, [&]() { return u(rng); });
    f.md.x0[1] *= 1.4;  // pitch up to 80 degrees
    f.md.x0[2] *= 3.1;
    f.md.feet = {Vector3d::NullaryExpr([&]() { return u(rng) * 0.5; }),
                 Vector3d::NullaryExpr([&]() { return u(rng) * 0.5; })};
    Table tab(2, H);
    for (unsigned long k = 0; k < H; ++k)
      for (int c = 0; c < 2; ++c) tab(c, k) = (u(rng) > -0.2) ? 1 : 0;
    f.mpc.setCurrentState(f.md.x0);
    f.mpc.setContactPointPos(f.md.feet);
    f.mpc.setContactTable(tab);
    f.mpc.computeSxSu();
    MatrixXd Sx, Su;
    closedForm(f.md, tab, dt, Sx, Su);
    ASSERT_EQ(f.mpc.Sx().rows(), Sx.rows());
    ASSERT_EQ(f.mpc.Su().cols(), Su.cols()) << "trial " << trial;
    EXPECT_LT((f.mpc.Sx() - Sx).cwiseAbs().maxCoeff(), 1e-12) << "trial " << trial;
    if (Su.size() > 0) {
      EXPECT_LT((f.mpc.Su() - Su).cwiseAbs().maxCoeff(), 1e-12) << "trial " << trial;
    }
  }
}

TEST(SrgbMpc, StandingBalanceIsTheUnconstrainedOptimum) {
  Fixture f;
  const long H = 10;
  f.mpc.solve(0);
  MatrixXd Hq;
  VectorXd gq;
  f.qp(fullTable(H), 0.02, standingReference(f.md.x0, H), Hq, gq);
  const VectorXd ref = -Hq.ldlt().solve(gq);
  const VectorXd U = f.mpc.getOptimalContactForce();
  ASSERT_EQ(U.size(), 6 * H);
  EXPECT_LT((U - ref).norm() / ref.norm(), 1e-6);
  EXPECT_NEAR(U[2], U[5], 1e-6 * std::abs(U[2]));
  EXPECT_GT(U[2], 0);
  for (long j = 0; j < 2 * H; ++j) {
    EXPECT_LT(std::abs(U[3 * j]), 1e-6);
    EXPECT_LT(std::abs(U[3 * j + 1]), 1e-6);
  }
  // Both feet share the weight over the horizon (about m g / 2 each).
  EXPECT_NEAR(U[2] + U[5], 10 * 9.81, 0.05 * 98.1);
  const VectorXd now = f.mpc.getCurrentDesiredContactForce();
  ASSERT_EQ(now.size(), 6);
  EXPECT_LT((now - U.head(6)).norm(), 1e-15);
  // The QP data handed to the solver are those of the closed form.
  EXPECT_LT((f.mpc.hessian() - Hq).cwiseAbs().maxCoeff(), 1e-9 * Hq.cwiseAbs().maxCoeff());
  EXPECT_LT((f.mpc.gradient() - gq).cwiseAbs().maxCoeff(), 1e-9 * gq.cwiseAbs().maxCoeff());
}

TEST(SrgbMpc, PredictionAndStateDerivativeFollowTheModel) {
  Fixture f(6, 0.03);
  f.md.x0.head(12) << 0.1, -0.2, 0.3, 0.05, -0.02, 0.42, 0.2, -0.1, 0.3, 0.4, -0.2, 0.1;
  f.mpc.setCurrentState(f.md.x0);
  Table tab(2, 6);
  tab << 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0;
  f.mpc.setContactTable(tab);
  f.mpc.solve(0);
  MatrixXd Sx, Su;
  closedForm(f.md, tab, 0.03, Sx, Su);
  const VectorXd U = f.mpc.getOptimalContactForce();
  ASSERT_EQ(U.size(), 3 * tab.sum());
  const VectorXd X = f.mpc.getDiscreteOptimizedTrajectory();
  EXPECT_LT((X - (Sx * f.md.x0 + Su * U)).cwiseAbs().maxCoeff(), 1e-9);
  const VectorXd xdot = f.mpc.getXDot();
  const MatrixXd A = contA(f.md);
  long idx = 0;
  for (long k = 0; k < 6; ++k) {
    const VectorXd xk = k == 0 ? f.md.x0 : VectorXd(X.segment(13 * (k - 1), 13));
    const MatrixXd B = contB(f.md, tab, k);
    VectorXd d = A * xk;
    if (B.cols()) d += B * U.segment(idx, B.cols());
    idx += B.cols();
    EXPECT_LT((xdot.segment(13 * k, 13) - d).cwiseAbs().maxCoeff(), 1e-9) << "step " << k;
  }
  // Contact 0 swings, contact 1 stands at step 0: (0, 0, 0, U[0..2]).
  Table swing = tab;
  swing(0, 0) = 0;
  swing(1, 0) = 1;
  f.mpc.setContactTable(swing);
  f.mpc.solve(0);
  const VectorXd U2 = f.mpc.getOptimalContactForce();
  VectorXd expect(6);
  expect << 0, 0, 0, U2[0], U2[1], U2[2];
  EXPECT_EQ(f.mpc.getCurrentDesiredContactForce(), expect);
  EXPECT_GT(U2[2], 0);
}

TEST(SrgbMpc, FrictionPyramidSaturatesUnderAFastReference) {
  Fixture f;
  Vector6d cmd;
  cmd << 0, 0, 0, 3, 0, 0;
  f.mpc.setVelocityCmd(cmd);
  f.mpc.solve(0);
  const VectorXd U = f.mpc.getOptimalContactForce();
  ASSERT_EQ(U.size(), 60);
  double tightest = 1e9;
  for (long j = 0; j < 20; ++j) {
    const double fx = U[3 * j], fy = U[3 * j + 1], fz = U[3 * j + 2];
    EXPECT_LE(std::abs(fx), 0.4 * fz + 1e-6) << j;
    EXPECT_LE(std::abs(fy), 0.4 * fz + 1e-6) << j;
    EXPECT_GE(fz, -1e-9);
    EXPECT_LE(fz, 500 + 1e-6);
    tightest = std::min(tightest, 0.4 * fz - std::abs(fx));
  }
  EXPECT_LT(tightest, 1e-6);
  // The pyramid rows carry 1/mu = 2.5.
  const auto& C = f.mpc.constraintMatrix();
  ASSERT_EQ(C.rows(), 100);
  ASSERT_EQ(C.cols(), 60);
  Eigen::Matrix<double, 5, 3> rows;
  rows << 2.5, 0, 1, -2.5, 0, 1, 0, 2.5, 1, 0, -2.5, 1, 0, 0, 1;
  EXPECT_LT((C.block(5 * 7, 3 * 7, 5, 3) - rows).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_EQ(C.block(0, 3, 5, 57).cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(f.mpc.constraintUpperBound()[4], 500);
  EXPECT_EQ(f.mpc.constraintUpperBound()[3], 1e10);
  EXPECT_EQ(f.mpc.constraintLowerBound().cwiseAbs().maxCoeff(), 0);
}

TEST(SrgbMpc, MaximumForceBoundsTheNormalForce) {
  Fixture f(10, 0.02, 150);
  f.mpc.solve(0);
  const VectorXd U = f.mpc.getOptimalContactForce();
  EXPECT_NEAR(U[2], 500, 1e-6);
  EXPECT_NEAR(U[5], 500, 1e-6);
  for (long j = 0; j < 20; ++j) EXPECT_LE(U[3 * j + 2], 500 + 1e-6);
  const VectorXd Xok = f.mpc.getDiscreteOptimizedTrajectory();

  f.mpc.setMaxForce(-1);
  Vector6d w;
  w << 1, 2, 3, 0.1, 0.2, 0.3;
  f.mpc.setExternalWrench(w, 2);
  try {
    f.mpc.solve(0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "qp solver failed");
  }
  // The last good prediction stays.
  EXPECT_EQ(f.mpc.getDiscreteOptimizedTrajectory(), Xok);
}

TEST(SrgbMpc, ExternalWrenchBiasOnOneStep) {
  const double dt = 0.02;
  Fixture f(8, dt);
  f.md.x0.head(3) << 0.2, -0.1, 0.7;
  f.mpc.setCurrentState(f.md.x0);
  Vector6d w;
  w << 3, -2, 5, 0.4, -0.3, 0.2;
  f.mpc.setExternalWrench(w, 3);
  f.mpc.computeSxSu();
  const VectorXd b = f.mpc.biasTrajectory();
  const Eigen::Matrix3d Ii = worldInertiaInv(f.md);
  const MatrixXd A = contA(f.md);
  const Vector3d wd = Ii * w.tail<3>();
  VectorXd delta = VectorXd::Zero(13);
  delta.segment<3>(0) = 0.5 * dt * dt * A.block(0, 6, 3, 3) * wd;
  delta.segment<3>(3) = 0.5 * dt * dt * w.head<3>() / f.md.m;
  delta.segment<3>(6) = dt * wd;
  delta.segment<3>(9) = dt * w.head<3>() / f.md.m;
  for (long k = 0; k < 8; ++k) {
    const VectorXd expect = k < 3 ? VectorXd::Zero(13) : delta;
    EXPECT_LT((b.segment(13 * k, 13) - expect).cwiseAbs().maxCoeff(), 1e-15) << "step " << k;
  }
  // The QP aims at xd - b, and the wrench lasts for one solve.
  f.mpc.solve(0);
  MatrixXd Hq;
  VectorXd gq;
  f.qp(fullTable(8), dt, standingReference(f.md.x0, 8) - b, Hq, gq);
  EXPECT_LT((f.mpc.gradient() - gq).cwiseAbs().maxCoeff(), 1e-9 * gq.cwiseAbs().maxCoeff());
  f.mpc.solve(0);
  EXPECT_EQ(f.mpc.biasTrajectory().cwiseAbs().maxCoeff(), 0);

  // Every step: a running sum.
  f.mpc.setExternalWrench(w);
  f.mpc.computeSxSu();
  for (long k = 0; k < 8; ++k)
    EXPECT_LT((f.mpc.biasTrajectory().segment(13 * k, 13) - (k + 1) * delta).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(SrgbMpc, ReferenceSources) {
  const long H = 5;
  const double dt = 0.04;
  Fixture f(H, dt);
  f.md.x0.head(12) << 0.1, 0.2, 0.3, 1, 2, 0.5, 0.7, 0.8, 0.9, 1.1, 1.2, 1.3;
  f.mpc.setCurrentState(f.md.x0.head(12));  // 12 values: gravity appended
  EXPECT_EQ(f.mpc.currentState()[12], -9.81);
  EXPECT_EQ(f.mpc.stateWeights()[12], 0);
  // Default: the current pose held, at rest.
  f.mpc.solve(0);
  EXPECT_EQ(f.mpc.desiredDiscreteTrajectory(), standingReference(f.md.x0, H));
  // A velocity command ramps the pose.
  Vector6d v;
  v << 0.1, 0, -0.2, 0.5, -0.5, 0;
  f.mpc.setVelocityCmd(v);
  f.mpc.solve(0);
  for (long k = 0; k < H; ++k) {
    for (int i = 0; i < 6; ++i)
      EXPECT_DOUBLE_EQ(f.mpc.desiredDiscreteTrajectory()[13 * k + i], f.md.x0[i] + v[i] * k * dt);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.mpc.desiredDiscreteTrajectory()[13 * k + 6 + i], v[i]);
  }
  // A discrete reference is used once.
  VectorXd xd = VectorXd::LinSpaced(13 * H, 0, 1);
  f.mpc.setDesiredDiscreteTrajectory(xd);
  f.mpc.solve(0);
  EXPECT_EQ(f.mpc.desiredDiscreteTrajectory(), xd);
  f.mpc.solve(0);
  EXPECT_NE(f.mpc.desiredDiscreteTrajectory(), xd);
  // A continuous reference, sampled at t + k dt: x = 2 + 3 t (linear, end
  // slopes 3), yaw = -t; roll, pitch, y, z constant.
  SRGB_MPC::SixDimsPose_Trajectory traj;
  auto setLine = [](TrajectoryInterpolation& tr, double a, double s) {
    std::vector<SamplePoint> pts;
    for (double t : {0.0, 1.0}) {
      SamplePoint p(1, SamplePoint::BOUNDARY);
      p.t() = t;
      p.data()[0] = a + s * t;
      p.derivative()[0] = s;
      pts.push_back(p);
    }
    tr.setSamplePoints(pts);
  };
  setLine(traj.x, 2, 3);
  setLine(traj.y, -1, 0);
  setLine(traj.z, 0.4, 0);
  setLine(traj.roll, 0.05, 0);
  setLine(traj.pitch, -0.05, 0);
  setLine(traj.yaw, 0, -1);
  f.mpc.setDesiredTrajectory(traj);
  f.mpc.solve(0.1);
  const VectorXd& r = f.mpc.desiredDiscreteTrajectory();
  for (long k = 0; k < H; ++k) {
    const double t = 0.1 + k * dt;
    VectorXd e(13);
    e << 0.05, -0.05, -t, 2 + 3 * t, -1, 0.4, 0, 0, -1, 3, 0, 0, -9.81;
    EXPECT_LT((r.segment(13 * k, 13) - e).cwiseAbs().maxCoeff(), 1e-12) << "step " << k;
  }
  // Both raised: the continuous one is sampled into the reference; the
  // discrete flag stays, so the next solve keeps that reference as it is
  // instead of falling back to the velocity command.
  f.mpc.setDesiredDiscreteTrajectory(xd);
  f.mpc.setDesiredTrajectory(traj);
  f.mpc.solve(0.1);
  const VectorXd sampled = f.mpc.desiredDiscreteTrajectory();
  EXPECT_NEAR(sampled[3], 2.3, 1e-12);
  f.mpc.solve(0.5);
  EXPECT_EQ(f.mpc.desiredDiscreteTrajectory(), sampled);
  f.mpc.solve(0.5);
  EXPECT_NEAR(f.mpc.desiredDiscreteTrajectory()[13 + 3], f.md.x0[3] + v[3] * dt, 1e-12);
}

TEST(SrgbMpc, FlightHasNoForces) {
  Fixture f(4, 0.05);
  f.md.x0.segment<3>(9) << 1, 0, 2;
  f.mpc.setCurrentState(f.md.x0);
  f.mpc.setContactPointPos({});  // no point is needed in flight
  f.mpc.setContactTable(Table::Zero(2, 4));
  f.mpc.solve(0);
  EXPECT_EQ(f.mpc.getOptimalContactForce().size(), 0);
  EXPECT_EQ(f.mpc.getCurrentDesiredContactForce(), VectorXd::Zero(6));
  const VectorXd X = f.mpc.getDiscreteOptimizedTrajectory();
  // Ballistic: z after k+1 steps = 0.4 + 2 t - 9.81 t^2 / 2.
  for (long k = 0; k < 4; ++k) {
    const double t = (k + 1) * 0.05;
    EXPECT_NEAR(X[13 * k + 5], 0.4 + 2 * t - 9.81 * t * t / 2, 1e-12);
    EXPECT_NEAR(X[13 * k + 3], t, 1e-12);
    EXPECT_NEAR(f.mpc.getXDot()[13 * k + 11], -9.81, 1e-12);
  }
}

TEST(SrgbMpc, RefusedInputsKeepTheOldValue) {
  Fixture f(4, 0.05);
  const Table before = f.mpc.contactTable();
  struct Case {
    const char* name;
    std::function<void(SRGB_MPC_IMPL&)> call;
    bool runtime;  // std::runtime_error rather than std::invalid_argument
  };
  Table three = Table::Ones(3, 4), wide = Table::Ones(2, 5), two = Table::Ones(2, 4);
  two(1, 2) = 2;
  Eigen::Matrix3d notPd = Eigen::Vector3d(0.1, -0.2, 0.1).asDiagonal();
  Eigen::Matrix3d asym = Eigen::Matrix3d::Identity();
  asym(0, 1) = 0.5;
  Eigen::Matrix3d good = Eigen::Matrix3d::Identity();
  VectorXd nanState = f.md.x0;
  nanState[4] = NAN;
  const std::vector<Case> cases = {
      {"table 3 rows", [&](SRGB_MPC_IMPL& m) { m.setContactTable(three); }, true},
      {"table H+1 columns", [&](SRGB_MPC_IMPL& m) { m.setContactTable(wide); }, true},
      {"table entry 2", [&](SRGB_MPC_IMPL& m) { m.setContactTable(two); }, false},
      {"state 11", [&](SRGB_MPC_IMPL& m) { m.setCurrentState(VectorXd::Zero(11)); }, false},
      {"state 14", [&](SRGB_MPC_IMPL& m) { m.setCurrentState(VectorXd::Zero(14)); }, false},
      {"state NaN", [&](SRGB_MPC_IMPL& m) { m.setCurrentState(nanState); }, false},
      {"xd 13H-1", [&](SRGB_MPC_IMPL& m) { m.setDesiredDiscreteTrajectory(VectorXd::Zero(51)); }, false},
      {"wrench k=H", [&](SRGB_MPC_IMPL& m) { m.setExternalWrench(Vector6d::Ones(), 4); }, false},
      {"mass 0", [&](SRGB_MPC_IMPL& m) { m.setMassAndInertia(0, good); }, false},
      {"mass -1", [&](SRGB_MPC_IMPL& m) { m.setMassAndInertia(-1, good); }, false},
      {"inertia indefinite", [&](SRGB_MPC_IMPL& m) { m.setMassAndInertia(3, notPd); }, false},
      {"inertia asymmetric", [&](SRGB_MPC_IMPL& m) { m.setMassAndInertia(3, asym); }, false},
      {"mu 0", [&](SRGB_MPC_IMPL& m) { m.setFrictionCoefficient(0); }, false},
      {"mu -0.3", [&](SRGB_MPC_IMPL& m) { m.setFrictionCoefficient(-0.3); }, false},
      {"max force NaN", [&](SRGB_MPC_IMPL& m) { m.setMaxForce(NAN); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.call(f.mpc);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument&) {
      EXPECT_FALSE(c.runtime) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.runtime) << c.name;
      EXPECT_STREQ(e.what(), "[SRGB_MPC_IMPL::setContactTable] contactTable size is wrong");
    }
  }
  EXPECT_EQ(f.mpc.contactTable(), before);
  EXPECT_EQ(f.mpc.currentState(), f.md.x0);
  EXPECT_EQ(f.mpc.mass(), 10);
  EXPECT_EQ(f.mpc.inertia(), f.md.Ibody);
  EXPECT_EQ(f.mpc.frictionCoefficient(), 0.4);
  EXPECT_EQ(f.mpc.maxForce(), 500);
  EXPECT_EQ(f.mpc.desiredDiscreteTrajectory().size(), 52);
  // The old table is the one solved.
  f.mpc.solve(0);
  EXPECT_EQ(f.mpc.getOptimalContactForce().size(), 24);

  // Solve-time checks: a stance contact without its point, pitch at 90 deg.
  f.mpc.setContactPointPos({Vector3d(0, 0.1, 0)});
  Table oneSwing = Table::Ones(2, 4);
  f.mpc.setContactTable(oneSwing);
  EXPECT_THROW(f.mpc.solve(0), std::invalid_argument);
  oneSwing.row(1).setZero();
  f.mpc.setContactTable(oneSwing);
  EXPECT_NO_THROW(f.mpc.solve(0));
  VectorXd upright = f.md.x0;
  upright[1] = M_PI / 2;
  f.mpc.setCurrentState(upright);
  EXPECT_THROW(f.mpc.solve(0), std::invalid_argument);
}

TEST(SrgbMpc, ConstrainedOptimumMatchesCvxopt) {
  const char* script = std::getenv("QPSOLVER_REFERENCE");
  ASSERT_NE(script, nullptr);
  quortest::TempDir dir;
  const std::string in = dir.path() + "/problems.jsonl", out = dir.path() + "/answers.txt";
  std::vector<VectorXd> ours;
  {
    std::ofstream f(in);
    auto row = [&](std::ostream& os, const double* p, long n) {
      os << "[";
      char buf[32];
      for (long i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%.17g", p[i]);
        os << (i ? "," : "") << buf;
      }
      os << "]";
    };
    // A turning, climbing reference with one foot swinging part of the
    // horizon, and a heavy body at the force limit.
    for (int variant = 0; variant < 2; ++variant) {
      Fixture fx(8, 0.03, variant ? 140 : 12);
      Table tab = Table::Ones(2, 8);
      if (!variant) tab.block(0, 3, 1, 3).setZero();
      fx.md.x0.head(12) << 0.05, -0.1, 0.4, 0, 0, 0.45, 0.1, 0, 0.2, 0.3, 0.1, 0;
      fx.mpc.setCurrentState(fx.md.x0);
      fx.mpc.setContactTable(tab);
      Vector6d v;
      v << 0, 0, 1.5, 2.5, -1.0, 0.2;
      fx.mpc.setVelocityCmd(v);
      fx.mpc.solve(0);
      ours.push_back(fx.mpc.getOptimalContactForce());
      const auto& Hm = fx.mpc.hessian();
      const auto& A = fx.mpc.constraintMatrix();
      const VectorXd& lb = fx.mpc.constraintLowerBound();
      const VectorXd& ub = fx.mpc.constraintUpperBound();
      const long n = Hm.rows();
      // CI x + ci0 >= 0: A x - lb >= 0 always, ub - A x >= 0 where finite.
      std::vector<std::pair<VectorXd, double>> ineq;
      for (long i = 0; i < A.rows(); ++i) {
        ineq.push_back({A.row(i).transpose(), -lb[i]});
        if (ub[i] < 1e9) ineq.push_back({-A.row(i).transpose(), ub[i]});
      }
      f << "{\"H\":[";
      for (long i = 0; i < n; ++i) {
        if (i) f << ",";
        VectorXd r = 0.5 * (Hm.row(i) + Hm.col(i).transpose()).transpose();
        row(f, r.data(), n);
      }
      f << "],\"g\":";
      row(f, fx.mpc.gradient().data(), n);
      f << ",\"CE\":[],\"ce0\":[],\"CI\":[";
      for (std::size_t i = 0; i < ineq.size(); ++i) {
        if (i) f << ",";
        row(f, ineq[i].first.data(), n);
      }
      f << "],\"ci0\":[";
      for (std::size_t i = 0; i < ineq.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", ineq[i].second);
        f << (i ? "," : "") << buf;
      }
      f << "]}\n";
    }
  }
  const std::string cmd = std::string("/usr/bin/python3 '") + script + "' '" + in + "' '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream res(out);
  for (const VectorXd& U : ours) {
    std::string line;
    ASSERT_TRUE(std::getline(res, line));
    std::istringstream is(line);
    std::string status;
    is >> status;
    EXPECT_EQ(status, "optimal");
    VectorXd ref(U.size());
    for (long i = 0; i < U.size(); ++i) is >> ref[i];
    ASSERT_TRUE(static_cast<bool>(is));
    EXPECT_LT((U - ref).norm() / ref.norm(), 1e-6);
  }
}

TEST(SrgbMpc, ConstructionDefaultsAndRotations) {
  SRGB_MPC_IMPL mpc(7, 0.025, nullptr);
  EXPECT_EQ(mpc.contactTable(), Table::Ones(2, 7));
  EXPECT_EQ(mpc.frictionCoefficient(), 0.4);
  EXPECT_EQ(mpc.maxForce(), 500);
  EXPECT_EQ(mpc.forceWeights(), Vector3d::Constant(4e-5));
  EXPECT_EQ(mpc.getOptimalContactForce(), VectorXd::Zero(42));
  EXPECT_EQ(mpc.getXDot().size(), 91);
  VectorXd x0 = VectorXd::Zero(13);
  x0[12] = -9.81;
  EXPECT_EQ(mpc.currentState(), x0);
  EXPECT_THROW(SRGB_MPC_IMPL(0, 0.02, nullptr), std::invalid_argument);
  EXPECT_THROW(SRGB_MPC_IMPL(5, 0, nullptr), std::invalid_argument);
  // World-to-body rotation is the transpose of the usual body-to-world one.
  const Vector3d rpy(0.3, -0.7, 2.1);
  EXPECT_LT((mpc.rpyToRotMat(rpy) - bodyToWorld(0.3, -0.7, 2.1).transpose()).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((mpc.coordinateRotation(SRGB_MPC::Z, 0.4) -
             Eigen::AngleAxisd(-0.4, Vector3d::UnitZ()).toRotationMatrix())
                .cwiseAbs()
                .maxCoeff(),
            1e-15);
}
