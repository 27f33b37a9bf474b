#pragma once
// Dense strictly convex quadratic programs by the dual active-set method of
// Goldfarb and Idnani:
//
//   minimise 1/2 x'Hx + g'x  subject to  CE x + ce0 = 0,  CI x + ci0 >= 0
//
// CE is meq x n and CI is mineq x n (one row per constraint). H must be
// positive definite: it is factored once (H = LL'), and the active set is
// kept as an orthogonal factorisation updated by Givens rotations when a
// constraint enters or leaves it, so each iteration costs O(n^2).
#include <Eigen/Core>
#include <limits>
#include <vector>

namespace qpsolver {

enum Status {
  OPTIMAL = 0,
  INFEASIBLE = 1,
  NOT_POSITIVE_DEFINITE = 2,  // H is not positive definite
  MAX_ITER_REACHED = 3,
  REDUNDANT_EQUALITIES = 4,   // an equality row depends on the earlier ones
};

class GoldfarbIdnani {
 public:
  GoldfarbIdnani() = default;
  GoldfarbIdnani(int n, int meq, int mineq) { reset(n, meq, mineq); }

  // Sizes the work storage; solve() checks its arguments against these.
  void reset(int n, int meq, int mineq);
  // x receives the last iterate also when the status is not OPTIMAL. A
  // non-finite H gives NOT_POSITIVE_DEFINITE, other non-finite data INFEASIBLE.
  // Arguments of the wrong size throw std::invalid_argument.
  Status solve(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, const Eigen::MatrixXd& CE,
               const Eigen::VectorXd& ce0, const Eigen::MatrixXd& CI, const Eigen::VectorXd& ci0,
               Eigen::VectorXd& x);

  void setMaxIter(int max_iter) { max_iter_ = max_iter; }
  int maxIter() const { return max_iter_; }
  double objective() const { return f_; }
  int iterations() const { return iter_; }
  int activeSetSize() const { return iq_; }
  // Active constraints: -1 - i for equality i, i for inequality i.
  std::vector<int> activeSet() const { return std::vector<int>(A_.begin(), A_.begin() + iq_); }
  // Multipliers of the active constraints, in activeSet() order.
  Eigen::VectorXd multipliers() const { return u_.head(iq_); }

 private:
  bool addConstraint(Eigen::VectorXd& d);
  void dropConstraint(int l);
  void computeStep(const Eigen::VectorXd& np);
  void rotateColumns(int k, double c, double s);

  int n_ = 0, meq_ = 0, mineq_ = 0;
  int max_iter_ = 1000;
  int iter_ = 0, iq_ = 0;
  double f_ = 0;
  Eigen::MatrixXd J_, R_;
  Eigen::VectorXd d_, z_, r_, u_, s_;
  std::vector<int> A_;
  std::vector<char> in_active_;
};

}  // namespace qpsolver
