#include "Q7/Controller.h"

#include <cmath>

#include "UserParameterHandler/UserParameterHandler.h"
#include "leg_kinematics.h"
#include "quor/os/core.h"

namespace {

// One leg's joints (base outwards) that put its foot at `target` (base
// frame, base at the origin and level), by damped least squares from a few
// bent starting postures within the joint limits; the best result is kept.
Eigen::Vector3d solveLeg(const RobotModelData& m, const q7::LegKinematics& legs, int leg,
                         const Eigen::Vector3d& target, double* residual) {
  const rbd::Model& model = m.model;
  rbd::Data data(model);
  const std::uint64_t foot = leg == 0 ? m.flID : m.frID;
  const Eigen::Vector3d starts[4] = {{0, 0.6, 1.2}, {0, -0.6, -1.2}, {0, 0.6, -1.2}, {0, -0.6, 1.2}};
  Eigen::Vector3d best = Eigen::Vector3d::Zero();
  double bestErr = INFINITY;
  rbd::Matrix6x J;
  for (const Eigen::Vector3d& start : starts) {
    Eigen::Vector3d qleg = start;
    double err = INFINITY;
    for (int it = 0; it < 200; ++it) {
      Eigen::Matrix<double, 6, 1> joints = Eigen::Matrix<double, 6, 1>::Zero();
      joints.segment<3>(3 * leg) = qleg;
      const Eigen::VectorXd q = legs.configuration(model, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), joints);
      rbd::forwardKinematics(model, data, q);
      const Eigen::Vector3d e = target - rbd::updateFramePlacement(model, data, foot).translation();
      err = e.norm();
      if (err < 1e-10) break;
      rbd::computeJointJacobians(model, data);
      rbd::getFrameJacobian(model, data, foot, rbd::LOCAL_WORLD_ALIGNED, J);
      Eigen::Matrix3d Jl;
      for (int k = 0; k < 3; ++k) Jl.col(k) = J.block<3, 1>(0, legs.idxV[leg][k]);
      const Eigen::Vector3d dq = Jl.transpose() * (Jl * Jl.transpose() + 1e-6 * Eigen::Matrix3d::Identity()).ldlt().solve(e);
      qleg += dq;
      for (int k = 0; k < 3; ++k) {
        const int iq = legs.idxQ[leg][k];
        qleg[k] = std::max(model.lowerPositionLimit[iq], std::min(model.upperPositionLimit[iq], qleg[k]));
      }
    }
    if (err < bestErr - 1e-9) {
      bestErr = err;
      best = qleg;
    }
  }
  *residual = bestErr;
  return best;
}

void readGains(const std::vector<double>& list, const char* name, double out[3]) {
  bool ok = list.size() >= 3;
  for (size_t i = 0; ok && i < 3; ++i) ok = std::isfinite(list[i]) && list[i] >= 0;
  if (!ok) {
    QUOR_TRACE(quor::TRACE_ERROR, "%s needs three finite gains >= 0 (one per leg joint); using 0", name);
    out[0] = out[1] = out[2] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] = list[i];
}

}  // namespace

Controller::Controller(EstimatedState const* estimated, RobotModelData const* model, TasksData const* tasks,
                       GaitData const* gait, quor::controller_msgs::JointCmd* cmd, UserParameterHandler const* param)
    : estimated_(estimated),
      model_(model),
      tasks_(tasks),
      gait_(gait),
      cmd_(cmd),
      param_(param),
      legs_(std::make_unique<q7::LegKinematics>(*model)) {
  readGains(param_->Kp_stance, "Kp_stance", kp_);
  readGains(param_->Kd_stance, "Kd_stance", kd_);

  // Each foot body_height below the base, at the side offset where the leg
  // hangs at the zero posture and under the base origin lengthwise: the
  // planner hands the MPC the base position as the body's, so with the feet
  // there its moment balance asks for vertical forces only.
  const rbd::Model& m = model_->model;
  rbd::Data data(m);
  const Eigen::VectorXd q0 =
      legs_->configuration(m, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Matrix<double, 6, 1>::Zero());
  rbd::forwardKinematics(m, data, q0);
  for (int leg = 0; leg < 2; ++leg) {
    Eigen::Vector3d target = rbd::updateFramePlacement(m, data, leg == 0 ? model_->flID : model_->frID).translation();
    target.x() = 0.0;
    target.z() = -param_->body_height;
    double residual = 0;
    stand_.segment<3>(3 * leg) = solveLeg(*model_, *legs_, leg, target, &residual);
    if (!(residual < 1e-4))
      QUOR_TRACE(quor::TRACE_WARN, "stand posture: foot %d stays %.4f m from its target (body_height %.3f)", leg,
                 residual, param_->body_height);
  }
}

Controller::~Controller() = default;

void Controller::run(double t_ms) {
  quor::controller_msgs::JointCmd& c = *cmd_;
  for (auto* v : {&c.q, &c.v, &c.tau, &c.kp, &c.kd})
    if (v->size() < 6) v->resize(6, 0.f);
  if (c.mode.size() < 6) c.mode.resize(6, 0);

  Eigen::Matrix<double, 6, 1> tau = Eigen::Matrix<double, 6, 1>::Zero();
  const rbd::Model& m = model_->model;
  const bool haveJ = model_->J_fl.rows() == 3 && model_->J_fr.rows() == 3 && model_->J_fl.cols() == m.nv &&
                     model_->J_fr.cols() == m.nv;
  if (haveJ) {
    for (int leg = 0; leg < 2; ++leg) {
      const Eigen::MatrixXd& J = leg == 0 ? model_->J_fl : model_->J_fr;
      const Eigen::Vector3d& f = tasks_->footForceDes[leg];
      for (int k = 0; k < 3; ++k) {
        const int iv = legs_->idxV[leg][k];
        double t = -J.col(iv).dot(f);
        const double lim = iv < m.effortLimit.size() ? m.effortLimit[iv] : 0.0;
        if (lim > 0 && std::isfinite(t)) t = std::max(-lim, std::min(lim, t));
        tau[3 * leg + k] = t;
      }
    }
  }
  if (!tau.allFinite()) {
    if (t_ms - lastWarn_ >= 1000.0) {
      QUOR_TRACE(quor::TRACE_WARN, "feedforward torque is not finite; holding the last finite one");
      lastWarn_ = t_ms;
    }
    tau = lastTau_;
  }
  lastTau_ = tau;
  for (int j = 0; j < 6; ++j) {
    c.q[j] = static_cast<float>(stand_[j]);
    c.v[j] = 0.f;
    c.tau[j] = static_cast<float>(tau[j]);
    c.kp[j] = static_cast<float>(kp_[j % 3]);
    c.kd[j] = static_cast<float>(kd_[j % 3]);
    c.mode[j] = 1;
  }
}
