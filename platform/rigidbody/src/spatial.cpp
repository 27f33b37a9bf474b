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
  if (th < 1e-6) {
    a = 0.5 - th * th / 24.0;
    b = 1.0 / 6.0 - th * th / 120.0;
  } else {
    a = (1 - std::cos(th)) / (th * th);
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
  if (th < 1e-6) {
    c = 1.0 / 12.0 + th * th / 720.0;
  } else {
    c = (1 - th * std::sin(th) / (2 * (1 - std::cos(th)))) / (th * th);
  }
  Eigen::Matrix3d Vinv = Eigen::Matrix3d::Identity() - 0.5 * W + c * W * W;
  return Motion(Vinv * M.translation(), w);
}

}  // namespace rbd
