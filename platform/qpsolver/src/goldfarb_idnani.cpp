#include "qpsolver/goldfarb_idnani.h"

#include <Eigen/Cholesky>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qpsolver {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();
}  // namespace

void GoldfarbIdnani::reset(int n, int meq, int mineq) {
  if (n < 0 || meq < 0 || mineq < 0) throw std::invalid_argument("GoldfarbIdnani::reset: negative size");
  n_ = n;
  meq_ = meq;
  mineq_ = mineq;
  J_.setZero(n, n);
  R_.setZero(n, n);
  d_.setZero(n);
  z_.setZero(n);
  r_.setZero(n);
  u_.setZero(n + 1);
  s_.setZero(mineq);
  A_.assign(n + 1, 0);
  in_active_.assign(mineq, 0);
  iq_ = 0;
  iter_ = 0;
}

// d = J'np; z = J2 d2 (primal step direction); r = R^-1 d1 (change of the
// active multipliers per unit step).
void GoldfarbIdnani::computeStep(const Eigen::VectorXd& np) {
  d_.noalias() = J_.transpose() * np;
  z_.noalias() = J_.rightCols(n_ - iq_) * d_.tail(n_ - iq_);
  if (iq_ > 0) r_.head(iq_) = R_.topLeftCorner(iq_, iq_).triangularView<Eigen::Upper>().solve(d_.head(iq_));
}

// Columns k, k+1 of J <- (c J_k + s J_k+1, -s J_k + c J_k+1), in place.
void GoldfarbIdnani::rotateColumns(int k, double c, double s) {
  double* a = J_.col(k).data();
  double* b = J_.col(k + 1).data();
  for (int r = 0; r < n_; ++r) {
    double x = a[r], y = b[r];
    a[r] = c * x + s * y;
    b[r] = -s * x + c * y;
  }
}

// Appends the constraint whose d = J'np is given: rotates d so that only its
// first iq+1 entries remain, applying the same rotations to J's columns.
bool GoldfarbIdnani::addConstraint(Eigen::VectorXd& d) {
  double scale = d.norm();
  for (int j = n_ - 1; j > iq_; --j) {
    double a = d[j - 1], b = d[j];
    if (b == 0) continue;
    double h = std::hypot(a, b);
    double c = a / h, s = b / h;
    d[j - 1] = h;
    d[j] = 0;
    rotateColumns(j - 1, c, s);
  }
  if (iq_ >= n_ || std::abs(d[iq_]) <= 1e3 * kEps * scale) return false;  // linearly dependent
  R_.col(iq_).head(iq_ + 1) = d.head(iq_ + 1);
  ++iq_;
  return true;
}

// Removes active entry l and restores R to upper-triangular form.
void GoldfarbIdnani::dropConstraint(int l) {
  if (A_[l] >= 0) in_active_[A_[l]] = 0;
  for (int k = l; k < iq_ - 1; ++k) {
    A_[k] = A_[k + 1];
    u_[k] = u_[k + 1];
    R_.col(k) = R_.col(k + 1);
  }
  A_[iq_ - 1] = 0;
  u_[iq_ - 1] = 0;
  R_.col(iq_ - 1).setZero();
  --iq_;
  for (int k = l; k < iq_; ++k) {
    double a = R_(k, k), b = R_(k + 1, k);
    if (b == 0) continue;
    double h = std::hypot(a, b);
    double c = a / h, s = b / h;
    for (int col = k; col < iq_; ++col) {
      double rk = R_(k, col), rk1 = R_(k + 1, col);
      R_(k, col) = c * rk + s * rk1;
      R_(k + 1, col) = -s * rk + c * rk1;
    }
    R_(k + 1, k) = 0;
    rotateColumns(k, c, s);
  }
}

