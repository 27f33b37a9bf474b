#pragma once
// The task-space controller's tasks. Each update builds A x = b on the
// decision vector x = [qacc ; f ; lambda] (N = nv + 3 nc + ncf entries, sizes
// read from the wrapper at every update) and gives H = A'WA, g = -A'Wb with
// its own weight W (used as stored). Motion tasks touch only qacc.
// Accessors return writable references to the task's own parameters.
#include <Eigen/Dense>

#include "TSC/TaskSpaceControl.h"
#include "rigidbody/spatial.h"

namespace TSC {

// The frame named like the task follows an SE(3) reference:
// J qacc + Jdot v = Kp e + Kd (v_ref - v) + a_ref, e = log6(M^-1 M_ref),
// all in the frame's local coordinates, linear part first.
class SE3MotionTask : public Task {
 public:
  using Matrix6d = Eigen::Matrix<double, 6, 6>;
  using Vector6d = Eigen::Matrix<double, 6, 1>;

  SE3MotionTask(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& H() const override { return H_; }
  const Eigen::VectorXd& g() const override { return g_; }

  Matrix6d& Kp() { return Kp_; }
  Matrix6d& Kd() { return Kd_; }
  Matrix6d& weightMatrix() { return W_; }
  rbd::SE3& SE3Ref() { return ref_; }
  Vector6d& spatialVelRef() { return velRef_; }
  Vector6d& spatialAccRef() { return accRef_; }

  // A x - b of the latest update. std::invalid_argument before any update or
  // for an x of another size than N.
  Vector6d error(Eigen::Ref<const Eigen::VectorXd> x) const;
  // 1/2 (x'Hx + g'x) of the latest update; 0 for an empty x, and
  // std::invalid_argument for an x of another size than N.
  double cost(Eigen::Ref<const Eigen::VectorXd> x) const;

 private:
  Eigen::MatrixXd H_;
  Eigen::MatrixXd A_;
  rbd::Matrix6x J_;
  Matrix6d Kp_ = Matrix6d::Zero();
  Matrix6d Kd_ = Matrix6d::Zero();
  Matrix6d W_ = Matrix6d::Identity();
  Eigen::VectorXd g_;
  Eigen::VectorXd b_;
  rbd::SE3 ref_;
  rbd::SE3 pose_;
  Vector6d velRef_ = Vector6d::Zero();
  Vector6d accRef_ = Vector6d::Zero();
  Vector6d accDes_ = Vector6d::Zero();
};

// Centre of mass: Jcom qacc + cdd_drift = Kp (p_ref - c) + Kd (v_ref - cd) + a_ref.
class CoMMotionTask : public Task {
 public:
  CoMMotionTask(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& H() const override { return H_; }
  const Eigen::VectorXd& g() const override { return g_; }

  Eigen::Matrix3d& Kp() { return Kp_; }
  Eigen::Matrix3d& Kd() { return Kd_; }
  Eigen::Matrix3d& weightMatrix() { return W_; }
  Eigen::Vector3d& posRef() { return posRef_; }
  Eigen::Vector3d& velRef() { return velRef_; }
  Eigen::Vector3d& accRef() { return accRef_; }

 private:
  Eigen::MatrixXd H_;
  Eigen::Matrix3d Kp_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d Kd_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d W_ = Eigen::Matrix3d::Identity();
  Eigen::VectorXd g_;
  Eigen::Vector3d posRef_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d velRef_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accRef_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accDes_ = Eigen::Vector3d::Zero();
};

// Centroidal angular momentum: hdot_ang = ref_dot + Kp (ref - h_ang).
class AngularMomentumTask : public Task {
 public:
  AngularMomentumTask(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& H() const override { return H_; }
  const Eigen::VectorXd& g() const override { return g_; }

  Eigen::Matrix3d& Kp() { return Kp_; }
  Eigen::Matrix3d& weightMatrix() { return W_; }
  Eigen::Vector3d& ref() { return ref_; }
  Eigen::Vector3d& ref_dot() { return refDot_; }

 private:
  Eigen::MatrixXd H_;
  Eigen::Matrix3d Kp_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d W_ = Eigen::Matrix3d::Zero();
  Eigen::VectorXd g_;
  Eigen::Vector3d ref_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d refDot_ = Eigen::Vector3d::Zero();
};

// Actuated joints towards a nominal posture: qacc_a = Kp (q_nom - q_a) - Kd v_a.
class JointsNominalTask : public Task {
 public:
  JointsNominalTask(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& H() const override { return H_; }
  const Eigen::VectorXd& g() const override { return g_; }

  Eigen::MatrixXd& Kp() { return Kp_; }
  Eigen::MatrixXd& Kd() { return Kd_; }
  Eigen::MatrixXd& weightMatrix() { return W_; }
  Eigen::VectorXd& norminalPosition() { return qNom_; }

 private:
  Eigen::MatrixXd H_;
  Eigen::MatrixXd W_;
  Eigen::MatrixXd Kp_;
  Eigen::MatrixXd Kd_;
  Eigen::VectorXd g_;
  Eigen::VectorXd qNom_;
};

// Block-diagonal weight on x itself: acceleration weight, the contact-force
// weight per contact, the chain-force weight per chain force. The weight
// accessors zero their matrix (write right after calling them); the
// chain-force weight reaches H at the next rebuild only.
class RegularizationTask : public Task {
 public:
  RegularizationTask(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& H() const override { return H_; }
  const Eigen::VectorXd& g() const override { return g_; }

  Eigen::MatrixXd& qaccWeight();
  Eigen::Matrix3d& forceWeight();
  double& constraintForceWeight() { return cfWeight_; }

 private:
  Eigen::MatrixXd H_;
  Eigen::MatrixXd cache_;
  Eigen::MatrixXd qaccW_;
  Eigen::Matrix3d forceW_ = Eigen::Matrix3d::Zero();
  Eigen::VectorXd g_;
  double cfWeight_ = 1e-12;
  bool cacheValid_ = false;
};

}  // namespace TSC
