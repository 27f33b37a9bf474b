#include "TSC/TaskSpaceControl.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace TSC {

void LinearConstraints::errPrint(Eigen::Ref<const Eigen::VectorXd> x) {
  const Eigen::MatrixXd& Cm = C();
  if (x.size() != Cm.cols())
    throw std::invalid_argument("[LinearConstraints::errPrint] x does not have the constraint's column count");
  if (isEqual()) {
    const double err = c_ub().size() == 0 ? 0.0 : (Cm * x - c_ub()).norm();
    std::cout << name() << " equality err: " << err << std::endl;
  } else {
    std::cout << name() << " inequality ub err: " << (c_ub() - Cm * x).transpose() << std::endl;
    std::cout << name() << " inequality lb err: " << (c_lb() - Cm * x).transpose() << std::endl;
  }
}

TaskSpaceControl::TaskSpaceControl(RobotWrapper& robot) : robot_(robot) {}

void TaskSpaceControl::addTask(Task* task) { tasks_.push_back(task); }

void TaskSpaceControl::removeTask(std::string name) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](Task* t) { return t->name() == name; });
  if (it != tasks_.end()) tasks_.erase(it);
}

void TaskSpaceControl::addLinearConstraint(LinearConstraints* cstr) { constraints_.push_back(cstr); }

void TaskSpaceControl::removeLinearConstraint(std::string name) {
  auto it =
      std::find_if(constraints_.begin(), constraints_.end(), [&](LinearConstraints* c) { return c->name() == name; });
  if (it != constraints_.end()) constraints_.erase(it);
}

int TaskSpaceControl::getInputDims() {
  u_dims_ = decisionDims(robot_);
  return u_dims_;
}

void TaskSpaceControl::solve() {
  const int nv = robot_.nv(), nc = robot_.nc(), ncf = robot_.ncf();
  u_dims_ = nv + 3 * nc + ncf;
  if (u_dims_ == 0) throw std::runtime_error("[TaskSpaceControl::getOptimalControl] decision variable dimensions is 0");
  H_.setZero(u_dims_, u_dims_);
  g_.setZero(u_dims_);

  for (Task* task : tasks_) {
    task->update();
    const Eigen::MatrixXd& Ht = task->H();
    const Eigen::VectorXd& gt = task->g();
    if (Ht.rows() != u_dims_ || Ht.cols() != u_dims_ || gt.size() != u_dims_)
      throw std::runtime_error(task->name() + " task  matrix (H,g) dimension is wrong");
    H_ += Ht;
    g_ += gt;
  }

  long meq = 0, mineq = 0;
  for (LinearConstraints* cstr : constraints_) {
    cstr->update();
    const bool eq = cstr->isEqual();
    const Eigen::MatrixXd& Cm = cstr->C();
    if (Cm.cols() != u_dims_ || Cm.rows() != cstr->c_ub().size() || Cm.rows() != cstr->c_lb().size()) {
      std::printf("_u_dims = %d, C().rows() = %ld, C().cols() = %ld, c_ub().size() = %ld, cstr->c_lb().size() = %ld\n",
                  u_dims_, static_cast<long>(Cm.rows()), static_cast<long>(Cm.cols()),
                  static_cast<long>(cstr->c_ub().size()), static_cast<long>(cstr->c_lb().size()));
      std::fflush(stdout);
      throw std::runtime_error(cstr->name() + " constraints matrix (C, c_lb, c_ub) dimension is wrong");
    }
    (eq ? meq : mineq) += Cm.rows();
  }

  C_.setZero(mineq, u_dims_);
  c_lb_.setZero(mineq);
  c_ub_.setZero(mineq);

  if (robot_.isFixedBase()) {
    Ce_.setZero(meq, u_dims_);
    c_e_.setZero(meq);
  } else {
    // The six unactuated rows: M_u qacc + h_u = Jc_u' f + Jcf_u' lambda.
    Ce_.setZero(meq + 6, u_dims_);
    c_e_.setZero(meq + 6);
    Ce_.block(meq, 0, 6, nv) = robot_.M().topRows(6);
    if (nc > 0) Ce_.block(meq, nv, 6, 3 * nc) = -robot_.contactJacobia().leftCols(6).transpose();
    if (ncf >= 1) Ce_.block(meq, nv + 3 * nc, 6, ncf) = -robot_.constraintForceJacobia().leftCols(6).transpose();
    c_e_.tail(6) = -robot_.nonLinearEffects().head(6);
  }

  long e = 0, i = 0;
  for (LinearConstraints* cstr : constraints_) {
    const long m = cstr->C().rows();
    if (cstr->isEqual()) {
      Ce_.middleRows(e, m) = cstr->C();
      c_e_.segment(e, m) = cstr->c_lb();
      e += m;
    } else {
      C_.middleRows(i, m) = cstr->C();
      c_lb_.segment(i, m) = cstr->c_lb();
      c_ub_.segment(i, m) = cstr->c_ub();
      i += m;
    }
  }

  solver_.reset(u_dims_, Ce_.rows(), 2 * mineq);
  Eigen::MatrixXd CI(2 * mineq, u_dims_);
  CI << C_, -C_;
  Eigen::VectorXd ci0(2 * mineq);
  ci0 << -c_lb_, c_ub_;
  const Eigen::VectorXd ce0 = -c_e_;
  sol_.setZero(u_dims_);
  const int status = solver_.solve_quadprog(H_, g_, Ce_, ce0, CI, ci0, sol_);
  std::printf("solver state: %d\n", status);
  std::fflush(stdout);
  if (status != 0) {
    saveAllData("qp_failed.txt");
    throw std::runtime_error("TaskSpaceControl::solve() qp failed, related data has been saved in qp_failed.txt");
  }
}

