#pragma once
// Robot model record shared by the state estimator, the model-based
// controller program and its locomotion library: working matrices of the
// estimator, planner and controller, the rigid-body model with its data, and
// the frame and joint ids those programs look up once at start-up.
#include <cstdint>

#include <Eigen/Dense>

#include "rigidbody/rigidbody.h"

struct RobotModelData {
  RobotModelData() = default;

  // Working matrices, sized and filled by their users (empty here).
  Eigen::MatrixXd J_fl, J_fr;        // left / right foot Jacobians
  Eigen::VectorXd dJdq_fl, dJdq_fr;  // left / right foot drift accelerations
  Eigen::MatrixXd M;                 // joint-space inertia
  Eigen::VectorXd nle;               // non-linear effects
  Eigen::MatrixXd J_com;             // centre-of-mass Jacobian
  Eigen::MatrixXd Ag;                // centroidal momentum matrix
  Eigen::VectorXd dAg_v;             // centroidal momentum drift
  Eigen::MatrixXd S;                 // actuation selection
  Eigen::VectorXd tau_ff;            // feed-forward joint torques

  rbd::Model model;
  rbd::Data data;

  std::uint64_t flID = 0, frID = 0;  // left / right foot (or wheel) frames
  std::uint64_t hlID = 0, hrID = 0;  // left / right hip joints
  std::uint64_t knee_L_Joint_ID = 0, knee_R_Joint_ID = 0;
  std::uint64_t abad_L_Joint_ID = 0, abad_R_Joint_ID = 0;
  std::uint64_t baseID = 0;          // base frame
};
