#pragma once
// Piecewise interpolation through points (x_i, y_i) with strictly increasing x.
//
// Types: linear (10) joins the points with straight lines; cspline_hermite
// (31) is a C1 cubic Hermite spline. Its slopes are
// - at the two ends: the first derivatives given as boundary conditions
//   (first_deriv is the only end condition offered);
// - inside: the slope of the parabola through the point and its two
//   neighbours, m_i = (h_i d_{i-1} + h_{i-1} d_i) / (h_{i-1} + h_i), with
//   h_i = x_{i+1} - x_i and d_i = (y_{i+1} - y_i) / h_i; quadratics are
//   reproduced exactly.
// With two points the spline is the cubic with the two end slopes.
//
// Monotonic option (Hermite only), applied to every slope including the ends,
// interval by interval from the left (Fritsch-Carlson): on an interval with
// d_i = 0 both slopes become 0; a slope whose sign differs from d_i becomes 0;
// when (m_i/d_i)^2 + (m_{i+1}/d_i)^2 > 9 both are scaled down onto that circle.
// The spline then never overshoots monotone data.
//
// Outside [x_0, x_n] the spline continues as a straight line with the end
// value and end slope.
#include <vector>

namespace tk {

class Spline {
 public:
  enum spline_type { linear = 10, cspline = 30, cspline_hermite = 31 };
  enum bd_type { first_deriv = 1, second_deriv = 2, not_a_knot = 3 };

  Spline() = default;
  // Throws std::invalid_argument: fewer than two points, sizes that differ,
  // x not strictly increasing, a value that is not finite, a type other than
  // linear and cspline_hermite, an end condition other than first_deriv.
  Spline(const std::vector<double>& X, const std::vector<double>& Y, spline_type type = cspline_hermite,
         bool make_monotonic = false, bd_type left = first_deriv, double left_value = 0.0,
         bd_type right = first_deriv, double right_value = 0.0);

  // Value at x.
  double operator()(double x) const;
  // Derivative of the given order (1, 2 or 3; 0 is the value, higher orders 0).
  double deriv(int order, double x) const;

  const std::vector<double>& get_x() const { return x_; }
  const std::vector<double>& get_y() const { return y_; }
  // Slopes at the points after the monotonic option.
  const std::vector<double>& slopes() const { return m_; }
  spline_type type() const { return type_; }
  bool empty() const { return x_.empty(); }

 private:
  std::size_t interval(double x) const;

  spline_type type_ = cspline_hermite;
  std::vector<double> x_, y_, m_;
  std::vector<double> c_, d_;  // y = y_i + m_i t + c_i t^2 + d_i t^3, t = x - x_i
};

}  // namespace tk
