// Trajectories: segments from boundary points, evaluation, end rules, errors.
#include <gtest/gtest.h>

#include "Trajectory/Trajectory.h"

namespace {
using PT = SamplePoint::POINTTYPE;

std::vector<SamplePoint> points(const std::vector<double>& t, const std::vector<double>& y, const std::vector<PT>& types,
                                const std::vector<double>& dy = {}) {
  std::vector<SamplePoint> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    SamplePoint p(1, types[i]);
    p.t() = t[i];
    p.data()[0] = y[i];
    if (!dy.empty()) p.derivative()[0] = dy[i];
    out.push_back(p);
  }
  return out;
}
const PT B = SamplePoint::BOUNDARY, I = SamplePoint::INTERIOR;
}  // namespace

TEST(Trajectory, OneSegmentThroughInteriorPoints) {
  TrajectoryInterpolation tr(1, tk::Spline::cspline_hermite);
  auto pts = points({0, 1, 2, 3}, {0, 1, 4, 9}, {B, I, I, B}, {0, 0, 0, 6});
  ASSERT_TRUE(tr.setSamplePoints(pts));
  EXPECT_EQ(tr.segmentCount(), 1u);
  EXPECT_EQ(tr.knots(), (std::vector<double>{0, 3}));
  // t^2 with end slopes 0 and 6: reproduced with its derivative 2t.
  for (double t = 0; t <= 3.0; t += 0.125) {
    SamplePoint s = tr(t);
    EXPECT_EQ(s.pointType(), I);
    EXPECT_DOUBLE_EQ(s.t(), t);
    EXPECT_NEAR(s.data()[0], t * t, 1e-12) << t;
    EXPECT_NEAR(s.derivative()[0], 2 * t, 1e-12) << t;
    EXPECT_NEAR(tr(t, 0), t * t, 1e-12);
  }
}

TEST(Trajectory, TwoPointHermite) {
  TrajectoryInterpolation tr(1, tk::Spline::cspline_hermite);
  auto pts = points({0, 1}, {0, 1}, {B, B}, {0, 0});
  tr.setSamplePoints(pts);
  SamplePoint s = tr(0.5);
  EXPECT_NEAR(s.data()[0], 0.5, 1e-15);
  EXPECT_NEAR(s.derivative()[0], 1.5, 1e-15);
}

TEST(Trajectory, BoundaryPointsMakeSegmentsAndInnerKnotsStartTheNext) {
  TrajectoryInterpolation tr(1, tk::Spline::cspline_hermite);
  // Slope 2 at t = 1: kept by the rising first segment, set to 0 by the
  // monotonic rule in the falling second one.
  auto pts = points({0, 1, 2}, {0, 1, 0}, {B, B, B}, {0, 2, 0});
  tr.setSamplePoints(pts);
  EXPECT_EQ(tr.segmentCount(), 2u);
  EXPECT_EQ(tr.knots(), (std::vector<double>{0, 1, 2}));
  EXPECT_NEAR(tr(1.0).derivative()[0], 0.0, 1e-12);
  EXPECT_NEAR(tr(1.0 - 1e-9).derivative()[0], 2.0, 1e-6);
  EXPECT_NEAR(tr(1.0).data()[0], 1.0, 1e-12);
}

TEST(Trajectory, LinearTypeIgnoresDerivatives) {
  TrajectoryInterpolation tr(2, tk::Spline::linear);
  std::vector<SamplePoint> pts;
  for (int k = 0; k < 3; ++k) {
    SamplePoint p(2, k == 1 ? I : B);
    p.t() = k;
    p.data() << k * k, -k;
    p.derivative() << 100, 100;
    pts.push_back(p);
  }
  tr.setSamplePoints(pts);
  EXPECT_NEAR(tr(0.5, 0), 0.5, 1e-15);
  EXPECT_NEAR(tr(1.5, 0), 2.5, 1e-15);
  EXPECT_NEAR(tr(1.5, 1), -1.5, 1e-15);
  EXPECT_NEAR(tr(1.5).derivative()[0], 3.0, 1e-15);
  // Before the first knot and at or after the last: first / last segment,
  // continued as straight lines.
  EXPECT_NEAR(tr(-1.0, 0), -1.0, 1e-15);
  EXPECT_NEAR(tr(2.0, 0), 4.0, 1e-15);
  EXPECT_NEAR(tr(3.0, 0), 7.0, 1e-15);
}

TEST(Trajectory, StoredCopyGetsBoundaryEndsArgumentKeepsItsTypes) {
  TrajectoryInterpolation tr(1, tk::Spline::cspline_hermite);
  auto pts = points({0, 1, 2, 3}, {0, 1, 2, 3}, {I, B, B, I});
  tr.setSamplePoints(pts);
  EXPECT_EQ(pts.front().pointType(), I);
  EXPECT_EQ(pts.back().pointType(), I);
  EXPECT_EQ(tr.samplePoints().front().pointType(), B);
  EXPECT_EQ(tr.samplePoints().back().pointType(), B);
  // Only the argument's boundary points cut: knots 1 and 2, one segment that
  // also holds the point before the first boundary.
  EXPECT_EQ(tr.knots(), (std::vector<double>{1, 2}));
  EXPECT_EQ(tr.segmentCount(), 1u);
  EXPECT_NEAR(tr(0.0, 0), 0.0, 1e-12);
}

TEST(Trajectory, Errors) {
  TrajectoryInterpolation tr(2, tk::Spline::cspline_hermite);
  auto wrong = points({0, 1}, {0, 1}, {B, B});  // one dimension for a two-dimensional trajectory
  try {
    tr.setSamplePoints(wrong);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the Dofs of sample point does not coincide with predefined Dofs");
  }
  TrajectoryInterpolation cs(1, tk::Spline::cspline);
  auto one = points({0}, {0}, {B});
  EXPECT_TRUE(cs.setSamplePoints(one));  // a single boundary point: nothing raised
  auto two = points({0, 1}, {0, 1}, {B, B});
  try {
    cs.setSamplePoints(two);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[TrajectoryInterpolation::setSamplePoints] line type is not supported");
  }
  // No segment: nothing to evaluate.
  TrajectoryInterpolation empty(1, tk::Spline::cspline_hermite);
  EXPECT_THROW(empty(0.5), std::runtime_error);
  auto single = points({0}, {1}, {B});
  empty.setSamplePoints(single);
  EXPECT_THROW(empty(0.0, 0), std::runtime_error);
  // Times that do not increase within a segment.
  TrajectoryInterpolation tr1(1, tk::Spline::cspline_hermite);
  for (auto bad : {points({0, 1, 1, 2}, {0, 1, 2, 3}, {B, I, I, B}), points({0, 2, 1}, {0, 1, 2}, {B, I, B}),
                   points({1, 1}, {0, 1}, {B, B})}) {
    EXPECT_THROW(tr1.setSamplePoints(bad), std::runtime_error);
  }
}

TEST(Trajectory, PrintFormat) {
  SamplePoint p(3, B);
  p.t() = 1.5;
  p.data() << 1, 2, 3;
  testing::internal::CaptureStdout();
  p.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "t = 1.5, data = [1 2 3]\n");
}
