#pragma once
// Leg bookkeeping shared by the estimator and the controller: which model
// coordinates belong to each leg (the joints that carry its foot frame, root
// excluded, from the base outwards) and the configuration vector of a
// free-flyer model.
#include <array>
#include <stdexcept>

#include <Eigen/Dense>

#include "RobotModelData.h"

namespace q7 {

class LegKinematics {
 public:
  // Throws std::invalid_argument when a foot frame is absent or its leg does
  // not have exactly three one-dof joints below the root.
  explicit LegKinematics(const RobotModelData& m) {
    const rbd::Model& model = m.model;
    const std::uint64_t feet[2] = {m.flID, m.frID};
    for (int leg = 0; leg < 2; ++leg) {
      if (feet[leg] >= static_cast<std::uint64_t>(model.nframes))
        throw std::invalid_argument("foot frame id out of range");
      const rbd::JointIndex parent = model.frames[feet[leg]].parent;
      int n = 0;
      for (rbd::JointIndex j : model.supports[parent]) {
        const auto& jm = model.joints[j];
        if (jm.type != rbd::JointType::Revolute && jm.type != rbd::JointType::Prismatic) continue;
        if (n == 3) throw std::invalid_argument("a leg with more than three joints");
        idxQ[leg][n] = model.idx_qs[j];
        idxV[leg][n] = model.idx_vs[j];
        joint[leg][n] = j;
        ++n;
      }
      if (n != 3) throw std::invalid_argument("a leg with fewer than three joints");
    }
    if (model.nq < 7 || model.joints.size() < 2 || model.joints[1].type != rbd::JointType::FreeFlyer)
      throw std::invalid_argument("the model has no free-flyer root");
  }

  // q = (position, quaternion x y z w, joints); `quat` in w, x, y, z order;
  // `joints`: left leg then right leg, base outwards.
  Eigen::VectorXd configuration(const rbd::Model& model, const Eigen::Vector3d& pos, const Eigen::Vector4d& quat,
                                const Eigen::Matrix<double, 6, 1>& joints) const {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
    q.segment<3>(0) = pos;
    q(3) = quat(1);
    q(4) = quat(2);
    q(5) = quat(3);
    q(6) = quat(0);
    for (int leg = 0; leg < 2; ++leg)
      for (int k = 0; k < 3; ++k) q(idxQ[leg][k]) = joints(3 * leg + k);
    return q;
  }

  std::array<std::array<int, 3>, 2> idxQ{}, idxV{};
  std::array<std::array<rbd::JointIndex, 3>, 2> joint{};
};

// Unit quaternion (w, x, y, z) of `q`; identity when `q` is zero or not finite.
inline Eigen::Vector4d unitQuaternion(const Eigen::Vector4d& q) {
  const double n = q.norm();
  if (!std::isfinite(n) || n < 1e-9) return Eigen::Vector4d(1, 0, 0, 0);
  return q / n;
}

inline Eigen::Matrix3d rotation(const Eigen::Vector4d& wxyz) {
  return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3)).toRotationMatrix();
}

// Z-Y-X Euler angles (roll, pitch, yaw) of a rotation.
inline Eigen::Vector3d rpy(const Eigen::Matrix3d& R) {
  const double s = std::max(-1.0, std::min(1.0, -R(2, 0)));
  return Eigen::Vector3d(std::atan2(R(2, 1), R(2, 2)), std::asin(s), std::atan2(R(1, 0), R(0, 0)));
}

}  // namespace q7
