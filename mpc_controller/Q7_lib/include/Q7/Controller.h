#pragma once
// Joint controller of the locomotion library stand-in. Every joint gets the
// stand posture (each foot body_height below the base, under the base origin
// lengthwise and where the leg hangs sideways; solved once on the model),
// zero velocity, the stance gains Kp_stance / Kd_stance (one value per leg
// joint, the same for both legs), the feedforward torque tau = -J_foot^T f of
// its leg's desired foot force and mode 1. A gain list that is too short or
// holds a negative or non-finite value gives gain 0; torques are clamped to
// the model's effort limits; when a result is not finite the last finite
// command is kept.
#include <memory>

#include <Eigen/Dense>
#include <controller_msgs/JointCmd.h>

#include "Q7/DataTypes.h"
#include "RobotModelData.h"

class UserParameterHandler;

namespace q7 {
class LegKinematics;
}

class Controller {
 public:
  Controller(EstimatedState const* estimated, RobotModelData const* model, TasksData const* tasks,
             GaitData const* gait, quor::controller_msgs::JointCmd* cmd, UserParameterHandler const* param);
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // `t_ms`: milliseconds since the loop's reference instant.
  virtual void run(double t_ms);

  // Joint positions of the stand posture, left leg then right leg.
  const Eigen::Matrix<double, 6, 1>& standPosture() const { return stand_; }

 private:
  EstimatedState const* estimated_;
  RobotModelData const* model_;
  TasksData const* tasks_;
  GaitData const* gait_;
  quor::controller_msgs::JointCmd* cmd_;
  UserParameterHandler const* param_;
  std::unique_ptr<q7::LegKinematics> legs_;
  Eigen::Matrix<double, 6, 1> stand_ = Eigen::Matrix<double, 6, 1>::Zero();
  double kp_[3] = {0, 0, 0}, kd_[3] = {0, 0, 0};
  Eigen::Matrix<double, 6, 1> lastTau_ = Eigen::Matrix<double, 6, 1>::Zero();
  double lastWarn_ = -1e9;
};
