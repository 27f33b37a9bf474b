#pragma once
// Wheel-foot prepare controller: ramps the legs (kp 50, kd 6) in 2 s into the
// prepare pose with the wheels free (kd 1), then watches for a fall.
#include "kest1_controllers/common/foot_controllers.h"
#include "kest1_controllers/kest1a/wheelfoot/common/kest1a_wheelfoot_base.h"

namespace kest1a {

inline const pointfoot::PrepareTraits kWheelfootPrepareTraits{{0, 0, 1.36, 0, 0, 0, -1.36, 0}, 50.0f, 6.0f, true};

class WheelfootPrepare : public pointfoot::FootPrepare<WheelfootBase, kWheelfootPrepareTraits> {};

}  // namespace kest1a
