#include "kest1_controllers/common/model_traits.h"

namespace pointfoot {

const ModelTraits kKest1a{"kest1a", CfgForm::Full, SitSchedule::OperatorShifted, true, true};
const ModelTraits kSorla{"sorla", CfgForm::Reduced, SitSchedule::Short, false, false};
const ModelTraits kSorlb{"sorlb", CfgForm::Reduced, SitSchedule::Short, false, false};
const ModelTraits kSorlc{"sorlc", CfgForm::FullNoAccZ, SitSchedule::Fixed, true, false};
const ModelTraits kSorlc2{"sorlc2", CfgForm::FullNoAccZ, SitSchedule::Fixed, true, false};

}  // namespace pointfoot