Status GoldfarbIdnani::solve(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, const Eigen::MatrixXd& CE,
                             const Eigen::VectorXd& ce0, const Eigen::MatrixXd& CI, const Eigen::VectorXd& ci0,
                             Eigen::VectorXd& x) {
  const int n = n_;
  if (H.rows() != n || H.cols() != n || g.size() != n || CE.rows() != meq_ || (meq_ > 0 && CE.cols() != n) ||
      ce0.size() != meq_ || CI.rows() != mineq_ || (mineq_ > 0 && CI.cols() != n) || ci0.size() != mineq_)
    throw std::invalid_argument("GoldfarbIdnani::solve: argument sizes differ from reset(" + std::to_string(n_) +
                                ", " + std::to_string(meq_) + ", " + std::to_string(mineq_) + ")");
  iter_ = 0;
  iq_ = 0;
  std::fill(in_active_.begin(), in_active_.end(), 0);
  R_.setZero();
  u_.setZero();
  x.setZero(n);
  f_ = 0;
  if (n == 0) return OPTIMAL;
  if (!H.allFinite()) return NOT_POSITIVE_DEFINITE;
  // Non-finite data has no solution; never hand out a NaN "optimum".
  if (!g.allFinite() || !CE.allFinite() || !ce0.allFinite() || !CI.allFinite() || !ci0.allFinite()) return INFEASIBLE;

  // H = LL', J = L^-T; the unconstrained minimum is the starting point.
  Eigen::LLT<Eigen::MatrixXd> llt(H);
  if (llt.info() != Eigen::Success) return NOT_POSITIVE_DEFINITE;
  Eigen::MatrixXd L = llt.matrixL();
  double dmax = L.diagonal().cwiseAbs().maxCoeff();
  if (!(L.diagonal().cwiseAbs().minCoeff() > 1e-12 * dmax)) return NOT_POSITIVE_DEFINITE;
  J_.setIdentity();
  L.transpose().triangularView<Eigen::Upper>().solveInPlace(J_);
  x = llt.solve(-g);

  // Equalities: each one enters the active set with a full step.
  for (int i = 0; i < meq_; ++i) {
    Eigen::VectorXd np = CE.row(i).transpose();
    computeStep(np);
    double zz = d_.tail(n - iq_).squaredNorm();
    if (zz <= 1e-20 * np.squaredNorm() || iq_ >= n) return REDUNDANT_EQUALITIES;
    double t = -(np.dot(x) + ce0[i]) / zz;
    x += t * z_;
    if (iq_ > 0) u_.head(iq_) -= t * r_.head(iq_);
    A_[iq_] = -i - 1;
    u_[iq_] = t;
    if (!addConstraint(d_)) return REDUNDANT_EQUALITIES;
  }

  while (true) {
    // Most violated inequality.
    if (mineq_ > 0) s_.noalias() = CI * x + ci0;
    int p = -1;
    double smin = 0;
    for (int i = 0; i < mineq_; ++i) {
      if (in_active_[i]) continue;
      double tol = 1e-10 * (1.0 + std::abs(ci0[i]) + CI.row(i).cwiseAbs().dot(x.cwiseAbs()));
      if (s_[i] < -tol && s_[i] < smin) {
        smin = s_[i];
        p = i;
      }
    }
    if (p < 0) break;
    Eigen::VectorXd np = CI.row(p).transpose();
    double up = 0;
    double sp = s_[p];
    while (true) {
      if (++iter_ > max_iter_) {
        f_ = 0.5 * x.dot(H * x) + g.dot(x);
        return MAX_ITER_REACHED;
      }
      computeStep(np);
      // Partial step: the first active inequality whose multiplier reaches 0.
      double t1 = kInf;
      int l = -1;
      for (int k = meq_; k < iq_; ++k) {
        if (r_[k] > 0) {
          double ratio = u_[k] / r_[k];
          if (ratio < t1) {
            t1 = ratio;
            l = k;
          }
        }
      }
      // Full step: the constraint becomes satisfied.
      double zz = z_.dot(np);
      double t2 = std::abs(zz) <= 1e-14 * np.squaredNorm() ? kInf : -sp / zz;
      double t = std::min(t1, t2);
      if (t == kInf) {
        f_ = 0.5 * x.dot(H * x) + g.dot(x);
        return INFEASIBLE;
      }
      if (t2 == kInf) {  // dual step only
        if (iq_ > 0) u_.head(iq_) -= t * r_.head(iq_);
        up += t;
        dropConstraint(l);
        continue;
      }
      x += t * z_;
      if (iq_ > 0) u_.head(iq_) -= t * r_.head(iq_);
      up += t;
      if (t == t2) {
        A_[iq_] = p;
        u_[iq_] = up;
        // A row numerically dependent on the active set is satisfied by the
        // step just taken; it stays out of the set and is checked again.
        if (addConstraint(d_)) in_active_[p] = 1;
        break;
      }
      dropConstraint(l);
      sp = np.dot(x) + ci0[p];
    }
  }
  f_ = 0.5 * x.dot(H * x) + g.dot(x);
  return OPTIMAL;
}

}  // namespace qpsolver
