#pragma once
// Attitude conversions shared by the policy controllers and the state
// estimator. Z-Y-X Euler vectors hold (yaw, pitch, roll) in radians;
// R = Rz(yaw) * Ry(pitch) * Rx(roll). Header only, needs Eigen alone.
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

namespace robotkit {

template <typename T>
Eigen::Matrix<T, 3, 1> quatToZyx(const Eigen::Quaternion<T>& q) {
  const T w = q.w(), x = q.x(), y = q.y(), z = q.z();
  Eigen::Matrix<T, 3, 1> zyx;
  zyx(0) = std::atan2(T(2) * (w * z + x * y), w * w + x * x - y * y - z * z);
  // Limited on both sides: a slightly non-unit quaternion must not make
  // asin return NaN. The upper limit keeps the pitch just short of +90 deg.
  T s = T(2) * (w * y - x * z);
  s = std::max(std::min(s, T(0.99999)), T(-1));
  zyx(1) = std::asin(s);
  zyx(2) = std::atan2(T(2) * (w * x + y * z), w * w - x * x - y * y + z * z);
  return zyx;
}

template <typename T>
Eigen::Matrix<T, 3, 3> getRotationMatrixFromZyxEulerAngles(const Eigen::Matrix<T, 3, 1>& eulerAngles) {
  const T z = eulerAngles(0), y = eulerAngles(1), x = eulerAngles(2);
  const T cz = std::cos(z), sz = std::sin(z);
  const T cy = std::cos(y), sy = std::sin(y);
  const T cx = std::cos(x), sx = std::sin(x);
  Eigen::Matrix<T, 3, 3> r;
  r << cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx,  //
      sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx,   //
      -sy, cy * sx, cy * cx;
  return r;
}

// The one conversion from a message quaternion, ordered (w, x, y, z) as the
// IMU sample's quat field is, to Eigen's quaternion, whose coefficient
// vector is ordered (x, y, z, w).
template <class Quat>
Eigen::Quaterniond imuQuaternion(const Quat& quat) {
  return Eigen::Quaterniond(quat[0], quat[1], quat[2], quat[3]);
}

// (yaw, pitch, roll) of an IMU quaternion (w, x, y, z).
template <class Quat>
Eigen::Vector3d imuZyx(const Quat& quat) {
  return quatToZyx(imuQuaternion(quat));
}

}  // namespace robotkit
