#include "RobotWrapper/RobotWrapper.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

RobotWrapper::RobotWrapper(std::string urdf, bool fixedBase) : urdf_(std::move(urdf)), fixed_base_(fixedBase) {
  build_();
}

RobotWrapper::RobotWrapper(std::string urdf, std::string srdf, bool fixedBase)
    : urdf_(std::move(urdf)), srdf_given_(true), srdf_(std::move(srdf)), fixed_base_(fixedBase) {
  build_();
}

void RobotWrapper::build_() {
  rbd::buildModel(urdf_, fixed_base_ ? rbd::RootJoint::None : rbd::RootJoint::FreeFlyer, model_);
  if (srdf_given_) {
    rbd::loadReferenceConfigurations(model_, srdf_, false);
    rbd::loadRotorParameters(model_, srdf_, false);
  }
  data_ = rbd::Data(model_);
  for (int i = 0; i < model_.njoints; ++i) std::printf("%-24s:%d\n", model_.names[i].c_str(), i);
  std::fflush(stdout);
  std::cout << "Joint damping: " << model_.damping.transpose() << "\n";
  std::cout << "Joint friction: " << model_.friction.transpose() << "\n";
  if (srdf_given_) {
    std::cout << "rotor gear_ratio: " << model_.rotorGearRatio.transpose() << "\n";
    std::cout << "rotor inertia: " << model_.rotorInertia.transpose() << "\n";
  }
  std::cout.flush();
  q_ = Eigen::VectorXd::Zero(model_.nq);
  v_ = Eigen::VectorXd::Zero(model_.nv);
  spring_force_ = Eigen::VectorXd::Zero(na());
  damping_force_ = Eigen::VectorXd::Zero(na());
  connect_rel_J_.resize(0, model_.nv);
  M_ = Eigen::MatrixXd::Zero(model_.nv, model_.nv);
}

std::size_t RobotWrapper::frameOrThrow_(const std::string& name) const {
  std::size_t id = model_.getFrameId(name);
  if (id >= static_cast<std::size_t>(model_.nframes)) throw std::invalid_argument("RobotWrapper: unknown frame \"" + name + "\"");
  return id;
}

rbd::JointIndex RobotWrapper::springJointOrThrow_(const std::string& name) const {
  rbd::JointIndex j = model_.getJointId(name);
  rbd::JointIndex first = fixed_base_ ? 1 : 2;
  if (j >= static_cast<rbd::JointIndex>(model_.njoints) || j < first || model_.nvs[j] != 1)
    throw std::invalid_argument("RobotWrapper: spring joint \"" + name + "\" is not a one-dof joint of the model");
  return j;
}

int RobotWrapper::nc() const {
  int n = 0;
  for (int i = 0; i < contact_mask_.size(); ++i) n += contact_mask_[i] == 1;
  return n;
}

// ---- configuration -----------------------------------------------------------
void RobotWrapper::setContactVirtualLink(const std::vector<std::string>& links) {
  for (const auto& l : links) frameOrThrow_(l);
  contact_links_ = links;
}

void RobotWrapper::setConnectVirtualLink(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& p : pairs) {
    frameOrThrow_(p.first);
    frameOrThrow_(p.second);
  }
  connect_links_ = pairs;
}

void RobotWrapper::setSpringJoints(const std::vector<std::pair<std::string, double>>& springs) {
  for (const auto& s : springs) springJointOrThrow_(s.first);
  springs_ = springs;
}

void RobotWrapper::setConstraintForceSubspace(Eigen::Ref<const Eigen::MatrixXd> T,
                                              Eigen::Ref<const Eigen::MatrixXd> Tdot) {
  if (T.rows() != Tdot.rows() || T.cols() != Tdot.cols())
    throw std::invalid_argument("RobotWrapper: T and Tdot must have the same shape");
  T_ = T;
  Tdot_ = Tdot;
}

void RobotWrapper::setContactMask(const Eigen::VectorXi& mask) {
  if (mask.size() > static_cast<Eigen::Index>(contact_links_.size()))
    throw std::invalid_argument("RobotWrapper: contact mask has " + std::to_string(mask.size()) +
                                " entries for " + std::to_string(contact_links_.size()) + " contact links");
  contact_mask_ = mask;
}

