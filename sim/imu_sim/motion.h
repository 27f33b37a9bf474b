#pragma once
// Motion profiles of the simulated IMU: what an ideal sensor measures.
#include <string>

#include "sim/imu_sim/frame.h"

namespace imusim {

struct Motion {
  enum Kind { kLevel, kTilt, kTurn } kind = kLevel;
  double roll = 0.0;      // tilt, rad
  double pitch = 0.0;     // tilt, rad
  double yaw_rate = 0.0;  // turn, rad/s

  // false for an unknown profile name
  bool setKind(const std::string& name);
  // Fills quaternion, rate of turn, acceleration and magnetic field at time t (s).
  void fill(double t, Sample& s) const;
};

}  // namespace imusim
