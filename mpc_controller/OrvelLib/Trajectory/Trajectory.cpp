#include "Trajectory/Trajectory.h"

#include <iostream>
#include <stdexcept>

void SamplePoint::print() const {
  std::cout << "t = " << t_ << ", data = [" << data_.transpose() << "]" << std::endl;
}

bool TrajectoryInterpolation::setSamplePoints(std::vector<SamplePoint>& points) {
  points_ = points;
  if (!points_.empty()) {
    points_.front().pointType() = SamplePoint::BOUNDARY;
    points_.back().pointType() = SamplePoint::BOUNDARY;
  }
  segments_.clear();
  knots_.clear();
  std::vector<std::vector<double>> values(dims_), derivs(dims_);
  std::vector<double> times;
  bool have_boundary = false;
  for (const SamplePoint& p : points) {
    if (static_cast<std::size_t>(p.data().size()) != dims_ || static_cast<std::size_t>(p.derivative().size()) != dims_)
      throw std::runtime_error("the Dofs of sample point does not coincide with predefined Dofs");
    for (std::size_t j = 0; j < dims_; ++j) values[j].push_back(p.data()[j]);
    times.push_back(p.t());
    if (p.pointType() != SamplePoint::BOUNDARY) continue;
    for (std::size_t j = 0; j < dims_; ++j) derivs[j].push_back(p.derivative()[j]);
    if (!have_boundary) {
      have_boundary = true;
      knots_.push_back(p.t());
      continue;
    }
    if (type_ != tk::Spline::linear && type_ != tk::Spline::cspline_hermite)
      throw std::runtime_error("[TrajectoryInterpolation::setSamplePoints] line type is not supported");
    std::vector<tk::Spline> segment;
    segment.reserve(dims_);
    for (std::size_t j = 0; j < dims_; ++j) {
      const std::size_t nd = derivs[j].size();
      try {
        segment.emplace_back(times, values[j], type_, type_ == tk::Spline::cspline_hermite, tk::Spline::first_deriv,
                             derivs[j][nd - 2], tk::Spline::first_deriv, derivs[j][nd - 1]);
      } catch (const std::invalid_argument& e) {
        throw std::runtime_error(
            std::string("[TrajectoryInterpolation::setSamplePoints] sample times must increase within a segment: ") +
            e.what());
      }
      values[j].assign(1, p.data()[j]);
    }
    times.assign(1, p.t());
    segments_.push_back(std::move(segment));
    knots_.push_back(p.t());
  }
  return true;
}

std::size_t TrajectoryInterpolation::segmentAt(double t) const {
  if (segments_.empty()) throw std::runtime_error("[TrajectoryInterpolation] no segment: set at least two boundary points");
  std::size_t count = 0;
  for (double k : knots_) {
    if (k <= t)
      ++count;
    else
      break;
  }
  std::size_t idx = count == 0 ? 0 : count - 1;
  return std::min(idx, segments_.size() - 1);
}

SamplePoint TrajectoryInterpolation::operator()(double t) {
  const std::vector<tk::Spline>& seg = segments_[segmentAt(t)];
  SamplePoint out(dims_, SamplePoint::INTERIOR);
  out.t() = t;
  for (std::size_t j = 0; j < dims_; ++j) {
    out.data()[j] = seg[j](t);
    out.derivative()[j] = seg[j].deriv(1, t);
  }
  return out;
}

double TrajectoryInterpolation::operator()(double t, std::size_t dim) {
  const std::vector<tk::Spline>& seg = segments_[segmentAt(t)];
  if (dim >= dims_) throw std::out_of_range("[TrajectoryInterpolation] dimension out of range");
  return seg[dim](t);
}
