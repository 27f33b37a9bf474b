#pragma once
// Damping controller: every joint limp, zero stiffness and a fixed damping.
#include "kest1_controllers/common/pointfoot_base.h"

namespace pointfoot {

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
