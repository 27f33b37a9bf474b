#include "TSC/Tasks.h"

#include <stdexcept>

namespace TSC {

namespace {
// H = A'WA and g = -A'Wb; A is zero outside its first nv columns.
template <class WMat>
void quadratic(const Eigen::MatrixXd& A, const WMat& W, const Eigen::VectorXd& b, Eigen::MatrixXd& H,
               Eigen::VectorXd& g) {
  const Eigen::MatrixXd AtW = A.transpose() * W;
  H.noalias() = AtW * A;
  g.noalias() = -AtW * b;
}
}  // namespace

// ---------------------------------------------------------------- SE3

SE3MotionTask::SE3MotionTask(RobotWrapper& robot, std::string name) : Task(robot, std::move(name)) {}

void SE3MotionTask::update() {
  const int nv = robot_.nv(), N = decisionDims(robot_);
  robot_.Jacobia_local(name(), J_);
  pose_ = robot_.frame_pose(name());
  const Vector6d v = robot_.frame_6dVel_local(name()).toVector();
  const Vector6d e = rbd::log6(pose_.inverse() * ref_).toVector();
  accDes_ = Kp_ * e + Kd_ * (velRef_ - v) + accRef_;
  A_.setZero(6, N);
  A_.leftCols(nv) = J_;
  b_ = accDes_ - robot_.frame_6dAcc_local(name()).toVector();
  quadratic(A_, W_, b_, H_, g_);
}

SE3MotionTask::Vector6d SE3MotionTask::error(Eigen::Ref<const Eigen::VectorXd> x) const {
  if (A_.rows() != 6 || x.size() != A_.cols())
    throw std::invalid_argument("[SE3MotionTask::error] x must have the decision vector's size of the last update");
  return A_ * x - b_;
}

double SE3MotionTask::cost(Eigen::Ref<const Eigen::VectorXd> x) const {
  if (x.size() == 0) return 0;
  if (x.size() != H_.rows() || x.size() != g_.size())
    throw std::invalid_argument("[SE3MotionTask::cost] x must have the decision vector's size of the last update");
  return 0.5 * (x.dot(H_ * x) + g_.dot(x));
}

// ---------------------------------------------------------------- CoM

CoMMotionTask::CoMMotionTask(RobotWrapper& robot, std::string name) : Task(robot, std::move(name)) {}

void CoMMotionTask::update() {
  const int nv = robot_.nv(), N = decisionDims(robot_);
  accDes_ = Kp_ * (posRef_ - robot_.CoM_pos()) + Kd_ * (velRef_ - robot_.CoM_vel()) + accRef_;
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3, N);
  A.leftCols(nv) = robot_.Jacobia_CoM();
  const Eigen::VectorXd b = accDes_ - robot_.CoM_acc();
  quadratic(A, W_, b, H_, g_);
}

// ---------------------------------------------------------------- angular momentum

AngularMomentumTask::AngularMomentumTask(RobotWrapper& robot, std::string name) : Task(robot, std::move(name)) {}

void AngularMomentumTask::update() {
  const int nv = robot_.nv(), N = decisionDims(robot_);
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3, N);
  A.leftCols(nv) = robot_.momentumJacobia().bottomRows(3);
  const Eigen::Vector3d h = robot_.momentumJacobia().bottomRows(3) * robot_.qvel();
  const Eigen::Vector3d drift = robot_.momentumTimeVariation().tail<3>();
  const Eigen::VectorXd b = refDot_ + Kp_ * (ref_ - h) - drift;
  quadratic(A, W_, b, H_, g_);
}

// ---------------------------------------------------------------- joint posture

JointsNominalTask::JointsNominalTask(RobotWrapper& robot, std::string name) : Task(robot, std::move(name)) {
  const int na = robot_.na();
  qNom_ = Eigen::VectorXd::Zero(na);
  Kp_ = Eigen::MatrixXd::Zero(na, na);
  Kd_ = Eigen::MatrixXd::Zero(na, na);
  W_ = Eigen::MatrixXd::Zero(na, na);
}

void JointsNominalTask::update() {
  const int nv = robot_.nv(), na = robot_.na(), N = decisionDims(robot_);
  auto square = [na](const Eigen::MatrixXd& m) { return m.rows() == na && m.cols() == na; };
  if (!square(Kp_) || !square(Kd_) || !square(W_) || qNom_.size() != na)
    throw std::invalid_argument(name() + " task gains, weight or nominal position do not have the actuated size");
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(na, N);
  A.block(0, nv - na, na, na).setIdentity();
  const Eigen::VectorXd b = Kp_ * (qNom_ - robot_.qpos().tail(na)) - Kd_ * robot_.qvel().tail(na);
  quadratic(A, W_, b, H_, g_);
}

// ---------------------------------------------------------------- regularisation

RegularizationTask::RegularizationTask(RobotWrapper& robot, std::string name) : Task(robot, std::move(name)) {}

Eigen::MatrixXd& RegularizationTask::qaccWeight() {
  qaccW_.setZero(robot_.nv(), robot_.nv());
  cacheValid_ = false;
  return qaccW_;
}

Eigen::Matrix3d& RegularizationTask::forceWeight() {
  forceW_.setZero();
  cacheValid_ = false;
  return forceW_;
}

void RegularizationTask::update() {
  const int nv = robot_.nv(), nc = robot_.nc(), ncf = robot_.ncf(), N = nv + 3 * nc + ncf;
  if (qaccW_.rows() != nv || qaccW_.cols() != nv)
    throw std::runtime_error(name() + " task  weight matrix _Q_qacc dimension is wrong");
  if (!cacheValid_ || cache_.rows() != N || cache_.cols() != N) {
    cache_.setZero(N, N);
    cache_.topLeftCorner(nv, nv) = qaccW_;
    for (int i = 0; i < nc; ++i) cache_.block(nv + 3 * i, nv + 3 * i, 3, 3) = forceW_;
    for (int i = 0; i < ncf; ++i) cache_(nv + 3 * nc + i, nv + 3 * nc + i) = cfWeight_;
    cacheValid_ = true;
  }
  H_ = cache_;
  g_.setZero(N);
}

}  // namespace TSC
