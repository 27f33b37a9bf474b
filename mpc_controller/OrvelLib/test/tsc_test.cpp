// Task-space controller on the rigid-body test models: closed-form answers
// (posture task on a two-link arm against orocos-kdl's inverse dynamics, a
// box standing on four corners), closed-loop runs (pendulum tip under an SE3
// task, an arm tip held by the contact equality), assembly errors, the
// failure dump, and the rows and costs of the tasks and constraints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/chainidsolver_recursive_newton_euler.hpp>

#include "TSC/Constraints.h"
#include "TSC/Tasks.h"
#include "TSC/TaskSpaceControl.h"
#include "test_models.h"

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace {

VectorXd vec(std::initializer_list<double> l) {
  VectorXd v(l.size());
  int i = 0;
  for (double x : l) v[i++] = x;
  return v;
}

struct Models {
  rbd_test::TempDir dir;
  // Two links turning about y (gravity acts), lengths 0.5 and 0.4.
  std::vector<rbd_test::ArmLink> arm2 = {{0.5, 2.0, 0.25, 0.02}, {0.4, 1.5, 0.2, 0.015}};
  std::string twoLink = dir.write("arm2.urdf", rbd_test::planarArmUrdf(arm2, "0 0 0", "0 1 0"));
  std::string threeLink = dir.write(
      "arm3.urdf", rbd_test::planarArmUrdf({{0.4, 1.0, 0.2, 0.01}, {0.35, 0.8, 0.17, 0.01}, {0.3, 0.5, 0.15, 0.005}}));
  std::string pendulum = dir.write("pendulum.urdf", rbd_test::pendulumUrdf());
  std::string box = dir.write("box.urdf", rbd_test::freeBoxUrdf());
};

Models& models() {
  static Models m;
  return m;
}

// Captures what the code writes on standard output.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// A task with sizes chosen by the test.
class FixedTask : public TSC::Task {
 public:
  FixedTask(RobotWrapper& r, std::string name, MatrixXd H, VectorXd g) : Task(r, std::move(name)), H_(H), g_(g) {}
  void update() override { ++updates; }
  const MatrixXd& H() const override { return H_; }
  const VectorXd& g() const override { return g_; }
  int updates = 0;

 private:
  MatrixXd H_;
  VectorXd g_;
};

class FixedConstraint : public TSC::LinearConstraints {
 public:
  FixedConstraint(RobotWrapper& r, std::string name, bool eq, MatrixXd C, VectorXd lb, VectorXd ub)
      : LinearConstraints(r, std::move(name), eq), C_(C), lb_(lb), ub_(ub) {}
  void update() override { ++updates; }
  const MatrixXd& C() const override { return C_; }
  const VectorXd& c_lb() const override { return lb_; }
  const VectorXd& c_ub() const override { return ub_; }
  int updates = 0;

 private:
  MatrixXd C_;
  VectorXd lb_, ub_;
};

// Semi-implicit Euler on a fixed-base model.
void step(VectorXd& q, VectorXd& v, const VectorXd& qacc, double dt) {
  v += qacc * dt;
  q += v * dt;
}

}  // namespace

TEST(TaskSpaceControl, PostureTaskOnTwoLinkArmMatchesClosedFormAndKdl) {
  RobotWrapper rw(models().twoLink, true);
  TSC::TaskSpaceControl tsc(rw);
  TSC::JointsNominalTask posture(rw, "posture");
  posture.Kp() = 100 * MatrixXd::Identity(2, 2);
  posture.Kd() = 20 * MatrixXd::Identity(2, 2);
  posture.weightMatrix() = vec({1.0, 2.0}).asDiagonal();
  posture.norminalPosition() = vec({0.4, -0.3});
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = 1e-3 * MatrixXd::Identity(2, 2);
  tsc.addTask(&posture);
  tsc.addTask(&reg);

  const std::vector<std::pair<VectorXd, VectorXd>> states = {
      {vec({0.0, 0.0}), vec({0.0, 0.0})}, {vec({0.7, -1.1}), vec({1.5, -0.4})}, {vec({-2.0, 2.5}), vec({-3.0, 2.0})}};
  for (const auto& s : states) {
    rw.computeAllData(s.first, s.second, VectorXi());
    const std::string out = captured([&] { tsc.solve(); });
    EXPECT_EQ(out, "solver state: 0\n");
    const MatrixXd W = vec({1.0, 2.0}).asDiagonal();
    const VectorXd b = 100 * (vec({0.4, -0.3}) - s.first) - 20 * s.second;
    const VectorXd qacc = (W + 1e-3 * MatrixXd::Identity(2, 2)).ldlt().solve(W * b);
    EXPECT_LT((tsc.getOptimalQacc() - qacc).norm(), 1e-9 * (1 + qacc.norm()));
    EXPECT_EQ(tsc.getOptimalContactForce().size(), 0);

    // Inverse dynamics of the same chain built in orocos-kdl.
    KDL::Chain chain;
    double offset = 0;
    for (const auto& l : models().arm2) {
      KDL::RigidBodyInertia I(l.mass, KDL::Vector(l.com, 0, 0),
                              KDL::RotationalInertia(0.3 * l.izz, l.izz, l.izz, 0, 0, 0));
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(KDL::Vector(offset, 0, 0))));
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame::Identity(), I));
      offset = l.length;
    }
    KDL::ChainIdSolver_RNE id(chain, KDL::Vector(0, 0, -9.81));
    KDL::JntArray q(2), qd(2), qdd(2), tau(2);
    KDL::Wrenches ext(chain.getNrOfSegments(), KDL::Wrench::Zero());
    for (int i = 0; i < 2; ++i) {
      q(i) = s.first[i];
      qd(i) = s.second[i];
      qdd(i) = tsc.getOptimalQacc()[i];
    }
    ASSERT_GE(id.CartToJnt(q, qd, qdd, ext, tau), 0);
    const auto torque = tsc.getOptimalTorque();
    ASSERT_EQ(torque.size(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(torque[i], tau(i), 1e-8) << i;
  }
}

