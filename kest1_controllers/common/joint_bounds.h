#pragma once
// What each joint of a policy can physically do, for telling an impossible
// reading (a sensor or link fault) from a real one. A reading outside these
// bounds is treated like a non-finite one: the tick writes no command.
#include <string>
#include <vector>

#include <controller_msgs/JointState.h>

#include "quor/robot_common/plausible_limits.h"

namespace pointfoot {

// The margins live with the other plausibility limits.
constexpr double kPositionMargin = quor::robot_common::kJointPositionMargin;
constexpr double kVelocityFactor = quor::robot_common::kJointVelocityFactor;

struct JointBound {
  std::string name;
  double lower = 0.0, upper = 0.0;  // rad; lower > upper: no position bound (a wheel)
  double velocity = 0.0;            // rad/s, the joint's speed limit
  bool continuous() const { return lower > upper; }
};

struct ImplausibleReading {
  int joint = -1;  // -1: every reading is plausible
  const char* what = "";
  double value = 0.0;
};

class JointBounds {
 public:
  // Bounds of the policy's joints (in the policy's order), from the robot's
  // URDF (`urdf`, by joint name, "<name>_Joint" too) where it names them,
  // else from the built-in table of the kest1 legs by joint kind (abad, hip,
  // knee, ankle, wheel). Joints of no known kind get a loose bound.
  static JointBounds forJoints(const std::vector<std::string>& names, const std::string& urdf);
  // The URDF of this robot: "<etc>/controller/urdf/<model>.urdf" from the
  // serial number, empty when there is none.
  static std::string robotUrdf();

  // The first reading of the first `na` joints outside its joint's bounds
  // with the margins. Joints beyond the table are not checked.
  ImplausibleReading check(const quor::controller_msgs::JointState& state) const;

  const std::vector<JointBound>& joints() const { return joints_; }
  bool empty() const { return joints_.empty(); }

 private:
  std::vector<JointBound> joints_;
};

}  // namespace pointfoot
