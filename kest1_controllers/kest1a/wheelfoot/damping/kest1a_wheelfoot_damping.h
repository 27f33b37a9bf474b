#pragma once
// Wheel-foot damping controller: the point-foot damping cycle on the wheel-foot base.
#include "kest1_controllers/common/foot_controllers.h"
#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"

namespace kest1a {

class WheelfootDamping : public pointfoot::FootDamping<WheelfootBase> {};

}  // namespace kest1a
