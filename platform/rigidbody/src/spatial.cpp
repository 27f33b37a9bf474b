#include <cmath>

#include "rigidbody/spatial.h"

namespace rbd {

Eigen::Matrix3d exp3(const Eigen::Vector3d& w) {
  double th = w.norm();
  if (th < 1e-12) return Eigen::Matrix3d::Identity() + skew(w);
  return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
}

Eigen::Vector3d log3(const Eigen::Matrix3d& R) {
  Eigen::AngleAxisd aa(R);
  double th = aa.angle();
  if (th > M_PI) th -= 2 * M_PI;  // keep the angle in [-pi, pi]
  return th * aa.axis();
}

namespace {
// Coefficients of V(w) = I + a [w] + b [w]^2 and of its inverse.
void vCoefficients(double th, double& a, double& b) {
  // Series below 1e-2: the closed forms cancel badly for small angles.
  if (th < 1e-2) {
    double t2 = th * th;
    a = 0.5 - t2 / 24.0 + t2 * t2 / 720.0;
    b = 1.0 / 6.0 - t2 / 120.0 + t2 * t2 / 5040.0;
  } else {
    double s = std::sin(0.5 * th);
    a = 2 * s * s / (th * th);
    b = (th - std::sin(th)) / (th * th * th);
  }
}
}  // namespace

SE3 exp6(const Motion& m) {
  const Eigen::Vector3d& w = m.angular;
  double a, b;
  vCoefficients(w.norm(), a, b);
  Eigen::Matrix3d W = skew(w);
  Eigen::Matrix3d V = Eigen::Matrix3d::Identity() + a * W + b * W * W;
  return SE3(exp3(w), V * m.linear);
}

Motion log6(const SE3& M) {
  Eigen::Vector3d w = log3(M.rotation());
  double th = w.norm();
  Eigen::Matrix3d W = skew(w);
  double c;
  if (th < 1e-2) {
    double t2 = th * th;
    c = 1.0 / 12.0 + t2 / 720.0 + t2 * t2 / 30240.0;
  } else {
    double s = std::sin(0.5 * th);
    c = (1 - th * std::sin(th) / (4 * s * s)) / (th * th);
  }
  Eigen::Matrix3d Vinv = Eigen::Matrix3d::Identity() - 0.5 * W + c * W * W;
  return Motion(Vinv * M.translation(), w);
}

}  // namespace rbd
