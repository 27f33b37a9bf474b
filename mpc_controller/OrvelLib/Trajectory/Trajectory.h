#pragma once
// Trajectories: functions of time into `dims` values, interpolated piecewise
// between sample points. Boundary points (type 0) cut the time axis into
// segments and give the first derivatives at the segment ends; interior
// points (type 1) only add values. Each segment holds one tk::Spline per
// dimension.
//
// Evaluation picks the segment whose starting knot is the last knot at or
// before t; a time before the first knot uses the first segment and a time at
// or after the last knot the last one (the splines continue as straight
// lines there). Evaluating a trajectory without segments throws
// std::runtime_error, as does setting points whose times do not increase
// within a segment.
#include <Eigen/Dense>
#include <vector>

#include "tk/spline.h"

class SamplePoint {
 public:
  enum POINTTYPE { BOUNDARY = 0, INTERIOR = 1 };

  SamplePoint(std::size_t dims, POINTTYPE type)
      : data_(Eigen::VectorXd::Zero(dims)), derivative_(Eigen::VectorXd::Zero(dims)), type_(type) {}

  Eigen::VectorXd& data() { return data_; }
  const Eigen::VectorXd& data() const { return data_; }
  Eigen::VectorXd& derivative() { return derivative_; }
  const Eigen::VectorXd& derivative() const { return derivative_; }
  POINTTYPE& pointType() { return type_; }
  const POINTTYPE& pointType() const { return type_; }
  double& t() { return t_; }
  const double& t() const { return t_; }
  // "t = <t>, data = [<values as a row>]" and a line break on standard output.
  void print() const;

 private:
  Eigen::VectorXd data_;
  Eigen::VectorXd derivative_;
  POINTTYPE type_;
  double t_ = 0;
};

class Trajectory {
 public:
  explicit Trajectory(std::size_t dims) : dims_(dims) {}
  virtual ~Trajectory() = default;

  virtual SamplePoint operator()(double t) = 0;
  virtual double operator()(double t, std::size_t dim) = 0;
  virtual bool setSamplePoints(std::vector<SamplePoint>& points) = 0;

  std::size_t dims() const { return dims_; }
  const std::vector<SamplePoint>& samplePoints() const { return points_; }

 protected:
  std::vector<SamplePoint> points_;
  std::size_t dims_;
};

class TrajectoryInterpolation : public Trajectory {
 public:
  TrajectoryInterpolation(std::size_t dims, tk::Spline::spline_type type) : Trajectory(dims), type_(type) {}
  ~TrajectoryInterpolation() override = default;

  // Values at t (type 1 point) with their first derivatives.
  SamplePoint operator()(double t) override;
  double operator()(double t, std::size_t dim) override;
  // Rebuilds the segments; true on success. Throws std::runtime_error: a
  // point with another size than dims ("the Dofs of sample point does not
  // coincide with predefined Dofs"), a spline type other than 10 and 31
  // ("[TrajectoryInterpolation::setSamplePoints] line type is not
  // supported"), times that do not increase within a segment.
  bool setSamplePoints(std::vector<SamplePoint>& points) override;

  const std::vector<double>& knots() const { return knots_; }
  std::size_t segmentCount() const { return segments_.size(); }
  tk::Spline::spline_type splineType() const { return type_; }

 private:
  std::size_t segmentAt(double t) const;

  std::vector<std::vector<tk::Spline>> segments_;
  std::vector<double> knots_;
  tk::Spline::spline_type type_;
};
