#include "Q7/GaitScheduler.h"

#include "UserParameterHandler/UserParameterHandler.h"

GaitScheduler::GaitScheduler(EstimatedState const* estimated, UserCmd const* userCmd, GaitData* gait,
                             UserParameterHandler const* param)
    : estimated_(estimated), userCmd_(userCmd), gait_(gait), param_(param) {
  standing_.period = param_->horizons * param_->dtMPC;
}

void GaitScheduler::step() {
  for (int leg = 0; leg < 2; ++leg) {
    gait_->phaseDuration[leg] = standing_.period;
    gait_->phaseTimeLeft[leg] = 0;
    gait_->timeInPhase[leg] = standing_.period;
    gait_->phaseVariable[leg] = 1;
  }
}
