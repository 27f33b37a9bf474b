#pragma once
// Records shared between the model-based controller program and the
// locomotion library. Legs are always ordered left, right.
#include <cstdint>

#include <Eigen/Dense>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointState.h>

struct MeasuredState {
  Eigen::Vector3d basePos = Eigen::Vector3d::Zero();     // odometry pose position
  Eigen::Vector4d baseQuat = Eigen::Vector4d(1, 0, 0, 0); // IMU quat order: w, x, y, z
  Eigen::Matrix<double, 6, 1> jointPos = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Vector3d baseLinVel = Eigen::Vector3d::Zero();  // odometry twist, linear
  Eigen::Vector3d baseAngVel = Eigen::Vector3d::Zero();  // odometry twist, angular
  Eigen::Matrix<double, 6, 1> jointVel = Eigen::Matrix<double, 6, 1>::Zero();
  quor::controller_msgs::JointState jointState;
  quor::controller_msgs::IMUData imuData;
};

struct EstimatedState {
  Eigen::Vector3d basePos = Eigen::Vector3d::Zero();
  Eigen::Vector3d baseRpy = Eigen::Vector3d::Zero();  // roll, pitch, yaw (Z-Y-X)
  Eigen::Vector3d baseVelWorld = Eigen::Vector3d::Zero();
  Eigen::Vector3d baseOmegaWorld = Eigen::Vector3d::Zero();
  Eigen::Vector4d baseQuat = Eigen::Vector4d(1, 0, 0, 0);  // w, x, y, z
  Eigen::Vector3d footPos[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  std::int32_t footContact[2] = {0, 0};
  double contactPhase[2] = {0, 0};
};

// Four per-leg pairs.
struct GaitData {
  double phaseVariable[2] = {0, 0};  // progress in the current phase, 0..1
  double phaseDuration[2] = {0, 0};  // length of the current phase, s
  double timeInPhase[2] = {0, 0};    // time spent in the current phase, s
  double phaseTimeLeft[2] = {0, 0};  // time left in the current phase, s
};

struct TasksData {
  Eigen::Vector3d footPosDes[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Vector3d footVelDes[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Vector3d footAccDes[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Vector3d footForceDes[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};  // ground on foot, world
};

struct UserCmd {
  std::int32_t mode = 2;
  double vxCmd = 0;    // forward velocity, m/s
  double vyCmd = 0;    // lateral velocity, m/s
  double vyawCmd = 0;  // yaw rate, rad/s
};
