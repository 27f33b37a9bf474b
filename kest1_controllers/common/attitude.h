#pragma once
// Attitude checks of the point-foot controllers; the Euler conversions live
// in robotkit/attitude.h, shared with the state estimator.
#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "robotkit/attitude.h"

namespace pointfoot {

using robotkit::getRotationMatrixFromZyxEulerAngles;
using robotkit::imuQuaternion;
using robotkit::imuZyx;
using robotkit::quatToZyx;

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