TEST(TaskSpaceControl, BoxStandingOnFourCorners) {
  RobotWrapper rw(models().box, false);
  rw.setContactVirtualLink({"corner_0", "corner_1", "corner_2", "corner_3"});
  VectorXd q = VectorXd::Zero(rw.nq());
  q[2] = 0.05;
  q[6] = 1;  // identity quaternion (x, y, z, w)
  rw.computeAllData(q, VectorXd::Zero(6), VectorXi::Ones(4));
  ASSERT_EQ(rw.nc(), 4);
  TSC::TaskSpaceControl tsc(rw);
  TSC::CoMMotionTask com(rw, "com");
  com.Kp() = 50 * Eigen::Matrix3d::Identity();
  com.Kd() = 10 * Eigen::Matrix3d::Identity();
  com.posRef() = rw.CoM_pos();
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = 1e-4 * MatrixXd::Identity(6, 6);
  reg.forceWeight() = 1e-6 * Eigen::Matrix3d::Identity();
  TSC::ContactPointsConstraints contact(rw, "contact");
  TSC::ContactForceConstraints friction(rw, "friction");
  tsc.addTask(&com);
  tsc.addTask(&reg);
  tsc.addLinearConstraint(&contact);
  tsc.addLinearConstraint(&friction);
  EXPECT_EQ(captured([&] { tsc.solve(); }), "solver state: 0\n");
  EXPECT_LT(tsc.getOptimalQacc().cwiseAbs().maxCoeff(), 1e-6);
  const auto f = tsc.getOptimalContactForce();
  ASSERT_EQ(f.size(), 12);
  double fz = 0;
  for (int i = 0; i < 4; ++i) {
    fz += f[3 * i + 2];
    EXPECT_GT(f[3 * i + 2], 0);
  }
  EXPECT_NEAR(fz, 3 * 9.81, 1e-6);
  EXPECT_EQ(tsc.getOptimalTorque().size(), 0);
  // Twelve contact rows of a rigid body: six independent ones are kept.
  EXPECT_EQ(contact.C().rows(), 6);
  EXPECT_EQ(friction.C().rows(), 20);
  const std::string err = captured([&] { tsc.printCstrsErr(); });
  EXPECT_EQ(err.rfind("contact equality err: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nfriction inequality ub err: "), std::string::npos);
  EXPECT_NE(err.find("\nfriction inequality lb err: "), std::string::npos);
}

TEST(TaskSpaceControl, PendulumTipConvergesUnderSE3Task) {
  RobotWrapper rw(models().pendulum, true);
  // The target: the tip's pose at q = 0.6.
  rw.computeAllData(vec({0.6}), vec({0.0}), VectorXi());
  const rbd::SE3 target = rw.frame_pose("tip");
  TSC::SE3MotionTask tip(rw, "tip");
  tip.Kp() = 100 * TSC::SE3MotionTask::Matrix6d::Identity();
  tip.Kd() = 20 * TSC::SE3MotionTask::Matrix6d::Identity();
  tip.SE3Ref() = target;
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = 1e-6 * MatrixXd::Identity(1, 1);
  TSC::TaskSpaceControl tsc(rw);
  tsc.addTask(&tip);
  tsc.addTask(&reg);
  VectorXd q = vec({-0.2}), v = vec({0.0});
  const double dt = 1e-3;
  testing::internal::CaptureStdout();
  for (int k = 0; k < 2000; ++k) {
    rw.computeAllData(q, v, VectorXi());
    tsc.solve();
    // Apply the torque to the model's dynamics (joint damping 0.2 acts).
    const VectorXd tau = tsc.getOptimalTorque();
    const VectorXd qacc = rw.Minv() * (tau - rw.nonLinearEffects() - 0.2 * v);
    step(q, v, qacc, dt);
  }
  testing::internal::GetCapturedStdout();
  rw.computeAllData(q, v, VectorXi());
  EXPECT_LT((rw.frame_pose("tip").translation() - target.translation()).norm(), 1e-3);
}

