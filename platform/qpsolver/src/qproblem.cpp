#include "qpsolver/qproblem.h"

#include <cmath>

namespace qpOASES {

returnValue QProblem::init(const real_t* H, const real_t* g, const real_t* A, const real_t* lb, const real_t* ub,
                           const real_t* lbA, const real_t* ubA, int_t& nWSR, real_t* cputime) {
  solved_ = false;
  if (nV_ <= 0 || nC_ < 0 || !H || !g || (nC_ > 0 && !A) || nWSR < 0) return RET_INVALID_ARGUMENTS;
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::MatrixXd Hm = Eigen::Map<const RowMat>(H, nV_, nV_);
  Eigen::VectorXd gv = Eigen::Map<const Eigen::VectorXd>(g, nV_);
  Eigen::Map<const RowMat> Am(A, nC_, nV_);
  auto present = [](const real_t* b, int i) { return b && std::isfinite(b[i]) && std::abs(b[i]) < INFTY_BOUND; };
  auto nan = [](const real_t* b, int n) {
    for (int i = 0; b && i < n; ++i)
      if (std::isnan(b[i])) return true;
    return false;
  };
  if (nan(lb, nV_) || nan(ub, nV_) || nan(lbA, nC_) || nan(ubA, nC_)) return RET_INVALID_ARGUMENTS;

  // Rows of the solver's form: equalities e'x + e0 = 0, inequalities c'x + c0 >= 0.
  std::vector<std::pair<Eigen::VectorXd, double>> eq, ineq;
  for (int i = 0; i < nC_; ++i) {
    Eigen::VectorXd row = Am.row(i).transpose();
    bool lo = present(lbA, i), hi = present(ubA, i);
    if (lo && hi && lbA[i] == ubA[i]) {
      eq.emplace_back(row, -lbA[i]);
      continue;
    }
    if (lo) ineq.emplace_back(row, -lbA[i]);
    if (hi) ineq.emplace_back(-row, ubA[i]);
  }
  for (int i = 0; i < nV_; ++i) {
    Eigen::VectorXd e = Eigen::VectorXd::Unit(nV_, i);
    bool lo = present(lb, i), hi = present(ub, i);
    if (lo && hi && lb[i] == ub[i]) {
      eq.emplace_back(e, -lb[i]);
      continue;
    }
    if (lo) ineq.emplace_back(e, -lb[i]);
    if (hi) ineq.emplace_back(-e, ub[i]);
  }
  Eigen::MatrixXd CE(eq.size(), nV_), CI(ineq.size(), nV_);
  Eigen::VectorXd ce0(eq.size()), ci0(ineq.size());
  for (std::size_t k = 0; k < eq.size(); ++k) {
    CE.row(k) = eq[k].first.transpose();
    ce0[k] = eq[k].second;
  }
  for (std::size_t k = 0; k < ineq.size(); ++k) {
    CI.row(k) = ineq[k].first.transpose();
    ci0[k] = ineq[k].second;
  }
  solver_.reset(nV_, static_cast<int>(eq.size()), static_cast<int>(ineq.size()));
  solver_.setMaxIter(nWSR);
  qpsolver::Status st = solver_.solve(Hm, gv, CE, ce0, CI, ci0, x_);
  nWSR = solver_.iterations();
  if (cputime) *cputime = 0;
  switch (st) {
    case qpsolver::OPTIMAL:
      solved_ = x_.allFinite();
      return solved_ ? SUCCESSFUL_RETURN : RET_INIT_FAILED;
    case qpsolver::INFEASIBLE: return RET_INIT_FAILED_INFEASIBILITY;
    case qpsolver::NOT_POSITIVE_DEFINITE: return RET_INIT_FAILED_HESSIAN;
    case qpsolver::MAX_ITER_REACHED: return RET_MAX_NWSR_REACHED;
    default: return RET_INIT_FAILED;
  }
}

returnValue QProblem::getPrimalSolution(real_t* xOpt) const {
  if (!solved_ || !xOpt) return RET_QP_NOT_SOLVED;
  for (int i = 0; i < nV_; ++i) xOpt[i] = x_[i];
  return SUCCESSFUL_RETURN;
}

}  // namespace qpOASES
