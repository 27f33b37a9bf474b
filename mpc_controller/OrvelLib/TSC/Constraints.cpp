#include "TSC/Constraints.h"

#include <algorithm>

#include <Eigen/LU>

namespace TSC {

namespace {
// Rows of J qacc = -beta that are linearly independent as rows of [J | -beta]
// (full-pivoting LU of the transpose, default threshold); one zero row when
// none is.
void independentRows(const Eigen::MatrixXd& J, const Eigen::VectorXd& beta, int N, Eigen::MatrixXd& C,
                     Eigen::VectorXd& lb, Eigen::VectorXd& ub) {
  const Eigen::Index nv = J.cols(), m = J.rows();
  Eigen::MatrixXd V;
  if (m == 0) {
    V = Eigen::MatrixXd::Zero(nv + 1, 1);
  } else {
    Eigen::MatrixXd K(nv + 1, m);
    K.topRows(nv) = J.transpose();
    K.row(nv) = -beta.transpose();
    Eigen::FullPivLU<Eigen::MatrixXd> lu(K);
    V = lu.rank() == 0 ? Eigen::MatrixXd::Zero(nv + 1, 1) : Eigen::MatrixXd(lu.image(K));
  }
  const Eigen::Index r = V.cols();
  C.setZero(r, N);
  C.leftCols(nv) = V.topRows(nv).transpose();
  ub = V.row(nv).transpose();
  lb = ub;
}
}  // namespace

// ---------------------------------------------------------------- contact forces

ContactForceConstraints::ContactForceConstraints(RobotWrapper& robot, std::string name)
    : LinearConstraints(robot, std::move(name), false) {}

void ContactForceConstraints::update() {
  const int nv = robot_.nv(), nc = robot_.nc(), N = decisionDims(robot_);
  C_.setZero(5 * nc, N);
  lb_.resize(5 * nc);
  ub_.resize(5 * nc);
  const Eigen::Vector3d n = normal_;
  Eigen::Vector3d t1 = n.cross(Eigen::Vector3d::UnitX());
  if (t1.norm() < 1e-5) t1 = n.cross(Eigen::Vector3d::UnitY());
  Eigen::Vector3d t2 = n.cross(t1);
  if (t1.squaredNorm() > 0) t1.normalize();
  if (t2.squaredNorm() > 0) t2.normalize();
  Eigen::Matrix<double, 5, 3> F;
  F.row(0) = -t1 - mu_ * n;
  F.row(1) = t1 - mu_ * n;
  F.row(2) = -t2 - mu_ * n;
  F.row(3) = t2 - mu_ * n;
  F.row(4) = n;
  Eigen::Matrix<double, 5, 1> lo, hi;
  lo << -1e10, -1e10, -1e10, -1e10, min_;
  hi << 0, 0, 0, 0, max_;
  for (int i = 0; i < nc; ++i) {
    C_.block<5, 3>(5 * i, nv + 3 * i) = F;
    lb_.segment<5>(5 * i) = lo;
    ub_.segment<5>(5 * i) = hi;
  }
}

// ---------------------------------------------------------------- actuator limits

ActuatorLimit::ActuatorLimit(RobotWrapper& robot, std::string name)
    : LinearConstraints(robot, std::move(name), false) {
  lb_ = -robot_.actuatorsEffortLimit();
  ub_ = robot_.actuatorsEffortLimit();
}

void ActuatorLimit::fit_(Eigen::VectorXd& v, double sign) const {
  const Eigen::Index na = robot_.na(), old = v.size();
  if (old == na) return;
  v.conservativeResize(na);
  if (na > old) v.tail(na - old) = sign * robot_.actuatorsEffortLimit().tail(na - old);
}

Eigen::VectorXd& ActuatorLimit::lb() {
  fit_(lb_, -1);
  return lb_;
}

Eigen::VectorXd& ActuatorLimit::ub() {
  fit_(ub_, 1);
  return ub_;
}

void ActuatorLimit::update() {
  const int nv = robot_.nv(), nc = robot_.nc(), ncf = robot_.ncf(), na = robot_.na(), N = decisionDims(robot_);
  if (C_.rows() != na || C_.cols() != N) C_.resize(na, N);
  C_.leftCols(nv) = robot_.M().bottomRows(na);
  if (nc > 0) C_.middleCols(nv, 3 * nc) = -robot_.contactJacobia().rightCols(na).transpose();
  if (ncf >= 1) C_.rightCols(ncf) = -robot_.constraintForceJacobia().rightCols(na).transpose();
  fit_(lb_, -1);
  fit_(ub_, 1);
  const Eigen::VectorXd shift =
      -robot_.nonLinearEffects().tail(na) + robot_.actuatorsDampingForce() + robot_.jointsSpringForce();
  lbRow_ = lb_ + shift;
  ubRow_ = ub_ + shift;
}

// ---------------------------------------------------------------- acceleration bounds

QaccBound::QaccBound(RobotWrapper& robot, std::string name) : LinearConstraints(robot, std::move(name), false) {
  lb_ = Eigen::VectorXd::Constant(robot_.nv(), -1000.0);
  ub_ = Eigen::VectorXd::Constant(robot_.nv(), 1000.0);
}

void QaccBound::update() {
  const int nv = robot_.nv(), N = decisionDims(robot_);
  C_.setZero(nv, N);
  C_.leftCols(nv).setIdentity();
  lbRow_ = lb_;
  ubRow_ = ub_;
}

// ---------------------------------------------------------------- equalities

ContactPointsConstraints::ContactPointsConstraints(RobotWrapper& robot, std::string name)
    : LinearConstraints(robot, std::move(name), true) {}

void ContactPointsConstraints::update() {
  independentRows(robot_.contactJacobia(), robot_.activeContactPointBiasAcc(), decisionDims(robot_), C_, lb_, ub_);
}

ClosedChainsConstraints::ClosedChainsConstraints(RobotWrapper& robot, std::string name)
    : LinearConstraints(robot, std::move(name), true) {}

void ClosedChainsConstraints::update() {
  const int N = decisionDims(robot_);
  if (robot_.ncf() <= 0) {
    C_.resize(0, N);
    lb_.resize(0);
    ub_.resize(0);
    return;
  }
  independentRows(robot_.constraintForceJacobia(), robot_.connectPointBiasAcc(), N, C_, lb_, ub_);
}

}  // namespace TSC