TEST(TaskSpaceControl, ContactEqualityHoldsAnArmTip) {
  RobotWrapper rw(models().threeLink, true);
  rw.setContactVirtualLink({"tip"});
  TSC::TaskSpaceControl tsc(rw);
  TSC::JointsNominalTask posture(rw, "posture");
  posture.Kp() = 100 * MatrixXd::Identity(3, 3);
  posture.Kd() = 20 * MatrixXd::Identity(3, 3);
  posture.weightMatrix() = MatrixXd::Identity(3, 3);
  posture.norminalPosition() = vec({0.9, -1.2, 0.4});
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = 1e-4 * MatrixXd::Identity(3, 3);
  reg.forceWeight() = 1e-6 * Eigen::Matrix3d::Identity();
  TSC::ContactPointsConstraints hold(rw, "hold");
  tsc.addTask(&posture);
  tsc.addTask(&reg);
  tsc.addLinearConstraint(&hold);
  VectorXd q = vec({0.3, 0.6, -0.5}), v = VectorXd::Zero(3);
  rw.computeAllData(q, v, VectorXi::Ones(1));
  const Vector3d start = rw.frame_pose("tip").translation();
  double moved = 0, worst = 0;
  testing::internal::CaptureStdout();
  for (int k = 0; k < 2000; ++k) {
    rw.computeAllData(q, v, VectorXi::Ones(1));
    tsc.solve();
    worst = std::max(worst, (rw.frame_pose("tip").translation() - start).norm());
    step(q, v, tsc.getOptimalQacc(), 1e-3);
    moved = std::max(moved, (q - vec({0.3, 0.6, -0.5})).cwiseAbs().maxCoeff());
  }
  testing::internal::GetCapturedStdout();
  // The joints moved, the tip stayed; only x and y rows are independent.
  EXPECT_GT(moved, 0.1);
  EXPECT_LT(worst, 1e-3);
  EXPECT_EQ(hold.C().rows(), 2);
}

TEST(TaskSpaceControl, AssemblyErrors) {
  RobotWrapper rw(models().twoLink, true);
  rw.computeAllData(vec({0.1, 0.2}), vec({0.0, 0.0}), VectorXi());
  struct Case {
    const char* label;
    std::function<void(TSC::TaskSpaceControl&, std::vector<std::unique_ptr<FixedTask>>&,
                       std::vector<std::unique_ptr<FixedConstraint>>&)>
        setup;
    std::string what;
    std::string out;  // standard output, exactly
    int updatedTasks;  // tasks updated before the error
  };
  const MatrixXd I2 = MatrixXd::Identity(2, 2);
  auto task = [&](std::vector<std::unique_ptr<FixedTask>>& ts, TSC::TaskSpaceControl& c, const char* name, MatrixXd H,
                  VectorXd g) {
    ts.emplace_back(new FixedTask(rw, name, H, g));
    c.addTask(ts.back().get());
  };
  auto cstr = [&](std::vector<std::unique_ptr<FixedConstraint>>& cs, TSC::TaskSpaceControl& c, const char* name,
                  bool eq, MatrixXd C, VectorXd lb, VectorXd ub) {
    cs.emplace_back(new FixedConstraint(rw, name, eq, C, lb, ub));
    c.addLinearConstraint(cs.back().get());
  };
  const std::vector<Case> cases = {
      {"H columns",
       [&](auto& c, auto& ts, auto&) {
         task(ts, c, "first", I2, VectorXd::Zero(2));
         task(ts, c, "wide", MatrixXd::Identity(2, 3), VectorXd::Zero(2));
         task(ts, c, "after", I2, VectorXd::Zero(2));
       },
       "wide task  matrix (H,g) dimension is wrong", "", 2},
      {"H rows",
       [&](auto& c, auto& ts, auto&) { task(ts, c, "tall", MatrixXd::Identity(3, 2), VectorXd::Zero(2)); },
       "tall task  matrix (H,g) dimension is wrong", "", 1},
      {"g size",
       [&](auto& c, auto& ts, auto&) { task(ts, c, "short_g", I2, VectorXd::Zero(1)); },
       "short_g task  matrix (H,g) dimension is wrong", "", 1},
      {"C columns",
       [&](auto& c, auto& ts, auto& cs) {
         task(ts, c, "ok", I2, VectorXd::Zero(2));
         cstr(cs, c, "cols", false, MatrixXd::Ones(1, 3), VectorXd::Zero(1), VectorXd::Zero(1));
       },
       "cols constraints matrix (C, c_lb, c_ub) dimension is wrong",
       "_u_dims = 2, C().rows() = 1, C().cols() = 3, c_ub().size() = 1, cstr->c_lb().size() = 1\n", 1},
      {"c_lb alone",
       [&](auto& c, auto& ts, auto& cs) {
         task(ts, c, "ok", I2, VectorXd::Zero(2));
         cstr(cs, c, "fine", true, MatrixXd::Ones(1, 2), VectorXd::Zero(1), VectorXd::Zero(1));
         cstr(cs, c, "lb", false, MatrixXd::Ones(2, 2), VectorXd::Zero(3), VectorXd::Zero(2));
       },
       "lb constraints matrix (C, c_lb, c_ub) dimension is wrong",
       "_u_dims = 2, C().rows() = 2, C().cols() = 2, c_ub().size() = 2, cstr->c_lb().size() = 3\n", 1},
      {"c_ub",
       [&](auto& c, auto&, auto& cs) {
         cstr(cs, c, "ub", false, MatrixXd::Ones(2, 2), VectorXd::Zero(2), VectorXd::Zero(1));
       },
       "ub constraints matrix (C, c_lb, c_ub) dimension is wrong",
       "_u_dims = 2, C().rows() = 2, C().cols() = 2, c_ub().size() = 1, cstr->c_lb().size() = 2\n", 0},
  };
  for (const auto& c : cases) {
    TSC::TaskSpaceControl tsc(rw);
    std::vector<std::unique_ptr<FixedTask>> ts;
    std::vector<std::unique_ptr<FixedConstraint>> cs;
    c.setup(tsc, ts, cs);
    testing::internal::CaptureStdout();
    try {
      tsc.solve();
      ADD_FAILURE() << c.label << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what) << c.label;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.label;
    int updated = 0;
    for (auto& t : ts) updated += t->updates;
    EXPECT_EQ(updated, c.updatedTasks) << c.label;
  }
  // A model without any variable.
  rbd_test::TempDir d;
  RobotWrapper empty(d.write("e.urdf", "<robot name=\"e\"><link name=\"a\"/></robot>"), true);
  empty.computeAllData(VectorXd(), VectorXd(), VectorXi());
  TSC::TaskSpaceControl none(empty);
  FixedTask never(empty, "never", MatrixXd(), VectorXd());
  none.addTask(&never);
  try {
    none.solve();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[TaskSpaceControl::getOptimalControl] decision variable dimensions is 0");
  }
  EXPECT_EQ(never.updates, 0);
}

