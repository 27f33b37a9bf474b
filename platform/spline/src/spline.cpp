#include "tk/spline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tk {

Spline::Spline(const std::vector<double>& X, const std::vector<double>& Y, spline_type type, bool make_monotonic,
               bd_type left, double left_value, bd_type right, double right_value) {
  if (X.size() != Y.size()) throw std::invalid_argument("spline: x and y differ in size");
  if (X.size() < 2) throw std::invalid_argument("spline: at least two points are needed");
  if (type != linear && type != cspline_hermite) throw std::invalid_argument("spline: unsupported spline type");
  if (type == cspline_hermite && (left != first_deriv || right != first_deriv))
    throw std::invalid_argument("spline: only first-derivative end conditions are supported");
  for (std::size_t i = 0; i < X.size(); ++i) {
    if (!std::isfinite(X[i]) || !std::isfinite(Y[i])) throw std::invalid_argument("spline: value not finite");
    if (i > 0 && !(X[i] > X[i - 1])) throw std::invalid_argument("spline: x must increase strictly");
  }
  if (type == cspline_hermite && (!std::isfinite(left_value) || !std::isfinite(right_value)))
    throw std::invalid_argument("spline: end slope not finite");
  type_ = type;
  x_ = X;
  y_ = Y;
  const std::size_t n = X.size();
  std::vector<double> h(n - 1), dl(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    h[i] = x_[i + 1] - x_[i];
    dl[i] = (y_[i + 1] - y_[i]) / h[i];
  }
  m_.assign(n, 0.0);
  if (type == linear) {
    for (std::size_t i = 0; i + 1 < n; ++i) m_[i] = dl[i];
    m_[n - 1] = dl[n - 2];
    c_.assign(n, 0.0);
    d_.assign(n, 0.0);
    return;
  }
  m_[0] = left_value;
  m_[n - 1] = right_value;
  for (std::size_t i = 1; i + 1 < n; ++i) m_[i] = (h[i] * dl[i - 1] + h[i - 1] * dl[i]) / (h[i - 1] + h[i]);
  if (make_monotonic) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (dl[i] == 0.0) {
        m_[i] = m_[i + 1] = 0.0;
        continue;
      }
      if (m_[i] * dl[i] < 0) m_[i] = 0.0;
      if (m_[i + 1] * dl[i] < 0) m_[i + 1] = 0.0;
      double a = m_[i] / dl[i], b = m_[i + 1] / dl[i];
      double r = a * a + b * b;
      if (r > 9.0) {
        double tau = 3.0 / std::sqrt(r);
        m_[i] = tau * a * dl[i];
        m_[i + 1] = tau * b * dl[i];
      }
    }
  }
  c_.assign(n, 0.0);
  d_.assign(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    c_[i] = (3 * dl[i] - 2 * m_[i] - m_[i + 1]) / h[i];
    d_[i] = (m_[i] + m_[i + 1] - 2 * dl[i]) / (h[i] * h[i]);
  }
}

std::size_t Spline::interval(double x) const {
  auto it = std::upper_bound(x_.begin(), x_.end(), x);
  std::size_t i = it == x_.begin() ? 0 : static_cast<std::size_t>(it - x_.begin()) - 1;
  return std::min(i, x_.size() - 2);
}

double Spline::operator()(double x) const { return deriv(0, x); }

double Spline::deriv(int order, double x) const {
  if (x_.empty()) throw std::logic_error("spline: no points set");
  if (order < 0) throw std::invalid_argument("spline: negative derivative order");
  const std::size_t n = x_.size();
  if (x < x_[0] || x > x_[n - 1]) {
    // Straight continuation with the end value and slope.
    std::size_t e = x < x_[0] ? 0 : n - 1;
    double t = x - x_[e];
    if (order == 0) return y_[e] + m_[e] * t;
    return order == 1 ? m_[e] : 0.0;
  }
  std::size_t i = interval(x);
  double t = x - x_[i];
  switch (order) {
    case 0: return y_[i] + t * (m_[i] + t * (c_[i] + t * d_[i]));
    case 1: return m_[i] + t * (2 * c_[i] + 3 * t * d_[i]);
    case 2: return 2 * c_[i] + 6 * t * d_[i];
    case 3: return 6 * d_[i];
    default:
      if (order < 0) throw std::invalid_argument("spline: negative derivative order");
      return 0.0;
  }
}

}  // namespace tk