// ---- model parameters --------------------------------------------------------
const Eigen::VectorXd& RobotWrapper::rotorInertia() const {
  if (!srdf_given_) throw std::runtime_error("no SRDF file has been given for rotorInertia");
  return model_.rotorInertia;
}

const Eigen::VectorXd& RobotWrapper::gear_ratio() const {
  if (!srdf_given_) throw std::runtime_error("no SRDF file has been given for rotorGearRatio");
  return model_.rotorGearRatio;
}

Eigen::VectorXd RobotWrapper::homeConfigurations() {
  if (!srdf_given_) throw std::runtime_error("no SRDF file has been given for home configuration");
  return model_.referenceConfigurations["home"];
}

// ---- per cycle ----------------------------------------------------------------
void RobotWrapper::computeAllData(Eigen::Ref<const Eigen::VectorXd> q, Eigen::Ref<const Eigen::VectorXd> v,
                                  const Eigen::VectorXi& contactMask) {
  if (v.size() != model_.nv)
    throw std::invalid_argument("RobotWrapper: velocity has size " + std::to_string(v.size()) + ", expected " +
                                std::to_string(model_.nv));
  q_ = q;
  v_ = v;
  rbd::normalize(model_, q_);  // throws std::invalid_argument for a wrong size
  setContactMask(contactMask);
  rbd::computeAllTerms(model_, data_, q_, v_);
  M_ = data_.M;
  M_.triangularView<Eigen::StrictlyLower>() = M_.transpose();
  M_.diagonal() += model_.rotorInertia;
  rbd::computeMinverse(model_, data_, q_);
  data_.Minv.triangularView<Eigen::StrictlyLower>() = data_.Minv.transpose();
  rbd::updateFramePlacements(model_, data_);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(model_.nv);
  rbd::forwardKinematics(model_, data_, q_, v_, zero);
  rbd::centerOfMassFromKinematics(model_, data_, 2);
  com_ = data_.com[0];
  vcom_ = data_.vcom[0];
  acom_ = data_.acom[0];
  rbd::ccrba(model_, data_, q_, v_);
  computeContactJacobia();
  computeActiveContactPointBiasAcc();
  const std::size_t p = connect_links_.size();
  if (p >= 1) {
    connect_rel_J_.resize(6 * p, model_.nv);
    for (std::size_t i = 0; i < p; ++i) {
      analyticalJacobia(connect_links_[i].first, J6_);
      analyticalJacobia(connect_links_[i].second, J6b_);
      connect_rel_J_.middleRows(6 * i, 6) = J6_ - J6b_;
    }
  }
  const int off = fixed_base_ ? -1 : 5;
  const int act = fixed_base_ ? -1 : -2;
  for (const auto& s : springs_) {
    rbd::JointIndex j = springJointOrThrow_(s.first);
    spring_force_[static_cast<int>(j) + act] = -s.second * q_[static_cast<int>(j) + off];
  }
  damping_force_ = -(actuatorsDamping().cwiseProduct(v_.tail(na())));
}

void RobotWrapper::computeContactJacobia() {
  const int n = nc();
  if (contact_J_.rows() != 3 * n || contact_J_.cols() != model_.nv) contact_J_.resize(3 * n, model_.nv);
  int j = 0;
  for (int i = 0; i < contact_mask_.size(); ++i) {
    if (contact_mask_[i] != 1) continue;
    analyticalJacobia(contact_links_[i], J6_);
    contact_J_.middleRows(3 * j, 3) = J6_.topRows<3>();
    ++j;
  }
}

void RobotWrapper::computeActiveContactPointBiasAcc() {
  contact_bias_.resize(3 * nc());
  int j = 0;
  for (int i = 0; i < contact_mask_.size(); ++i) {
    if (contact_mask_[i] != 1) continue;
    const std::string& link = contact_links_[i];
    Eigen::Vector3d a =
        rbd::getFrameClassicalAcceleration(model_, data_, frameOrThrow_(link), rbd::LOCAL_WORLD_ALIGNED).linear;
    contact_bias_.segment<3>(3 * j) = a;
    if (a.hasNaN()) throw std::runtime_error(link + " get wrong bias acc");
    ++j;
  }
}