TEST(TaskSpaceControl, InfeasibleBoundWritesTheDump) {
  RobotWrapper rw(models().twoLink, true);
  rw.computeAllData(vec({0.1, 0.2}), vec({0.3, 0.0}), VectorXi());
  TSC::TaskSpaceControl tsc(rw);
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = MatrixXd::Identity(2, 2);
  TSC::QaccBound bound(rw, "bound");
  bound.lb() = vec({5, -1});
  bound.ub() = vec({4, 1});  // lb > ub on the first joint
  tsc.addTask(&reg);
  tsc.addLinearConstraint(&bound);
  rbd_test::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string out;
  try {
    testing::internal::CaptureStdout();
    tsc.solve();
    out = testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(e.what(), "TaskSpaceControl::solve() qp failed, related data has been saved in qp_failed.txt");
  }
  EXPECT_EQ(out, "solver state: 1\n");
  std::ifstream f("qp_failed.txt");
  ASSERT_EQ(chdir(old), 0);
  std::vector<std::string> headers;
  std::map<std::string, std::vector<std::string>> body;
  std::string line, current;
  while (std::getline(f, line)) {
    if (line.rfind("-----------------------", 0) == 0) {
      headers.push_back(line);
      current = line;
    } else {
      body[current].push_back(line);
    }
  }
  auto h = [](const char* s) { return std::string("-----------------------") + s + "------------------------"; };
  EXPECT_EQ(headers, (std::vector<std::string>{h("H"), h("g"), h("Ce"), h("c_e"), h("EqualityCstrs Err"), h("C"),
                                               h("c_lb"), h("c_ub"), h("sol"), h("optimal_torque"),
                                               h("optimal_force"), h("spring force")}));
  EXPECT_EQ(body[h("H")], (std::vector<std::string>{"1 0", "0 1"}));
  EXPECT_EQ(body[h("C")], (std::vector<std::string>{"1 0", "0 1"}));
  EXPECT_EQ(body[h("c_lb")], (std::vector<std::string>{" 5 -1"}));
  EXPECT_EQ(body[h("c_ub")], (std::vector<std::string>{"4 1"}));
  EXPECT_EQ(body[h("spring force")], (std::vector<std::string>{"0 0"}));

  // An unwritable dump: its own error leaves solve().
  ASSERT_EQ(chdir("/proc"), 0);
  testing::internal::CaptureStdout();
  try {
    tsc.solve();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[LinearMPC::outputAllDataToFile] The file can not be opened");
  }
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(old), 0);
}

