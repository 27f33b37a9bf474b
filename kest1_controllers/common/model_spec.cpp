#include "kest1_controllers/common/model_spec.h"

namespace pointfoot {

const ModelSpec kKest1a{"kest1a", CfgForm::Full, SitSchedule::OperatorShifted, true, true};
const ModelSpec kSorla{"sorla", CfgForm::Reduced, SitSchedule::Short, false, false};
const ModelSpec kSorlb{"sorlb", CfgForm::Reduced, SitSchedule::Short, false, false};
const ModelSpec kSorlc{"sorlc", CfgForm::FullNoAccZ, SitSchedule::Fixed, true, false};
const ModelSpec kSorlc2{"sorlc2", CfgForm::FullNoAccZ, SitSchedule::Fixed, true, false};

}  // namespace pointfoot
