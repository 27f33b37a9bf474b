#include "Q7/Estimator.h"

#include "leg_kinematics.h"

Estimator::Estimator(MeasuredState const* measured, RobotModelData* model, EstimatedState* estimated,
                     UserParameterHandler const* param)
    : measured_(measured),
      model_(model),
      estimated_(estimated),
      param_(param),
      legs_(std::make_unique<q7::LegKinematics>(*model)) {
  model_->J_fl.setZero(3, model_->model.nv);
  model_->J_fr.setZero(3, model_->model.nv);
}

Estimator::~Estimator() = default;

void Estimator::estimate() {
  const rbd::Model& model = model_->model;
  rbd::Data& data = model_->data;
  const Eigen::Vector4d quat = q7::unitQuaternion(measured_->baseQuat);
  const Eigen::Matrix3d R = q7::rotation(quat);

  // Kinematics with the base at the origin, then the base raised so that the
  // feet's mean height is zero.
  const Eigen::VectorXd q = legs_->configuration(model, Eigen::Vector3d::Zero(), quat, measured_->jointPos);
  rbd::forwardKinematics(model, data, q);
  const Eigen::Vector3d pl = rbd::updateFramePlacement(model, data, model_->flID).translation();
  const Eigen::Vector3d pr = rbd::updateFramePlacement(model, data, model_->frID).translation();
  rbd::computeJointJacobians(model, data);
  thread_local rbd::Matrix6x J;  // reused: no allocation per cycle
  rbd::getFrameJacobian(model, data, model_->flID, rbd::LOCAL_WORLD_ALIGNED, J);
  model_->J_fl = J.topRows<3>();
  rbd::getFrameJacobian(model, data, model_->frID, rbd::LOCAL_WORLD_ALIGNED, J);
  model_->J_fr = J.topRows<3>();

  const double height = -0.5 * (pl.z() + pr.z());
  estimated_->basePos = Eigen::Vector3d(measured_->basePos.x(), measured_->basePos.y(), height);
  estimated_->baseQuat = quat;
  estimated_->baseRpy = q7::rpy(R);
  estimated_->baseVelWorld = measured_->baseLinVel;
  const auto& g = measured_->imuData.gyro;
  estimated_->baseOmegaWorld = R * Eigen::Vector3d(g[0], g[1], g[2]);
  estimated_->footPos[0] = estimated_->basePos + pl;
  estimated_->footPos[1] = estimated_->basePos + pr;
}