TEST(TaskSpaceControl, RemoveTaskAndConstraintByName) {
  RobotWrapper rw(models().twoLink, true);
  rw.computeAllData(vec({0.1, 0.2}), vec({0.0, 0.0}), VectorXi());
  TSC::TaskSpaceControl tsc(rw);
  FixedTask a(rw, "same", MatrixXd::Identity(2, 2), VectorXd::Zero(2));
  FixedTask b(rw, "same", 2 * MatrixXd::Identity(2, 2), VectorXd::Zero(2));
  FixedTask c(rw, "other", MatrixXd::Identity(2, 2), VectorXd::Zero(2));
  tsc.addTask(&a);
  tsc.addTask(&b);
  tsc.addTask(&c);
  tsc.removeTask("unknown");
  EXPECT_EQ(tsc.tasks(), (std::vector<TSC::Task*>{&a, &b, &c}));
  tsc.removeTask("same");
  EXPECT_EQ(tsc.tasks(), (std::vector<TSC::Task*>{&b, &c}));
  TSC::QaccBound q1(rw, "q"), q2(rw, "q");
  tsc.addLinearConstraint(&q1);
  tsc.addLinearConstraint(&q2);
  tsc.removeLinearConstraint("none");
  tsc.removeLinearConstraint("q");
  EXPECT_EQ(tsc.constraints(), (std::vector<TSC::LinearConstraints*>{&q2}));
  testing::internal::CaptureStdout();
  tsc.solve();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.updates, 0);
  EXPECT_EQ(b.updates, 1);
}

TEST(TscConstraints, FrictionRowsForTheirNormals) {
  RobotWrapper rw(models().box, false);
  rw.setContactVirtualLink({"corner_0", "corner_1"});
  VectorXd q = VectorXd::Zero(7);
  q[6] = 1;
  rw.computeAllData(q, VectorXd::Zero(6), VectorXi::Ones(2));
  TSC::ContactForceConstraints fc(rw, "friction");
  EXPECT_EQ(fc.mu(), 0.5);
  EXPECT_EQ(fc.min(), 0.0);
  EXPECT_EQ(fc.max(), 500.0);
  struct Case {
    Vector3d n;
    double mu;
    Eigen::Matrix<double, 5, 3> rows;
  };
  Eigen::Matrix<double, 5, 3> z, x, zero = Eigen::Matrix<double, 5, 3>::Zero();
  z << 0, -1, -0.5, 0, 1, -0.5, 1, 0, -0.5, -1, 0, -0.5, 0, 0, 1;
  // n = (1, 0, 0): t1 = (0, 0, 1), t2 = (0, -1, 0).
  x << -0.3, 0, -1, -0.3, 0, 1, -0.3, 1, 0, -0.3, -1, 0, 1, 0, 0;
  const std::vector<Case> cases = {{Vector3d::UnitZ(), 0.5, z}, {Vector3d::UnitX(), 0.3, x}, {Vector3d::Zero(), 0.5, zero}};
  for (const auto& c : cases) {
    fc.normal() = c.n;
    fc.mu() = c.mu;
    fc.update();
    ASSERT_EQ(fc.C().rows(), 10);
    ASSERT_EQ(fc.C().cols(), 6 + 6);
    for (int i = 0; i < 2; ++i) {
      EXPECT_LT((fc.C().block(5 * i, 6 + 3 * i, 5, 3) - c.rows).cwiseAbs().maxCoeff(), 1e-15) << c.n.transpose();
      EXPECT_EQ(fc.C().block(5 * i, 0, 5, 6).cwiseAbs().maxCoeff(), 0);
      EXPECT_EQ(fc.C().block(5 * i, 6 + 3 * (1 - i), 5, 3).cwiseAbs().maxCoeff(), 0);
    }
    EXPECT_EQ(fc.c_lb(), vec({-1e10, -1e10, -1e10, -1e10, 0, -1e10, -1e10, -1e10, -1e10, 0}));
    EXPECT_EQ(fc.c_ub(), vec({0, 0, 0, 0, 500, 0, 0, 0, 0, 500}));
  }
  // No active contact: no rows.
  rw.computeAllData(q, VectorXd::Zero(6), VectorXi::Zero(2));
  fc.update();
  EXPECT_EQ(fc.C().rows(), 0);
  EXPECT_EQ(fc.C().cols(), 6);
}

