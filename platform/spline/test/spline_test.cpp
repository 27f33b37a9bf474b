// tk::Spline: Hermite known answers, quadratic reproduction, monotonic rule,
// linear type, extrapolation and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tk/spline.h"

using tk::Spline;

namespace {
// Hermite cubic on one interval from its basis functions.
double hermite(double x0, double x1, double y0, double y1, double m0, double m1, double x) {
  double h = x1 - x0, t = (x - x0) / h;
  double t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * m0 + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * h * m1;
}
}  // namespace

TEST(Spline, TwoPointHermite) {
  Spline s({0, 1}, {0, 1}, Spline::cspline_hermite, false, Spline::first_deriv, 0, Spline::first_deriv, 0);
  EXPECT_NEAR(s(0.5), 0.5, 1e-15);
  EXPECT_NEAR(s.deriv(1, 0.5), 1.5, 1e-15);
  EXPECT_NEAR(s.deriv(1, 0.0), 0.0, 1e-15);
  EXPECT_NEAR(s.deriv(1, 1.0), 0.0, 1e-15);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int k = 0; k < 50; ++k) {
    double x0 = u(rng), x1 = x0 + 0.1 + std::abs(u(rng)), y0 = u(rng), y1 = u(rng), m0 = u(rng), m1 = u(rng);
    Spline t({x0, x1}, {y0, y1}, Spline::cspline_hermite, false, Spline::first_deriv, m0, Spline::first_deriv, m1);
    for (double a : {0.0, 0.2, 0.5, 0.9, 1.0}) {
      double x = x0 + a * (x1 - x0);
      EXPECT_NEAR(t(x), hermite(x0, x1, y0, y1, m0, m1, x), 1e-12);
    }
  }
}

TEST(Spline, ReproducesQuadraticWithExactEndSlopes) {
  for (bool mono : {false, true}) {
    // Uniform and uneven spacing.
    for (auto X : {std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 0.4, 1.7, 3}}) {
      std::vector<double> Y;
      for (double x : X) Y.push_back(x * x);
      Spline s(X, Y, Spline::cspline_hermite, mono, Spline::first_deriv, 0.0, Spline::first_deriv, 6.0);
      for (double x = 0; x <= 3.0; x += 0.05) {
        EXPECT_NEAR(s(x), x * x, 1e-12) << x;
        EXPECT_NEAR(s.deriv(1, x), 2 * x, 1e-12) << x;
        EXPECT_NEAR(s.deriv(2, x), 2.0, 1e-9) << x;
      }
    }
  }
}

TEST(Spline, MonotonicOptionPreventsOvershoot) {
  std::vector<double> X{0, 1, 2, 3, 4, 5}, Y{0, 0.1, 0.2, 3, 3.1, 3.2};
  Spline plain(X, Y, Spline::cspline_hermite, false, Spline::first_deriv, 5.0, Spline::first_deriv, 0.0);
  Spline mono(X, Y, Spline::cspline_hermite, true, Spline::first_deriv, 5.0, Spline::first_deriv, 0.0);
  bool plain_overshoots = false;
  double prev = mono(0);
  for (double x = 0; x <= 5; x += 0.01) {
    if (plain(x) < 0 || plain(x) > 3.2 + 1e-12 || plain.deriv(1, x) < -1e-12) plain_overshoots = true;
    EXPECT_GE(mono(x), prev - 1e-12) << x;
    EXPECT_GE(mono.deriv(1, x), -1e-12) << x;
    prev = mono(x);
  }
  EXPECT_TRUE(plain_overshoots);
  // The monotone spline still passes through every point.
  for (std::size_t i = 0; i < X.size(); ++i) EXPECT_NEAR(mono(X[i]), Y[i], 1e-12);
  // A flat interval makes both its slopes zero, including a given end slope.
  Spline flat({0, 1, 2}, {1, 1, 2}, Spline::cspline_hermite, true, Spline::first_deriv, 3.0, Spline::first_deriv, 1.0);
  EXPECT_EQ(flat.slopes()[0], 0.0);
  EXPECT_EQ(flat.slopes()[1], 0.0);
  for (double x = 0; x <= 1; x += 0.1) EXPECT_NEAR(flat(x), 1.0, 1e-12);
}

TEST(Spline, LinearTypeIgnoresEndSlopes) {
  Spline s({0, 1, 3}, {1, 3, 2}, Spline::linear, false, Spline::first_deriv, 100, Spline::first_deriv, -100);
  EXPECT_NEAR(s(0.25), 1.5, 1e-15);
  EXPECT_NEAR(s(2.0), 2.5, 1e-15);
  EXPECT_NEAR(s.deriv(1, 0.5), 2.0, 1e-15);
  EXPECT_NEAR(s.deriv(1, 2.5), -0.5, 1e-15);
  EXPECT_EQ(s.deriv(2, 0.5), 0.0);
  // Straight continuation outside the points.
  EXPECT_NEAR(s(-1), -1.0, 1e-15);
  EXPECT_NEAR(s(5), 1.0, 1e-15);
}

TEST(Spline, RefusedInput) {
  using V = std::vector<double>;
  struct Case {
    V x, y;
    int type;
  };
  std::vector<Case> bad = {{{0}, {1}, 31},          {{0, 1}, {1}, 31},          {{0, 0}, {1, 2}, 31},
                           {{1, 0}, {1, 2}, 31},    {{0, NAN}, {1, 2}, 31},     {{0, 1}, {1, INFINITY}, 10},
                           {{0, 1}, {1, 2}, 30},    {{0, 1, 1}, {0, 1, 2}, 10}};
  for (const auto& c : bad)
    EXPECT_THROW(Spline(c.x, c.y, static_cast<Spline::spline_type>(c.type)), std::invalid_argument);
  EXPECT_THROW(Spline({0, 1}, {0, 1}, Spline::cspline_hermite, false, Spline::second_deriv, 0), std::invalid_argument);
  EXPECT_THROW(Spline().deriv(0, 1.0), std::logic_error);
}
