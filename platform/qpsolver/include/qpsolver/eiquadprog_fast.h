#pragma once
// Task-space controller's QP interface over the Goldfarb-Idnani solver:
// minimise 1/2 x'Hx + g0'x subject to CE x + ce0 = 0 and CI x + ci0 >= 0,
// CE and CI with one row per constraint.
#include "qpsolver/goldfarb_idnani.h"

namespace eiquadprog {
namespace solvers {

enum EiquadprogFast_status {
  EIQUADPROG_FAST_OPTIMAL = 0,
  EIQUADPROG_FAST_INFEASIBLE = 1,
  EIQUADPROG_FAST_UNBOUNDED = 2,  // the Hessian is not positive definite
  EIQUADPROG_FAST_MAX_ITER_REACHED = 3,
  EIQUADPROG_FAST_REDUNDANT_EQUALITIES = 4,
};

class EiquadprogFast {
 public:
  EiquadprogFast() = default;
  // Sizes of the next problems: variables, equality rows, inequality rows.
  void reset(std::size_t nVars, std::size_t nEqCon, std::size_t nIneqCon) {
    solver_.reset(static_cast<int>(nVars), static_cast<int>(nEqCon), static_cast<int>(nIneqCon));
  }
  EiquadprogFast_status solve_quadprog(const Eigen::MatrixXd& Hess, const Eigen::VectorXd& g0,
                                       const Eigen::MatrixXd& CE, const Eigen::VectorXd& ce0,
                                       const Eigen::MatrixXd& CI, const Eigen::VectorXd& ci0, Eigen::VectorXd& x) {
    return static_cast<EiquadprogFast_status>(solver_.solve(Hess, g0, CE, ce0, CI, ci0, x));
  }
  int getMaxIter() const { return solver_.maxIter(); }
  bool setMaxIter(int maxIter) {
    if (maxIter < 0) return false;
    solver_.setMaxIter(maxIter);
    return true;
  }
  double getObjValue() const { return solver_.objective(); }
  int getIteratios() const { return solver_.iterations(); }
  int getActiveSetSize() const { return solver_.activeSetSize(); }
  std::vector<int> getActiveSet() const { return solver_.activeSet(); }

 private:
  qpsolver::GoldfarbIdnani solver_;
};

}  // namespace solvers
}  // namespace eiquadprog
