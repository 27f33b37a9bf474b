#pragma once
// MPC's QP interface over the Goldfarb-Idnani solver: dense problems
//
//   minimise 1/2 x'Hx + g'x  subject to  lb <= x <= ub,  lbA <= A x <= ubA
//
// with row-major arrays. A bound whose magnitude is at least 1e9 (or infinite)
// is treated as absent, a NaN bound is refused; a row with lbA == ubA is an equality. H must be positive definite.
#include <vector>

#include "qpsolver/goldfarb_idnani.h"

namespace qpOASES {

using real_t = double;
using int_t = int;

enum BooleanType { BT_FALSE = 0, BT_TRUE = 1 };
enum HessianType { HST_ZERO, HST_IDENTITY, HST_POSDEF, HST_POSDEF_NULLSPACE, HST_SEMIDEF, HST_INDEF, HST_UNKNOWN };
enum PrintLevel { PL_DEBUG_ITER = -2, PL_TABULAR, PL_NONE, PL_LOW, PL_MEDIUM, PL_HIGH };
enum returnValue {
  SUCCESSFUL_RETURN = 0,
  RET_INVALID_ARGUMENTS,
  RET_INIT_FAILED,
  RET_INIT_FAILED_INFEASIBILITY,
  RET_INIT_FAILED_HESSIAN,
  RET_MAX_NWSR_REACHED,
  RET_QP_NOT_SOLVED,
};

// Bounds at or beyond this magnitude are absent.
constexpr real_t INFTY_BOUND = 1e9;

struct Options {
  PrintLevel printLevel = PL_MEDIUM;
  BooleanType enableEqualities = BT_FALSE;
  void setToDefault() { *this = Options(); }
  // Settings of model-predictive control; this solver has no further tuning.
  void setToMPC() {
    setToDefault();
    printLevel = PL_NONE;
  }
  returnValue ensureConsistency() { return SUCCESSFUL_RETURN; }
};

class QProblem {
 public:
  QProblem() = default;
  QProblem(int_t nV, int_t nC, HessianType hessianType = HST_UNKNOWN, BooleanType allocDenseMats = BT_TRUE)
      : nV_(nV), nC_(nC) {}

  returnValue reset() {
    solved_ = false;
    x_.setZero(nV_);
    return SUCCESSFUL_RETURN;
  }
  returnValue setOptions(const Options& options) {
    options_ = options;
    return SUCCESSFUL_RETURN;
  }
  Options getOptions() const { return options_; }
  returnValue setPrintLevel(PrintLevel level) {
    options_.printLevel = level;
    return SUCCESSFUL_RETURN;
  }

  // Any of lb, ub, lbA, ubA may be null (no such bounds). nWSR gives the
  // iteration limit and receives the iterations used; cputime is ignored.
  returnValue init(const real_t* H, const real_t* g, const real_t* A, const real_t* lb, const real_t* ub,
                   const real_t* lbA, const real_t* ubA, int_t& nWSR, real_t* cputime = nullptr);

  bool isSolved() const { return solved_; }
  returnValue getPrimalSolution(real_t* xOpt) const;
  real_t getObjVal() const { return solved_ ? solver_.objective() : 1e20; }
  int_t getNV() const { return nV_; }
  int_t getNC() const { return nC_; }

 private:
  int_t nV_ = 0, nC_ = 0;
  Options options_;
  bool solved_ = false;
  Eigen::VectorXd x_;
  qpsolver::GoldfarbIdnani solver_;
};

}  // namespace qpOASES
