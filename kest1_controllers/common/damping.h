#pragma once
// Damping controller: every joint limp, zero stiffness and a fixed damping.
#include "kest1_controllers/common/pointfoot_base.h"
#include "robotkit/damping.h"

namespace pointfoot {

// The damping record on the first na joints: every joint limp (kp 0) with
// the back-ends' damping gain, targets and torque 0, mode 0. The caller has
// checked that the command holds na joints.
inline void writeDamping(JointCmd& cmd, size_t na) {
  for (size_t i = 0; i < na; ++i) {
    cmd.q[i] = 0.0f;
    cmd.v[i] = 0.0f;
    cmd.kp[i] = 0.0f;
    cmd.kd[i] = robotkit::kDampingKd;
    cmd.tau[i] = 0.0f;
    cmd.mode[i] = 0;
  }
}

// One damping run: every joint of the newest joint state limp with damping
// 6.0; ("controller", "damping", 0) at the start and 1 on the second cycle.
// Shared by the damping controllers of every foot type.
class DampingCycle {
 public:
  void starting(const std::string& name);
  void update(quor::robot_common::RobotHW& hw, const std::string& name);

 private:
  int64_t tick_ = 0;
};

class DampingController : public PointfootBase {
 public:
  explicit DampingController(const ModelTraits& traits) : PointfootBase(traits) {}

  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

 private:
  DampingCycle cycle_;
};

}  // namespace pointfoot
