#include "Q7/Planner.h"

#include <cmath>
#include <memory>

#include "UserParameterHandler/UserParameterHandler.h"

namespace {
constexpr double kGravity = 9.81;
}

Planner::Planner(EstimatedState const* estimated, RobotModelData const* model, UserCmd const* userCmd,
                 GaitData const* gait, TasksData* tasks, UserParameterHandler const* param, MPCData* mpcData)
    : estimated_(estimated),
      model_(model),
      userCmd_(userCmd),
      gait_(gait),
      tasks_(tasks),
      param_(param),
      mpcData_(mpcData) {
  mpc_.horizons = param_->horizons;
  mpc_.dtMPC = param_->dtMPC;
  mpc_.mass = param_->mass;
  mpc_.bodyHeight = param_->body_height;
  const double ratio = param_->dtMPC / param_->dt;
  every_ = std::isfinite(ratio) && ratio >= 1.5 ? static_cast<std::uint64_t>(std::llround(ratio)) : 1;
  for (int leg = 0; leg < 2; ++leg) tasks_->footForceDes[leg] = Eigen::Vector3d(0, 0, 0.5 * mpc_.mass * kGravity);
}

void Planner::plan() {
  for (int leg = 0; leg < 2; ++leg) {
    tasks_->footPosDes[leg] = estimated_->footPos[leg];
    tasks_->footVelDes[leg].setZero();
    tasks_->footAccDes[leg].setZero();
  }
  if (cycle_ % every_ == 0) sendInput_();
  ++cycle_;
  takeOutput_();
}

void Planner::sendInput_() {
  const int H = mpc_.horizons > 0 ? mpc_.horizons : 0;
  auto in = std::make_shared<quor::controller_msgs::MPCInput>();
  in->updated = true;
  in->first_run = iter_ == 0;
  in->iter = iter_++;
  const EstimatedState& e = *estimated_;
  in->x0.resize(13);
  for (int i = 0; i < 3; ++i) {
    in->x0[i] = e.baseRpy[i];
    in->x0[3 + i] = e.basePos[i];
    in->x0[6 + i] = e.baseOmegaWorld[i];
    in->x0[9 + i] = e.baseVelWorld[i];
  }
  in->x0[12] = -kGravity;
  in->xd.assign(13 * static_cast<size_t>(H), 0.0);
  for (int k = 0; k < H; ++k) {
    double* b = &in->xd[13 * static_cast<size_t>(k)];
    b[2] = e.baseRpy[2];
    b[3] = e.basePos[0];
    b[4] = e.basePos[1];
    b[5] = mpc_.bodyHeight;
    b[12] = -kGravity;
  }
  in->contact_table.resize(2);
  in->cp_current.resize(2);
  for (int leg = 0; leg < 2; ++leg) {
    in->contact_table[leg].data.assign(static_cast<size_t>(H), 1);
    in->cp_current[leg].data = {e.footPos[leg][0], e.footPos[leg][1], e.footPos[leg][2]};
  }
  in->payload_mass = 0;
  in->header.stamp = quor::Time::now();
  mpcData_->mpc_input.writeNonRT(std::shared_ptr<const quor::controller_msgs::MPCInput>(std::move(in)));
}

void Planner::takeOutput_() {
  const auto out = mpcData_->mpc_output.readFromRT();
  if (!out || !out->updated || out->desired_contact_force.size() != 6) return;
  for (double f : out->desired_contact_force)
    if (!std::isfinite(f)) return;  // keep the last valid forces
  for (int leg = 0; leg < 2; ++leg)
    for (int i = 0; i < 3; ++i) tasks_->footForceDes[leg][i] = out->desired_contact_force[3 * leg + i];
}
