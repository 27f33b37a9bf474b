#pragma once
// Planner of the locomotion library stand-in. Every dtMPC (the first cycle
// included) it hands the MPC a new input: x0 from the estimate, a reference
// holding the standing pose (level, current x, y and yaw, z = body_height,
// zero velocities) over the horizon, a contact table of ones and both foot
// points. The desired foot forces are those of the newest valid MPC output
// (m g / 2 upwards on each foot before the first one). Foot targets are the
// current foot positions at rest.
#include <cstdint>

#include "Q7/DataTypes.h"
#include "RobotModelData.h"
#include "SRGB_MPC/MPCData.h"

class UserParameterHandler;

// Holds the MPC's reference model; the stand-in plans on the estimate only.
struct CoMPlannerMPC {
  int horizons = 0;
  double dtMPC = 0;
  double mass = 0;
  double bodyHeight = 0;
};

class Planner {
 public:
  Planner(EstimatedState const* estimated, RobotModelData const* model, UserCmd const* userCmd,
          GaitData const* gait, TasksData* tasks, UserParameterHandler const* param, MPCData* mpcData);
  void plan();

  // Cycles between two MPC inputs: dtMPC / dt rounded, at least 1.
  std::uint64_t mpcEvery() const { return every_; }

 private:
  void sendInput_();
  void takeOutput_();

  EstimatedState const* estimated_;
  RobotModelData const* model_;
  UserCmd const* userCmd_;
  GaitData const* gait_;
  TasksData* tasks_;
  UserParameterHandler const* param_;
  MPCData* mpcData_;
  CoMPlannerMPC mpc_;
  std::uint64_t every_ = 1;
  std::uint64_t cycle_ = 0;
  std::int32_t iter_ = 0;
};
