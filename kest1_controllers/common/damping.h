#pragma once
// Damping controller: every joint limp, zero stiffness and a fixed damping.
#include "kest1_controllers/common/pointfoot_base.h"

namespace pointfoot {

class DampingController : public PointfootBase {
 public:
  explicit DampingController(const ModelSpec& spec) : PointfootBase(spec) {}

  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;

 private:
  int64_t tick_ = 0;
};

}  // namespace pointfoot