TEST(TscConstraints, ContactRankReduction) {
  RobotWrapper rw(models().box, false);
  rw.setContactVirtualLink({"corner_0", "corner_0", "corner_1"});
  VectorXd q = VectorXd::Zero(7);
  q.head(3) << 0.1, -0.2, 0.3;
  q.segment(3, 4) << 0.1, 0.2, -0.1, 1;
  q.segment(3, 4).normalize();
  VectorXd v(6);
  v << 0.3, -0.2, 0.1, 0.5, -0.4, 0.7;
  TSC::ContactPointsConstraints cp(rw, "cp");
  // One point twice: its three rows once.
  rw.computeAllData(q, v, vec({1, 1, 0}).cast<int>());
  cp.update();
  ASSERT_EQ(cp.C().rows(), 3);
  ASSERT_EQ(cp.C().cols(), 6 + 6);
  EXPECT_EQ(cp.C().rightCols(6).cwiseAbs().maxCoeff(), 0);
  // The kept rows span the rows of [J | -bias].
  MatrixXd full(6, 7);
  full << rw.contactJacobia(), -rw.activeContactPointBiasAcc();
  MatrixXd kept(3, 7);
  kept << cp.C().leftCols(6), cp.c_ub();
  EXPECT_EQ(cp.c_lb(), cp.c_ub());
  Eigen::FullPivLU<MatrixXd> both((MatrixXd(9, 7) << full, kept).finished());
  EXPECT_EQ(both.rank(), 3);
  // Distinct points: all six rows.
  rw.computeAllData(q, v, vec({1, 0, 1}).cast<int>());
  cp.update();
  EXPECT_EQ(cp.C().rows(), 6);
  // No contact: one zero row, both bounds 0.
  rw.computeAllData(q, v, VectorXi::Zero(3));
  cp.update();
  EXPECT_EQ(cp.C(), MatrixXd::Zero(1, 6));
  EXPECT_EQ(cp.c_lb(), VectorXd::Zero(1));
  EXPECT_EQ(cp.c_ub(), VectorXd::Zero(1));
  // Without closed chains the chain equality has no rows.
  TSC::ClosedChainsConstraints cc(rw, "cc");
  EXPECT_TRUE(cc.isEqual());
  cc.update();
  EXPECT_EQ(cc.C().rows(), 0);
  EXPECT_EQ(cc.C().cols(), 6);
  EXPECT_EQ(cc.c_lb().size(), 0);
}

TEST(TscConstraints, ActuatorLimitAndAccelerationBound) {
  RobotWrapper rw(models().twoLink, true);
  const VectorXd q = vec({0.4, -0.9}), v = vec({1.2, -0.7});
  rw.computeAllData(q, v, VectorXi());
  TSC::ActuatorLimit lim(rw, "limit");
  EXPECT_FALSE(lim.isEqual());
  EXPECT_EQ(lim.lb(), vec({-10, -11}));
  EXPECT_EQ(lim.ub(), vec({10, 11}));
  lim.update();
  EXPECT_EQ(lim.C(), rw.M());  // fixed base: the whole inertia matrix
  EXPECT_LT((lim.c_lb() - (vec({-10, -11}) - rw.nonLinearEffects())).norm(), 1e-12);
  EXPECT_LT((lim.c_ub() - (vec({10, 11}) - rw.nonLinearEffects())).norm(), 1e-12);
  // A resize fills new entries with the limits; the kept ones stay.
  lim.lb() = vec({-3});
  EXPECT_EQ(lim.lb(), vec({-3, -11}));
  lim.ub() = vec({1, 2, 3});
  EXPECT_EQ(lim.ub(), vec({1, 2}));

  TSC::QaccBound qb(rw, "qacc");
  qb.update();
  EXPECT_EQ(qb.C(), MatrixXd::Identity(2, 2));
  EXPECT_EQ(qb.c_lb(), vec({-1000, -1000}));
  EXPECT_EQ(qb.c_ub(), vec({1000, 1000}));

  // With contacts on a floating base: force columns and the actuated rows.
  RobotWrapper pf(rbd_test::pointFootUrdfPath(), false);
  pf.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  VectorXd qp = VectorXd::Zero(pf.nq());
  qp[2] = 0.6;
  qp[6] = 1;
  qp.tail(6) << 0.1, 0.5, -1.0, -0.1, 0.6, -1.1;
  pf.computeAllData(qp, VectorXd::LinSpaced(pf.nv(), -1, 1), VectorXi::Ones(2));
  TSC::ActuatorLimit plim(pf, "limit");
  plim.update();
  ASSERT_EQ(plim.C().rows(), 6);
  ASSERT_EQ(plim.C().cols(), 12 + 6);
  EXPECT_EQ(plim.C().leftCols(12), pf.M().bottomRows(6));
  EXPECT_EQ(plim.C().rightCols(6), -pf.contactJacobia().rightCols(6).transpose());
  const VectorXd shift = -pf.nonLinearEffects().tail(6) + pf.actuatorsDampingForce() + pf.jointsSpringForce();
  EXPECT_LT((plim.c_ub() - (pf.actuatorsEffortLimit() + shift)).norm(), 1e-12);
  TSC::QaccBound pqb(pf, "qacc");
  pqb.update();
  EXPECT_EQ(pqb.C().leftCols(12), MatrixXd::Identity(12, 12));
  EXPECT_EQ(pqb.C().rightCols(6), MatrixXd::Zero(12, 6));
}

