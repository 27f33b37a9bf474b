#pragma once
// Sole-foot prepare controller: ramps all eight joints (kp 200, kd 1.5) in
// 2 s into the standing pose, then watches for a fall.
#include "kest1_controllers/common/foot_controllers.h"
#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"

namespace kest1a {

inline const pointfoot::PrepareTraits kSolefootPrepareTraits{{0, 0.6, 1.2, -0.7, 0, -0.6, -1.2, -0.7}, 200.0f, 1.5f, false};

class SolefootPrepare : public pointfoot::FootPrepare<SolefootBase, kSolefootPrepareTraits> {};

}  // namespace kest1a
