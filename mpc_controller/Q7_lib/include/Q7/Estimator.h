#pragma once
// State estimator of the locomotion library stand-in. Deterministic and
// simple: attitude from the IMU quaternion, base x and y from the odometry
// fields, base height over the feet and both foot positions by forward
// kinematics of the measured joints at the foot frames. It also fills the
// model record's foot Jacobians (J_fl, J_fr: 3 x nv, linear part in world
// axes) for the controller.
#include <memory>

#include "Q7/DataTypes.h"
#include "RobotModelData.h"

class UserParameterHandler;

namespace q7 {
class LegKinematics;
}

class Estimator {
 public:
  Estimator(MeasuredState const* measured, RobotModelData* model, EstimatedState* estimated,
            UserParameterHandler const* param);
  ~Estimator();
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  void estimate();

 private:
  MeasuredState const* measured_;
  RobotModelData* model_;
  EstimatedState* estimated_;
  UserParameterHandler const* param_;
  std::unique_ptr<q7::LegKinematics> legs_;
};
