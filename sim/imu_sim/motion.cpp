#include "sim/imu_sim/motion.h"

#include <cmath>

namespace imusim {
namespace {

constexpr double kG = 9.80665;
// Earth field in the navigation frame (z up), arbitrary units: north and down.
constexpr double kMagNav[3] = {0.25, 0.0, -0.4};

}  // namespace

bool Motion::setKind(const std::string& name) {
  if (name == "level") kind = kLevel;
  else if (name == "tilt") kind = kTilt;
  else if (name == "turn") kind = kTurn;
  else return false;
  return true;
}

void Motion::fill(double t, Sample& s) const {
  double r = 0.0, p = 0.0, y = 0.0, wz = 0.0;
  if (kind == kTilt) {
    r = roll;
    p = pitch;
  } else if (kind == kTurn) {
    y = std::remainder(yaw_rate * t, 2.0 * M_PI);
    wz = yaw_rate;
  }
  // Body to navigation: Rz(y) Ry(p) Rx(r).
  const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p);
  const double cy = std::cos(y), sy = std::sin(y);
  const double R[3][3] = {{cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr},
                          {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr},
                          {-sp, cp * sr, cp * cr}};
  const double g[3] = {0.0, 0.0, kG};
  for (int i = 0; i < 3; ++i) {
    // Transposed rotation: navigation vectors seen in the body.
    s.acc[i] = static_cast<float>(R[0][i] * g[0] + R[1][i] * g[1] + R[2][i] * g[2]);
    s.mag[i] = static_cast<float>(R[0][i] * kMagNav[0] + R[1][i] * kMagNav[1] + R[2][i] * kMagNav[2]);
  }
  s.gyro[0] = 0.0f;
  s.gyro[1] = 0.0f;
  s.gyro[2] = static_cast<float>(wz);
  const double hr = r / 2, hp = p / 2, hy = y / 2;
  s.quat[0] = static_cast<float>(std::cos(hr) * std::cos(hp) * std::cos(hy) + std::sin(hr) * std::sin(hp) * std::sin(hy));
  s.quat[1] = static_cast<float>(std::sin(hr) * std::cos(hp) * std::cos(hy) - std::cos(hr) * std::sin(hp) * std::sin(hy));
  s.quat[2] = static_cast<float>(std::cos(hr) * std::sin(hp) * std::cos(hy) + std::sin(hr) * std::cos(hp) * std::sin(hy));
  s.quat[3] = static_cast<float>(std::cos(hr) * std::cos(hp) * std::sin(hy) - std::sin(hr) * std::sin(hp) * std::cos(hy));
}

}  // namespace imusim
