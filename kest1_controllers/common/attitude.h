#pragma once
// Attitude functions of the point-foot controllers. Z-Y-X Euler vectors hold
// (yaw, pitch, roll) in radians; R = Rz(yaw) * Ry(pitch) * Rx(roll).
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace pointfoot {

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

// The IMU sample's quat field is ordered (w, x, y, z).
template <class Quat>
Eigen::Quaterniond imuQuaternion(const Quat& quat) {
  return Eigen::Quaterniond(quat[0], quat[1], quat[2], quat[3]);
}

// (yaw, pitch, roll) of an IMU quaternion (w, x, y, z).
template <class Quat>
Eigen::Vector3d imuZyx(const Quat& quat) {
  return quatToZyx(imuQuaternion(quat));
}

// Fallen: |pitch| or |roll| above 45 degrees (a NaN angle is not fallen).
inline bool fallenOver(const Eigen::Vector3d& zyx) {
  return std::abs(zyx(1)) > 0.7854 || std::abs(zyx(2)) > 0.7854;
}

// Level enough to leave the in-air state.
inline bool levelForContact(const Eigen::Vector3d& zyx) {
  return std::abs(zyx(1)) < 0.5 && std::abs(zyx(2)) < 0.5;
}

// Feet off the ground by attitude, IMU and knee torques. tilt = (roll limit,
// pitch limit); with withAccZ false the vertical-acceleration condition is
// left out and acc[2] is not read.
inline bool inAirCondition(const Eigen::Vector3d& zyx, const std::array<float, 3>& acc, float accXyThreshold,
                           float accZThreshold, const std::array<float, 2>& tilt,
                           const std::array<float, 2>& kneeTorque, float kneeTorqueThreshold, bool withAccZ) {
  if (!(std::abs(zyx(1)) < static_cast<double>(tilt[1]))) return false;
  if (!(std::abs(zyx(2)) < static_cast<double>(tilt[0]))) return false;
  if (!(std::abs(acc[0]) < accXyThreshold)) return false;
  if (!(std::abs(acc[1]) < accXyThreshold)) return false;
  if (withAccZ && !(acc[2] > accZThreshold)) return false;
  return kneeTorqueThreshold > std::max(kneeTorque[0], kneeTorque[1]);
}

enum ContactDetectionMode : uint8_t { DONT_DETECT = 0, PRE_DETECT = 1, DETECT = 2, IN_AIR = 3 };

std::string ContactDetectionModeToString(ContactDetectionMode mode);

}  // namespace pointfoot
