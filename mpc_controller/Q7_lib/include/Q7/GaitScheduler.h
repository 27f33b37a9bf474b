#pragma once
// Gait scheduler of the locomotion library stand-in: both legs stay in
// stance (phaseTimeLeft 0, phaseDuration = horizons x dtMPC).
#include "Q7/DataTypes.h"

class UserParameterHandler;

// One gait pattern: phase offsets and stance share per leg.
struct Gait {
  double offset[2] = {0, 0};
  double stanceFraction[2] = {1, 1};
  double period = 0;
};

class GaitScheduler {
 public:
  GaitScheduler(EstimatedState const* estimated, UserCmd const* userCmd, GaitData* gait,
                UserParameterHandler const* param);
  void step();

 private:
  EstimatedState const* estimated_;
  UserCmd const* userCmd_;
  GaitData* gait_;
  UserParameterHandler const* param_;
  Gait standing_, walking_, hopping_;  // only standing_ is used by the stand-in
};