TEST(TscTasks, FreshTasks) {
  RobotWrapper pf(rbd_test::pointFootUrdfPath(), false);
  pf.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  VectorXd q = VectorXd::Zero(pf.nq());
  q.head(3) << 0.2, -0.1, 0.6;
  q.segment(3, 4) << 0.05, -0.1, 0.2, 1;
  q.segment(3, 4).normalize();
  q.tail(6) << 0.1, 0.5, -1.0, -0.1, 0.6, -1.1;
  const VectorXd v = VectorXd::LinSpaced(12, -0.8, 1.1);
  pf.computeAllData(q, v, vec({1, 0}).cast<int>());
  const int N = 12 + 3;

  TSC::AngularMomentumTask am(pf, "am");
  TSC::JointsNominalTask jn(pf, "jn");
  TSC::CoMMotionTask com(pf, "com");
  TSC::SE3MotionTask se3(pf, "base_Link");
  for (TSC::Task* t : std::vector<TSC::Task*>{&am, &jn, &com, &se3}) {
    t->update();
    EXPECT_EQ(t->H().rows(), N) << t->name();
    EXPECT_EQ(t->H().cols(), N) << t->name();
    EXPECT_EQ(t->g().size(), N) << t->name();
    EXPECT_EQ(t->H().rightCols(3).cwiseAbs().maxCoeff(), 0) << t->name();
  }
  EXPECT_EQ(am.H().cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(am.g().cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(jn.H().cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(jn.norminalPosition(), VectorXd::Zero(6));
  const MatrixXd Jc = pf.Jacobia_CoM();
  EXPECT_LT((com.H().topLeftCorner(12, 12) - Jc.transpose() * Jc).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((com.g().head(12) - Jc.transpose() * pf.CoM_acc()).cwiseAbs().maxCoeff(), 1e-12);
  // Fresh SE3 task: b = -a_drift, so A x - b at x = 0 is the drift.
  const VectorXd drift = pf.frame_6dAcc_local("base_Link").toVector();
  EXPECT_LT((se3.error(VectorXd::Zero(N)) - drift).norm(), 1e-12);
  rbd::Matrix6x J;
  pf.Jacobia_local("base_Link", J);
  EXPECT_LT((se3.H().topLeftCorner(12, 12) - J.transpose() * J).cwiseAbs().maxCoeff(), 1e-12);
  // x solving A x = b gives a zero error and the least cost.
  const VectorXd x0 = J.transpose() * (J * J.transpose()).ldlt().solve(-drift);
  VectorXd x = VectorXd::Zero(N);
  x.head(12) = x0;
  EXPECT_LT(se3.error(x).norm(), 1e-9);
  EXPECT_EQ(se3.cost(VectorXd()), 0);
  const VectorXd y = VectorXd::LinSpaced(N, -1, 2);
  EXPECT_NEAR(se3.cost(y), 0.5 * (y.dot(se3.H() * y) + se3.g().dot(y)), 1e-12);
  EXPECT_THROW(se3.cost(VectorXd::Zero(N - 1)), std::invalid_argument);
  EXPECT_THROW(se3.error(VectorXd::Zero(N + 1)), std::invalid_argument);
  TSC::SE3MotionTask before(pf, "base_Link");
  EXPECT_THROW(before.error(VectorXd::Zero(N)), std::invalid_argument);

  // The number of contacts changes: every task follows, force columns zero.
  pf.computeAllData(q, v, vec({1, 1}).cast<int>());
  for (TSC::Task* t : std::vector<TSC::Task*>{&am, &jn, &com, &se3}) {
    t->update();
    EXPECT_EQ(t->H().rows(), 18) << t->name();
    EXPECT_EQ(t->g().size(), 18) << t->name();
    EXPECT_EQ(t->H().rightCols(6).cwiseAbs().maxCoeff(), 0) << t->name();
  }
}

TEST(TscTasks, MotionTaskTargets) {
  // Each task with gains: A and b written out against the wrapper's terms.
  RobotWrapper pf(rbd_test::pointFootUrdfPath(), false);
  pf.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  VectorXd q = VectorXd::Zero(pf.nq());
  q.head(3) << 0.2, -0.1, 0.6;
  q.segment(3, 4) << 0.05, -0.1, 0.2, 1;
  q.segment(3, 4).normalize();
  q.tail(6) << 0.1, 0.5, -1.0, -0.1, 0.6, -1.1;
  const VectorXd v = VectorXd::LinSpaced(12, -0.8, 1.1);
  pf.computeAllData(q, v, VectorXi::Zero(2));
  // A task's b from H and g: with W = I, A'A x = A'b means -g = A'b.
  TSC::JointsNominalTask jn(pf, "jn");
  const MatrixXd Kp = vec({10, 20, 30, 40, 50, 60}).asDiagonal(), Kd = vec({1, 2, 3, 4, 5, 6}).asDiagonal();
  jn.Kp() = Kp;
  jn.Kd() = Kd;
  jn.weightMatrix() = MatrixXd::Identity(6, 6);
  jn.norminalPosition() = vec({0, 0.4, -0.9, 0, 0.4, -0.9});
  jn.update();
  const VectorXd b = Kp * (jn.norminalPosition() - q.tail(6)) - Kd * v.tail(6);
  EXPECT_LT((-jn.g().tail(6) - b).norm(), 1e-12);
  EXPECT_EQ(jn.g().head(6), VectorXd::Zero(6));
  EXPECT_EQ(jn.H().bottomRightCorner(6, 6), MatrixXd::Identity(6, 6));

  TSC::AngularMomentumTask am(pf, "am");
  am.Kp() = 5 * Eigen::Matrix3d::Identity();
  am.weightMatrix() = Eigen::Matrix3d::Identity();
  am.ref() = Vector3d(0.1, -0.2, 0.3);
  am.ref_dot() = Vector3d(1, 2, 3);
  am.update();
  const MatrixXd Aang = pf.momentumJacobia().bottomRows(3);
  const Vector3d bam =
      am.ref_dot() + 5 * (am.ref() - Aang * v) - pf.momentumTimeVariation().tail<3>();
  EXPECT_LT((am.g() + Aang.transpose() * bam).norm(), 1e-10);

  TSC::SE3MotionTask se3(pf, "foot_L_Link");
  se3.Kp() = 100 * TSC::SE3MotionTask::Matrix6d::Identity();
  se3.Kd() = 20 * TSC::SE3MotionTask::Matrix6d::Identity();
  const rbd::SE3 M = pf.frame_pose("foot_L_Link");
  // A reference 5 cm lower in world z and turned 0.1 rad about the frame's x.
  se3.SE3Ref() = rbd::SE3(M.rotation() * Eigen::AngleAxisd(0.1, Vector3d::UnitX()).toRotationMatrix(),
                          M.translation() + Vector3d(0, 0, -0.05));
  se3.update();
  // e = log6(M^-1 M_ref): rotation 0.1 about local x, translation R'(0, 0, -0.05)
  // carried through the SE(3) logarithm's left Jacobian inverse.
  const rbd::Motion e = rbd::log6(M.inverse() * se3.SE3Ref());
  EXPECT_LT((e.angular - Vector3d(0.1, 0, 0)).norm(), 1e-12);
  const rbd::SE3 back = rbd::exp6(e);
  EXPECT_LT((back.translation() - M.rotation().transpose() * Vector3d(0, 0, -0.05)).norm(), 1e-12);
  rbd::Matrix6x J;
  pf.Jacobia_local("foot_L_Link", J);
  const Eigen::Matrix<double, 6, 1> bse3 = 100 * e.toVector() - 20 * pf.frame_6dVel_local("foot_L_Link").toVector() -
                                           pf.frame_6dAcc_local("foot_L_Link").toVector();
  EXPECT_LT((se3.g().head(12) + J.transpose() * bse3).norm(), 1e-9);
}

TEST(TscTasks, RegularisationWeights) {
  RobotWrapper rw(models().box, false);
  rw.setContactVirtualLink({"corner_0", "corner_1", "corner_2"});
  VectorXd q = VectorXd::Zero(7);
  q[6] = 1;
  rw.computeAllData(q, VectorXd::Zero(6), vec({1, 0, 0}).cast<int>());
  TSC::RegularizationTask reg(rw, "reg");
  try {
    reg.update();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reg task  weight matrix _Q_qacc dimension is wrong");
  }
  reg.qaccWeight();  // sized, zero
  reg.update();
  EXPECT_EQ(reg.H(), MatrixXd::Zero(9, 9));
  MatrixXd Q = vec({1, 2, 3, 4, 5, 6}).asDiagonal();
  Eigen::Matrix3d F;
  F << 7, 0.5, 0, 0.5, 8, 0, 0, 0, 9;
  reg.qaccWeight() = Q;
  reg.forceWeight() = F;
  reg.update();
  MatrixXd expect = MatrixXd::Zero(9, 9);
  expect.topLeftCorner(6, 6) = Q;
  expect.bottomRightCorner(3, 3) = F;
  EXPECT_EQ(reg.H(), expect);
  EXPECT_EQ(reg.g(), VectorXd::Zero(9));
  // The chain-force weight alone does not reach H.
  reg.constraintForceWeight() = 5;
  reg.update();
  EXPECT_EQ(reg.H(), expect);
  reg.constraintForceWeight() = 1e-12;
  // Reading the force weight zeroes it.
  EXPECT_EQ(reg.forceWeight(), Eigen::Matrix3d::Zero());
  reg.update();
  expect.bottomRightCorner(3, 3).setZero();
  EXPECT_EQ(reg.H(), expect);
  // Two contacts: the force weight twice on the diagonal.
  reg.forceWeight() = F;
  rw.computeAllData(q, VectorXd::Zero(6), vec({1, 0, 1}).cast<int>());
  reg.update();
  ASSERT_EQ(reg.H().rows(), 12);
  EXPECT_EQ(reg.H().block(6, 6, 3, 3), F);
  EXPECT_EQ(reg.H().block(9, 9, 3, 3), F);
  EXPECT_EQ(reg.H().block(6, 9, 3, 3), Eigen::Matrix3d::Zero());
  // Reading the acceleration weight zeroes it too.
  EXPECT_EQ(reg.qaccWeight(), MatrixXd::Zero(6, 6));
}
