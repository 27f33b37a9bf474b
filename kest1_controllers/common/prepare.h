#pragma once
// Prepare controller: a 2 s joint-space ramp from where the legs are to a
// fixed pose under stiff position control.
#include <vector>

#include "kest1_controllers/common/pointfoot_base.h"

namespace pointfoot {

class PrepareController : public PointfootBase {
 public:
  explicit PrepareController(const ModelTraits& traits);

  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;
  void stopping(const quor::Time& time) override {}

  double fraction() const { return fraction_; }

 private:
  double fraction_ = 0;
  double length_ = 0;
  bool goalReported_ = false;
  std::vector<double> startPose_;
  std::vector<double> targetPose_;
};

}  // namespace pointfoot
