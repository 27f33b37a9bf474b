#pragma once
// The whole-body control library's view of the robot: a rigid-body model
// from URDF (and optionally SRDF) with a fixed or a free-flyer base, and per
// control cycle everything the task-space controller reads: inertia matrix
// with rotor inertia, its inverse, non-linear effects, centre-of-mass and
// centroidal quantities, frame kinematics, the stacked contact Jacobian and
// drift of the active contacts, closed-chain terms, damping and spring forces.
//
// Six-vectors and 6-row Jacobians have the linear part first. Accessors that
// return references give views of storage owned by the wrapper, valid until
// the next computeAllData / computeClosedChainTerm.
//
// Contact and connect-point drifts use the classical acceleration of each
// frame's own origin in world axes (a contact away from the world origin
// would otherwise get the drift of the body point at the world origin).
//
// Reported with std::invalid_argument: a frame name the model does not have,
// a spring joint that is not a one-dof joint of the model, a contact mask
// longer than the contact list, Tdot with other columns than T.
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "rigidbody/rigidbody.h"

class RobotWrapper {
 public:
  RobotWrapper(std::string urdf, bool fixedBase);
  RobotWrapper(std::string urdf, std::string srdf, bool fixedBase);

  // ---- configuration ----
  void setContactVirtualLink(const std::vector<std::string>& links);
  void setConnectVirtualLink(const std::vector<std::pair<std::string, std::string>>& pairs);
  void setSpringJoints(const std::vector<std::pair<std::string, double>>& springs);
  void setConstraintForceSubspace(Eigen::Ref<const Eigen::MatrixXd> T, Eigen::Ref<const Eigen::MatrixXd> Tdot);
  void setContactMask(const Eigen::VectorXi& mask);

  // ---- per cycle ----
  void computeAllData(Eigen::Ref<const Eigen::VectorXd> q, Eigen::Ref<const Eigen::VectorXd> v,
                      const Eigen::VectorXi& contactMask);
  void computeClosedChainTerm();
  void computeContactJacobia();
  void computeActiveContactPointBiasAcc();
  void computeConstraintForceJacobia();
  void computeConnectPointBiasAcc();

  // ---- sizes ----
  int nq() const { return model_.nq; }
  int nv() const { return model_.nv; }
  int na() const { return fixed_base_ ? model_.nv : model_.nv - 6; }
  int nc() const;
  int ncf() const { return static_cast<int>(T_.cols()); }
  bool isFixedBase() const { return fixed_base_; }

  // ---- model parameters ----
  Eigen::Ref<const Eigen::VectorXd> actuatorsEffortLimit() const { return model_.effortLimit.tail(na()); }
  Eigen::Ref<const Eigen::VectorXd> actuatorsDamping() const { return model_.damping.tail(na()); }
  Eigen::Ref<const Eigen::VectorXd> actuatorsFriction() const { return model_.friction.tail(na()); }
  // Without SRDF these three throw std::runtime_error.
  const Eigen::VectorXd& rotorInertia() const;
  const Eigen::VectorXd& gear_ratio() const;
  Eigen::VectorXd homeConfigurations();

  // ---- state and dynamics ----
  const Eigen::VectorXd& qpos() const { return q_; }
  const Eigen::VectorXd& qvel() const { return v_; }
  const Eigen::MatrixXd& M() const { return M_; }
  Eigen::MatrixXd Minv() const { return data_.Minv; }
  const Eigen::VectorXd& nonLinearEffects() const { return data_.nle; }
  Eigen::Vector3d CoM_pos() const { return com_; }
  Eigen::Vector3d CoM_vel() const { return vcom_; }
  Eigen::Vector3d CoM_acc() const { return acom_; }
  const rbd::Matrix3x& Jacobia_CoM() const { return data_.Jcom; }
  const rbd::Matrix6x& momentumJacobia() const { return data_.Ag; }
  Eigen::Matrix<double, 6, 1> momentumTimeVariation();
  const Eigen::VectorXd& actuatorsDampingForce() const { return damping_force_; }
  const Eigen::VectorXd& jointsSpringForce() const { return spring_force_; }

  // ---- contacts and closed chains ----
  const Eigen::VectorXi& contactMask() const { return contact_mask_; }
  const Eigen::MatrixXd& contactJacobia() const { return contact_J_; }
  const Eigen::VectorXd& activeContactPointBiasAcc() const { return contact_bias_; }
  const Eigen::MatrixXd& connectPointRelativeJacobia() const { return connect_rel_J_; }
  const Eigen::MatrixXd& constraintForceJacobia() const { return cf_J_; }
  const Eigen::VectorXd& connectPointBiasAcc() const { return connect_bias_; }

  // ---- frames ----
  // The model's frame index; nframes for an unknown name. Throws
  // std::invalid_argument when several frames carry the name.
  std::size_t getFrameID(std::string name) const { return model_.getFrameId(name); }
  const rbd::SE3& frame_pose(std::string name) const;
  rbd::Motion frame_6dVel_local(std::string name) const;
  rbd::Motion frame_6dAcc_local(std::string name) const;
  rbd::Motion frame_6dClassicalAcc_local(std::string name) const;
  rbd::Motion frame_6dVel_localWorldAligned(std::string name) const;
  rbd::Motion frame_6dClassicalAcc_world(std::string name) const;
  void Jacobia_local(std::string name, rbd::Matrix6x& J) const;
  void Jacobia_world(std::string name, rbd::Matrix6x& J) const;
  void analyticalJacobia(std::string name, rbd::Matrix6x& J) const;

  const rbd::Model& model() const { return model_; }
  const rbd::Data& data() const { return data_; }
  const std::string& urdfPath() const { return urdf_; }
  const std::string& srdfPath() const { return srdf_; }

 private:
  void build_();
  std::size_t frameOrThrow_(const std::string& name) const;
  rbd::JointIndex springJointOrThrow_(const std::string& name) const;

  rbd::Model model_;
  rbd::Data data_;
  std::string urdf_;
  bool srdf_given_ = false;
  std::string srdf_;
  Eigen::VectorXd q_, v_;
  bool fixed_base_ = true;
  std::vector<std::string> contact_links_;
  std::vector<std::pair<std::string, std::string>> connect_links_;
  std::vector<std::pair<std::string, double>> springs_;
  Eigen::MatrixXd T_, Tdot_;
  Eigen::MatrixXd connect_rel_J_;
  Eigen::VectorXi contact_mask_;
  Eigen::MatrixXd contact_J_;
  Eigen::MatrixXd cf_J_;
  Eigen::VectorXd contact_bias_;
  Eigen::VectorXd connect_bias_;
  Eigen::VectorXd damping_force_;
  Eigen::VectorXd spring_force_;
  Eigen::MatrixXd M_;
  Eigen::Vector3d com_ = Eigen::Vector3d::Zero(), vcom_ = Eigen::Vector3d::Zero(), acom_ = Eigen::Vector3d::Zero();
  rbd::Matrix6x J6_, J6b_;
};
