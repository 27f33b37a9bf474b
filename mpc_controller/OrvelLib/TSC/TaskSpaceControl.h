#pragma once
// Task-space QP controller. Once per cycle it finds the decision vector
//   x = [qacc (nv) ; contact forces (3 nc, world axes) ; chain forces (ncf)]
// that minimises the summed task costs 1/2 x'Hx + g'x under the stacked
// constraint rows (equalities C x = c_lb, inequalities c_lb <= C x <= c_ub;
// a floating base adds the six unactuated rows of the equations of motion),
// and turns it into joint torques by inverse dynamics.
//
// Tasks and constraints are held by pointer and not owned. The caller brings
// the RobotWrapper up to date (computeAllData, computeClosedChainTerm) before
// solve(). Views returned by the getters stay valid until the next solve()
// or getOptimalTorque().
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "RobotWrapper/RobotWrapper.h"
#include "qpsolver/eiquadprog_fast.h"

namespace TSC {

// Length of the decision vector: joint accelerations, contact forces (three
// per contact point) and the extra forces.
inline int decisionDims(const RobotWrapper& r) { return r.nv() + 3 * r.nc() + r.ncf(); }

// A quadratic cost 1/2 x'Hx + g'x on the decision vector; a task tracking
// A x ~ b with weight W provides H = A'WA and g = -A'Wb.
class Task {
 public:
  Task(RobotWrapper& robot, std::string name) : robot_(robot), name_(std::move(name)) {}
  virtual ~Task() = default;

  virtual void update() = 0;
  virtual const Eigen::MatrixXd& H() const = 0;
  virtual const Eigen::VectorXd& g() const = 0;
  virtual const std::string& name() const { return name_; }

  RobotWrapper& robot() { return robot_; }

 protected:
  RobotWrapper& robot_;
  std::string name_;
};

// Linear rows on the decision vector: c_lb <= C x <= c_ub, or C x = c_lb for
// an equality.
class LinearConstraints {
 public:
  LinearConstraints(RobotWrapper& robot, std::string name, bool isEqual)
      : robot_(robot), isEqual_(isEqual), name_(std::move(name)) {}
  virtual ~LinearConstraints() = default;

  virtual void update() = 0;
  virtual const Eigen::MatrixXd& C() const = 0;
  virtual const Eigen::VectorXd& c_lb() const = 0;
  virtual const Eigen::VectorXd& c_ub() const = 0;
  virtual const std::string& name() const { return name_; }
  virtual bool isEqual() const { return isEqual_; }
  // How far x is from the rows, on standard output. An x whose size is not
  // the rows' column count throws std::invalid_argument.
  virtual void errPrint(Eigen::Ref<const Eigen::VectorXd> x);

  RobotWrapper& robot() { return robot_; }

 protected:
  RobotWrapper& robot_;
  bool isEqual_;
  std::string name_;
};

class TaskSpaceControl {
 public:
  explicit TaskSpaceControl(RobotWrapper& robot);

  void addTask(Task* task);
  // Removes the first task of that name; nothing when there is none.
  void removeTask(std::string name);
  void addLinearConstraint(LinearConstraints* cstr);
  void removeLinearConstraint(std::string name);

  int getInputDims();
  // Builds and solves the QP; std::runtime_error on a dimension error or a
  // failed solve (after writing "qp_failed.txt").
  void solve();

  Eigen::Ref<const Eigen::VectorXd> getOptimalQacc() const;
  Eigen::Ref<const Eigen::VectorXd> getOptimalContactForce() const;
  // Actuated joint torques (the last na entries of the inverse dynamics).
  Eigen::Ref<const Eigen::VectorXd> getOptimalTorque();
  void printCstrsErr();
  void saveAllData(std::string fileName);

  const std::vector<Task*>& tasks() const { return tasks_; }
  const std::vector<LinearConstraints*>& constraints() const { return constraints_; }

 private:
  RobotWrapper& robot_;
  std::vector<Task*> tasks_;
  std::vector<LinearConstraints*> constraints_;
  Eigen::MatrixXd H_;
  Eigen::MatrixXd C_;
  Eigen::MatrixXd Ce_;
  Eigen::VectorXd g_;
  Eigen::VectorXd c_lb_;
  Eigen::VectorXd c_ub_;
  Eigen::VectorXd c_e_;
  Eigen::VectorXd sol_;
  Eigen::VectorXd optimalTorque_;
  int u_dims_ = 0;
  eiquadprog::solvers::EiquadprogFast solver_;
};

}  // namespace TSC
