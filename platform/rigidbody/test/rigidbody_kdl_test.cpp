// Cross-check of fixed-base chains against orocos-kdl's independent solvers:
// forward kinematics, Jacobian, inertia matrix, Coriolis and gravity terms.
#include <gtest/gtest.h>

#include <random>

#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <urdf_parser/urdf_parser.h>

#include "rigidbody/rigidbody.h"
#include "test_models.h"

using namespace rbd;
using Eigen::VectorXd;

namespace {

KDL::Frame toKdl(const urdf::Pose& p) {
  double x, y, z, w;
  p.rotation.getQuaternion(x, y, z, w);
  return KDL::Frame(KDL::Rotation::Quaternion(x, y, z, w), KDL::Vector(p.position.x, p.position.y, p.position.z));
}

KDL::RigidBodyInertia toKdl(const urdf::InertialSharedPtr& in) {
  if (!in) return KDL::RigidBodyInertia();
  KDL::Frame o = toKdl(in->origin);
  KDL::RotationalInertia Ic(in->ixx, in->iyy, in->izz, in->ixy, in->ixz, in->iyz);
  // Rotational inertia about the centre of mass, rotated into the link frame.
  KDL::RigidBodyInertia at_com(in->mass, KDL::Vector::Zero(), Ic);
  return o * at_com;
}

// Chain from the root link to `tip`, one segment per URDF joint on the way.
KDL::Chain chainTo(const std::string& xml, const std::string& tip, std::vector<std::string>& moving) {
  urdf::ModelInterfaceSharedPtr m = urdf::parseURDF(xml);
  std::vector<urdf::JointSharedPtr> path;
  urdf::LinkConstSharedPtr link = m->getLink(tip);
  while (link->parent_joint) {
    path.insert(path.begin(), link->parent_joint);
    link = m->getLink(link->parent_joint->parent_link_name);
  }
  KDL::Chain chain;
  for (const auto& j : path) {
    KDL::Frame T = toKdl(j->parent_to_joint_origin_transform);
    KDL::Joint kj(j->name, KDL::Joint::None);
    if (j->type != urdf::Joint::FIXED) {
      KDL::Vector axis(j->axis.x, j->axis.y, j->axis.z);
      kj = KDL::Joint(j->name, T.p, T.M * axis, KDL::Joint::RotAxis);
      moving.push_back(j->name);
    }
    chain.addSegment(KDL::Segment(j->child_link_name, kj, T, toKdl(m->getLink(j->child_link_name)->inertial)));
  }
  return chain;
}

void crossCheck(const std::string& xml, const std::string& tip, int cases) {
  std::vector<std::string> moving;
  KDL::Chain chain = chainTo(xml, tip, moving);
  Model model;
  buildModelFromXML(xml, RootJoint::None, model);
  Data data(model);
  FrameIndex tip_frame = model.getFrameId(tip, BODY);
  ASSERT_LT(tip_frame, static_cast<FrameIndex>(model.nframes));
  std::vector<int> idx;
  for (const auto& n : moving) idx.push_back(model.idx_vs[model.getJointId(n)]);
  const unsigned nj = chain.getNrOfJoints();
  ASSERT_EQ(nj, idx.size());

  KDL::ChainFkSolverPos_recursive fk(chain);
  KDL::ChainJntToJacSolver jac(chain);
  KDL::ChainDynParam dyn(chain, KDL::Vector(0, 0, -9.81));
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-2.5, 2.5);
  for (int c = 0; c < cases; ++c) {
    VectorXd q = VectorXd::Zero(model.nq), v = VectorXd::Zero(model.nv);
    KDL::JntArray kq(nj), kv(nj);
    for (unsigned i = 0; i < nj; ++i) {
      q[idx[i]] = kq(i) = u(rng);
      v[idx[i]] = kv(i) = u(rng);
    }
    // Forward kinematics of the tip frame.
    KDL::Frame F;
    fk.JntToCart(kq, F);
    forwardKinematics(model, data, q);
    updateFramePlacements(model, data);
    const SE3& oMf = data.oMf[tip_frame];
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(oMf.translation()[r], F.p(r), 1e-9);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(oMf.rotation()(r, k), F.M(r, k), 1e-9);
    }
    // KDL's Jacobian: tip origin velocity and angular velocity, base axes.
    KDL::Jacobian kJ(nj);
    jac.JntToJac(kq, kJ);
    computeJointJacobians(model, data);
    Matrix6x J;
    getFrameJacobian(model, data, tip_frame, LOCAL_WORLD_ALIGNED, J);
    for (unsigned i = 0; i < nj; ++i)
      for (int r = 0; r < 6; ++r) EXPECT_NEAR(J(r, idx[i]), kJ(r, i), 1e-9) << "row " << r << " joint " << i;
    // Dynamics.
    KDL::JntSpaceInertiaMatrix kM(nj);
    KDL::JntArray kC(nj), kG(nj);
    dyn.JntToMass(kq, kM);
    dyn.JntToCoriolis(kq, kv, kC);
    dyn.JntToGravity(kq, kG);
    crba(model, data, q);
    VectorXd nle = nonLinearEffects(model, data, q, v);
    VectorXd g = computeGeneralizedGravity(model, data, q);
    for (unsigned i = 0; i < nj; ++i) {
      for (unsigned k = 0; k < nj; ++k) EXPECT_NEAR(data.M(idx[i], idx[k]), kM(i, k), 1e-9);
      EXPECT_NEAR(nle[idx[i]] - g[idx[i]], kC(i), 1e-9);
      EXPECT_NEAR(g[idx[i]], kG(i), 1e-9);
    }
  }
}

}  // namespace

TEST(KdlCrossCheck, Pendulum) { crossCheck(rbd_test::pendulumUrdf(), "tip", 20); }

TEST(KdlCrossCheck, SpatialArmWithTiltedJoints) {
  std::string xml = rbd_test::planarArmUrdf(
      {{0.5, 1.2, 0.2, 0.04}, {0.4, 0.9, 0.25, 0.03}, {0.3, 0.6, 0.1, 0.01}, {0.25, 0.4, 0.12, 0.005}},
      "0.3 -0.4 0.7", "0 0.6 0.8");
  crossCheck(xml, "tip", 50);
}

TEST(KdlCrossCheck, PointFootLegs) {
  rbd_test::TempDir dir;
  std::ifstream in(rbd_test::pointFootUrdfPath());
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_FALSE(ss.str().empty());
  crossCheck(ss.str(), "foot_L_Link", 50);
  crossCheck(ss.str(), "foot_R_Link", 50);
}
