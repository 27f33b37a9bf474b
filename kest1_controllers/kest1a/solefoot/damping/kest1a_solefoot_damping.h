#pragma once
// Sole-foot damping controller: the point-foot damping cycle on the sole-foot base.
#include "kest1_controllers/common/foot_controllers.h"
#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"

namespace kest1a {

class SolefootDamping : public pointfoot::FootDamping<SolefootBase> {};

}  // namespace kest1a