Eigen::Ref<const Eigen::VectorXd> TaskSpaceControl::getOptimalQacc() const {
  return sol_.head(std::min<Eigen::Index>(robot_.nv(), sol_.size()));
}

Eigen::Ref<const Eigen::VectorXd> TaskSpaceControl::getOptimalContactForce() const {
  const Eigen::Index nv = robot_.nv(), n = 3 * robot_.nc();
  if (sol_.size() < nv + n) return sol_.tail(0);
  return sol_.segment(nv, n);
}

Eigen::Ref<const Eigen::VectorXd> TaskSpaceControl::getOptimalTorque() {
  const int nv = robot_.nv(), nc = robot_.nc(), ncf = robot_.ncf(), na = robot_.na();
  if (sol_.size() != nv + 3 * nc + ncf)
    throw std::runtime_error("[TaskSpaceControl::getOptimalTorque] no solution for the robot's current sizes");
  optimalTorque_ = robot_.M() * sol_.head(nv) + robot_.nonLinearEffects();
  if (nc > 0) optimalTorque_ -= robot_.contactJacobia().transpose() * sol_.segment(nv, 3 * nc);
  if (ncf >= 1) optimalTorque_ -= robot_.constraintForceJacobia().transpose() * sol_.tail(ncf);
  optimalTorque_.tail(na) -= robot_.actuatorsDampingForce();
  optimalTorque_.tail(na) -= robot_.jointsSpringForce();
  return optimalTorque_.tail(na);
}

void TaskSpaceControl::printCstrsErr() {
  for (LinearConstraints* cstr : constraints_) cstr->errPrint(sol_);
}

void TaskSpaceControl::saveAllData(std::string fileName) {
  std::ofstream out(fileName, std::ios::out | std::ios::trunc);
  if (!out.is_open()) throw std::runtime_error("[LinearMPC::outputAllDataToFile] The file can not be opened");
  auto section = [&](const char* label) { out << "-----------------------" << label << "------------------------\n"; };
  section("H");
  out << H_ << "\n";
  section("g");
  out << g_.transpose() << "\n";
  section("Ce");
  out << Ce_ << "\n";
  section("c_e");
  out << c_e_.transpose() << "\n";
  section("EqualityCstrs Err");
  if (Ce_.cols() == sol_.size())
    out << (Ce_ * sol_ - c_e_).transpose() << "\n";
  else
    out << "\n";
  section("C");
  out << C_ << "\n";
  section("c_lb");
  out << c_lb_.transpose() << "\n";
  section("c_ub");
  out << c_ub_.transpose() << "\n";
  section("sol");
  out << sol_.transpose() << "\n";
  section("optimal_torque");
  try {
    out << getOptimalTorque().transpose() << "\n";
  } catch (const std::runtime_error&) {
    out << "\n";
  }
  section("optimal_force");
  out << getOptimalContactForce().transpose() << "\n";
  section("spring force");
  out << robot_.jointsSpringForce().transpose() << "\n";
}

}  // namespace TSC