void RobotWrapper::computeClosedChainTerm() {
  const Eigen::Index rows = 6 * static_cast<Eigen::Index>(connect_links_.size());
  if (T_.rows() != rows || Tdot_.rows() != rows)
    throw std::runtime_error("constraint-force subspace matrix (T, Tdot) is not compatible with connect-point pairs");
  computeConstraintForceJacobia();
  if (!connect_links_.empty()) computeConnectPointBiasAcc();
}

void RobotWrapper::computeConstraintForceJacobia() {
  if (T_.rows() != connect_rel_J_.rows())
    throw std::runtime_error("constraint-force subspace matrix (T, Tdot) is not compatible with connect-point pairs");
  cf_J_.noalias() = T_.transpose() * connect_rel_J_;
}

void RobotWrapper::computeConnectPointBiasAcc() {
  const std::size_t p = connect_links_.size();
  if (p == 0) return;
  if (T_.rows() != static_cast<Eigen::Index>(6 * p) || connect_rel_J_.rows() != T_.rows())
    throw std::runtime_error("constraint-force subspace matrix (T, Tdot) is not compatible with connect-point pairs");
  Eigen::VectorXd r(6 * p);
  for (std::size_t i = 0; i < p; ++i) {
    rbd::Motion a1 = rbd::getFrameClassicalAcceleration(model_, data_, frameOrThrow_(connect_links_[i].first),
                                                        rbd::LOCAL_WORLD_ALIGNED);
    rbd::Motion a2 = rbd::getFrameClassicalAcceleration(model_, data_, frameOrThrow_(connect_links_[i].second),
                                                        rbd::LOCAL_WORLD_ALIGNED);
    r.segment(6 * i, 6) = (a1 - a2).toVector();
  }
  connect_bias_ = T_.transpose() * r + (Tdot_.transpose() * connect_rel_J_) * v_;
}

Eigen::Matrix<double, 6, 1> RobotWrapper::momentumTimeVariation() {
  return rbd::computeCentroidalMomentumTimeVariation(model_, data_).toVector();
}

// ---- frames -----------------------------------------------------------------------
const rbd::SE3& RobotWrapper::frame_pose(std::string name) const { return data_.oMf[frameOrThrow_(name)]; }

rbd::Motion RobotWrapper::frame_6dVel_local(std::string name) const {
  return rbd::getFrameVelocity(model_, data_, frameOrThrow_(name), rbd::LOCAL);
}
rbd::Motion RobotWrapper::frame_6dAcc_local(std::string name) const {
  return rbd::getFrameAcceleration(model_, data_, frameOrThrow_(name), rbd::LOCAL);
}
rbd::Motion RobotWrapper::frame_6dClassicalAcc_local(std::string name) const {
  return rbd::getFrameClassicalAcceleration(model_, data_, frameOrThrow_(name), rbd::LOCAL);
}
rbd::Motion RobotWrapper::frame_6dVel_localWorldAligned(std::string name) const {
  return rbd::getFrameVelocity(model_, data_, frameOrThrow_(name), rbd::LOCAL_WORLD_ALIGNED);
}
rbd::Motion RobotWrapper::frame_6dClassicalAcc_world(std::string name) const {
  return rbd::getFrameClassicalAcceleration(model_, data_, frameOrThrow_(name), rbd::WORLD);
}

namespace {
void sized(rbd::Matrix6x& J, int nv) {
  if (J.cols() != nv) J.resize(6, nv);
  J.setZero();
}
}  // namespace

void RobotWrapper::Jacobia_local(std::string name, rbd::Matrix6x& J) const {
  std::size_t f = frameOrThrow_(name);
  sized(J, model_.nv);
  rbd::getFrameJacobian(model_, data_, f, rbd::LOCAL, J);
}
void RobotWrapper::Jacobia_world(std::string name, rbd::Matrix6x& J) const {
  std::size_t f = frameOrThrow_(name);
  sized(J, model_.nv);
  rbd::getFrameJacobian(model_, data_, f, rbd::WORLD, J);
}
void RobotWrapper::analyticalJacobia(std::string name, rbd::Matrix6x& J) const {
  std::size_t f = frameOrThrow_(name);
  sized(J, model_.nv);
  rbd::getFrameJacobian(model_, data_, f, rbd::LOCAL_WORLD_ALIGNED, J);
}
