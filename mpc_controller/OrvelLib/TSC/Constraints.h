#pragma once
// The task-space controller's constraints: rows c_lb <= C x <= c_ub on the
// decision vector x = [qacc ; f ; lambda] (N = nv + 3 nc + ncf, sizes read
// from the wrapper at every update); equalities have c_lb = c_ub. Parameters
// are set through the accessors and take effect at the next update().
#include <Eigen/Dense>

#include "TSC/TaskSpaceControl.h"

namespace TSC {

// Per active contact: a four-sided friction pyramid about the normal n and
// min <= n.f <= max.
class ContactForceConstraints : public LinearConstraints {
 public:
  ContactForceConstraints(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& C() const override { return C_; }
  const Eigen::VectorXd& c_lb() const override { return lb_; }
  const Eigen::VectorXd& c_ub() const override { return ub_; }

  Eigen::Vector3d& normal() { return normal_; }
  double& mu() { return mu_; }
  double& min() { return min_; }
  double& max() { return max_; }

 private:
  Eigen::MatrixXd C_;
  Eigen::VectorXd lb_, ub_;
  Eigen::Vector3d normal_ = Eigen::Vector3d::UnitZ();
  double mu_ = 0.5;
  double min_ = 0.0;
  double max_ = 500.0;
};

// Actuated torques M_a qacc + h_a - Jc_a' f - Jcf_a' lambda - damping - spring
// within [lb, ub] (defaults: minus and plus the effort limits).
class ActuatorLimit : public LinearConstraints {
 public:
  ActuatorLimit(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& C() const override { return C_; }
  const Eigen::VectorXd& c_lb() const override { return lbRow_; }
  const Eigen::VectorXd& c_ub() const override { return ubRow_; }

  // na entries; entries added by a resize get minus (lb) or plus (ub) the
  // actuated joints' effort limits.
  Eigen::VectorXd& lb();
  Eigen::VectorXd& ub();

 private:
  void fit_(Eigen::VectorXd& v, double sign) const;

  Eigen::MatrixXd C_;
  Eigen::VectorXd lbRow_, ubRow_;
  Eigen::VectorXd lb_, ub_;
};

// Every generalised acceleration within [lb, ub] (defaults -+1000).
class QaccBound : public LinearConstraints {
 public:
  QaccBound(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& C() const override { return C_; }
  const Eigen::VectorXd& c_lb() const override { return lbRow_; }
  const Eigen::VectorXd& c_ub() const override { return ubRow_; }

  Eigen::VectorXd& lb() { return lb_; }
  Eigen::VectorXd& ub() { return ub_; }

 private:
  Eigen::MatrixXd C_;
  Eigen::VectorXd lbRow_, ubRow_;
  Eigen::VectorXd lb_, ub_;
};

// The active contact points do not accelerate: J qacc + bias = 0 for a
// linearly independent subset of the rows (at least one row).
class ContactPointsConstraints : public LinearConstraints {
 public:
  ContactPointsConstraints(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& C() const override { return C_; }
  const Eigen::VectorXd& c_lb() const override { return lb_; }
  const Eigen::VectorXd& c_ub() const override { return ub_; }

 private:
  Eigen::MatrixXd C_;
  Eigen::VectorXd lb_, ub_;
};

// The connected points of closed chains keep zero relative acceleration
// (independent rows; none without closed chains).
class ClosedChainsConstraints : public LinearConstraints {
 public:
  ClosedChainsConstraints(RobotWrapper& robot, std::string name);
  void update() override;
  const Eigen::MatrixXd& C() const override { return C_; }
  const Eigen::VectorXd& c_lb() const override { return lb_; }
  const Eigen::VectorXd& c_ub() const override { return ub_; }

 private:
  Eigen::MatrixXd C_;
  Eigen::VectorXd lb_, ub_;
};

}  // namespace TSC
