// Kinematics and dynamics: Featherstone's recursions over the joint tree.
#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "rigidbody/rigidbody.h"

namespace rbd {

namespace {

void checkSizes(const Model& model, const Eigen::VectorXd& q, const Eigen::VectorXd* v, const Eigen::VectorXd* a) {
  if (q.size() != model.nq)
    throw std::invalid_argument("configuration vector has size " + std::to_string(q.size()) + ", expected " +
                                std::to_string(model.nq));
  if (v && v->size() != model.nv)
    throw std::invalid_argument("velocity vector has size " + std::to_string(v->size()) + ", expected " +
                                std::to_string(model.nv));
  if (a && a->size() != model.nv)
    throw std::invalid_argument("acceleration vector has size " + std::to_string(a->size()) + ", expected " +
                                std::to_string(model.nv));
}

// Joint transform, motion subspace (joint frame), joint velocity and
// c_J = dS/dt * qdot (coordinates in the joint frame).
void jointCalc(const JointModel& jm, const Eigen::VectorXd& q, const Eigen::VectorXd* v, SE3& MJ, Matrix6x& S,
               Motion& vJ, Motion& cJ) {
  switch (jm.type) {
    case JointType::Revolute: {
      MJ = SE3(Eigen::AngleAxisd(q[jm.idx_q], jm.axis).toRotationMatrix(), Eigen::Vector3d::Zero());
      S.col(0) << 0, 0, 0, jm.axis;
      if (v) vJ = Motion(Eigen::Vector3d::Zero(), jm.axis * (*v)[jm.idx_v]);
      cJ = Motion();
      break;
    }
    case JointType::Prismatic: {
      MJ = SE3(Eigen::Matrix3d::Identity(), jm.axis * q[jm.idx_q]);
      S.col(0) << jm.axis, 0, 0, 0;
      if (v) vJ = Motion(jm.axis * (*v)[jm.idx_v], Eigen::Vector3d::Zero());
      cJ = Motion();
      break;
    }
    case JointType::FreeFlyer: {
      Eigen::Quaterniond quat(q[jm.idx_q + 6], q[jm.idx_q + 3], q[jm.idx_q + 4], q[jm.idx_q + 5]);
      MJ = SE3(quat.normalized().toRotationMatrix(), q.segment<3>(jm.idx_q));
      S.setIdentity();
      if (v) vJ = Motion(Vector6d(v->segment<6>(jm.idx_v)));
      cJ = Motion();
      break;
    }
    case JointType::TranslationZYX: {
      double yaw = q[jm.idx_q + 3], pitch = q[jm.idx_q + 4], roll = q[jm.idx_q + 5];
      double sy = std::sin(yaw), cy = std::cos(yaw), sp = std::sin(pitch), cp = std::cos(pitch);
      double sr = std::sin(roll), cr = std::cos(roll);
      Eigen::Matrix3d R = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                           Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                           Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                              .toRotationMatrix();
      (void)sy;
      (void)cy;
      MJ = SE3(R, q.segment<3>(jm.idx_q));
      // Body angular velocity = E * (yaw, pitch, roll) rates.
      Eigen::Matrix3d E;
      E << -sp, 0, 1, cp * sr, cr, 0, cp * cr, -sr, 0;
      S.setZero();
      S.topLeftCorner<3, 3>() = R.transpose();
      S.bottomRightCorner<3, 3>() = E;
      if (v) {
        Eigen::Vector3d pd = v->segment<3>(jm.idx_v);
        Eigen::Vector3d ed = v->segment<3>(jm.idx_v + 3);
        Eigen::Vector3d w = E * ed;
        Eigen::Vector3d lin = R.transpose() * pd;
        vJ = Motion(lin, w);
        double dp = ed[1], dr = ed[2];
        Eigen::Matrix3d Ed;
        Ed << -cp * dp, 0, 0, -sp * dp * sr + cp * cr * dr, -sr * dr, 0, -sp * dp * cr - cp * sr * dr, -cr * dr, 0;
        cJ = Motion(-w.cross(lin), Ed * ed);
      }
      break;
    }
    default:
      break;
  }
}

// order 0: placements; 1: + velocities; 2: + accelerations.
void fkImpl(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd* v,
            const Eigen::VectorXd* a) {
  checkSizes(model, q, v, a);
  data.oMi[0] = SE3();
  data.v[0] = Motion();
  data.a[0] = Motion();
  data.a_gf[0] = -model.gravity;
  for (int i = 1; i < model.njoints; ++i) {
    const JointModel& jm = model.joints[i];
    JointIndex p = model.parents[i];
    SE3 MJ;
    jointCalc(jm, q, v, MJ, data.S[i], data.vJ[i], data.cJ[i]);
    data.liMi[i] = model.jointPlacements[i] * MJ;
    data.oMi[i] = data.oMi[p] * data.liMi[i];
    if (v) {
      data.v[i] = data.liMi[i].actInv(data.v[p]) + data.vJ[i];
      if (a) {
        Motion acc = data.cJ[i] + data.v[i].cross(data.vJ[i]);
        acc.linear += data.S[i].topRows<3>() * a->segment(jm.idx_v, jm.nv);
        acc.angular += data.S[i].bottomRows<3>() * a->segment(jm.idx_v, jm.nv);
        data.a[i] = data.liMi[i].actInv(data.a[p]) + acc;
        data.a_gf[i] = data.liMi[i].actInv(data.a_gf[p]) + acc;
      }
    }
  }
}

Matrix6d worldInertia(const Model& model, const Data& data, int i) {
  return model.inertias[i].se3Action(data.oMi[i]).matrix();
}

}  // namespace

void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q) { fkImpl(model, data, q, nullptr, nullptr); }
void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  fkImpl(model, data, q, &v, nullptr);
}
void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                       const Eigen::VectorXd& a) {
  fkImpl(model, data, q, &v, &a);
}

void updateFramePlacements(const Model& model, Data& data) {
  data.oMf.resize(model.frames.size());
  for (std::size_t f = 0; f < model.frames.size(); ++f)
    data.oMf[f] = data.oMi[model.frames[f].parent] * model.frames[f].placement;
}

const SE3& updateFramePlacement(const Model& model, Data& data, FrameIndex frame) {
  if (frame >= model.frames.size()) throw std::invalid_argument("frame index out of range");
  data.oMf[frame] = data.oMi[model.frames[frame].parent] * model.frames[frame].placement;
  return data.oMf[frame];
}

void computeJointJacobians(const Model& model, Data& data) {
  for (int i = 1; i < model.njoints; ++i)
    data.oMi[i].actMotionCols(data.S[i], data.J.middleCols(model.idx_vs[i], model.nvs[i]));
}

const Matrix6x& computeJointJacobians(const Model& model, Data& data, const Eigen::VectorXd& q) {
  forwardKinematics(model, data, q);
  computeJointJacobians(model, data);
  return data.J;
}

namespace {
// Columns of `joint`'s support, expressed according to rf about `placement`
// (world placement of the point/axes of interest).
void jacobianAt(const Model& model, const Data& data, JointIndex joint, const SE3& oMp, ReferenceFrame rf,
                Matrix6x& J) {
  J.setZero(6, model.nv);
  for (JointIndex j : model.supports[joint]) {
    int c = model.idx_vs[j], n = model.nvs[j];
    auto src = data.J.middleCols(c, n);
    auto dst = J.middleCols(c, n);
    switch (rf) {
      case WORLD: dst = src; break;
      case LOCAL: oMp.actInvMotionCols(src, dst); break;
      case LOCAL_WORLD_ALIGNED:
        for (int k = 0; k < n; ++k) {
          Eigen::Vector3d w = src.col(k).tail<3>();
          dst.col(k).head<3>() = src.col(k).head<3>() - oMp.translation().cross(w);
          dst.col(k).tail<3>() = w;
        }
        break;
    }
  }
}
}  // namespace

void getJointJacobian(const Model& model, const Data& data, JointIndex joint, ReferenceFrame rf, Matrix6x& J) {
  if (joint >= static_cast<JointIndex>(model.njoints)) throw std::invalid_argument("joint index out of range");
  jacobianAt(model, data, joint, data.oMi[joint], rf, J);
}

void getFrameJacobian(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf, Matrix6x& J) {
  if (frame >= model.frames.size()) throw std::invalid_argument("frame index out of range");
  const Frame& f = model.frames[frame];
  jacobianAt(model, data, f.parent, data.oMi[f.parent] * f.placement, rf, J);
}

namespace {
Motion frameMotion(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf, const Motion& joint_m) {
  if (frame >= model.frames.size()) throw std::invalid_argument("frame index out of range");
  const Frame& f = model.frames[frame];
  switch (rf) {
    case LOCAL: return f.placement.actInv(joint_m);
    case WORLD: return data.oMi[f.parent].act(joint_m);
    default: {
      Motion loc = f.placement.actInv(joint_m);
      Eigen::Matrix3d R = data.oMi[f.parent].rotation() * f.placement.rotation();
      return Motion(R * loc.linear, R * loc.angular);
    }
  }
}
}  // namespace

Motion getFrameVelocity(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf) {
  return frameMotion(model, data, frame, rf, data.v[model.frames.at(frame).parent]);
}

Motion getFrameAcceleration(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf) {
  return frameMotion(model, data, frame, rf, data.a[model.frames.at(frame).parent]);
}

Motion getFrameClassicalAcceleration(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf) {
  if (rf == WORLD) {
    Motion vw = getFrameVelocity(model, data, frame, WORLD);
    Motion aw = getFrameAcceleration(model, data, frame, WORLD);
    aw.linear += vw.angular.cross(vw.linear);
    return aw;
  }
  Motion vl = getFrameVelocity(model, data, frame, LOCAL);
  Motion al = getFrameAcceleration(model, data, frame, LOCAL);
  al.linear += vl.angular.cross(vl.linear);
  if (rf == LOCAL) return al;
  const Frame& f = model.frames[frame];
  Eigen::Matrix3d R = data.oMi[f.parent].rotation() * f.placement.rotation();
  return Motion(R * al.linear, R * al.angular);
}

// ---- dynamics ---------------------------------------------------------------
const Eigen::MatrixXd& crba(const Model& model, Data& data, const Eigen::VectorXd& q) {
  forwardKinematics(model, data, q);
  computeJointJacobians(model, data);
  data.oYcrb[0].setZero();
  for (int i = 1; i < model.njoints; ++i) data.oYcrb[i] = worldInertia(model, data, i);
  for (int i = model.njoints - 1; i > 0; --i) data.oYcrb[model.parents[i]] += data.oYcrb[i];
  Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 6> F;
  for (int i = 1; i < model.njoints; ++i) {
    int ci = model.idx_vs[i], ni = model.nvs[i];
    F.noalias() = data.oYcrb[i] * data.J.middleCols(ci, ni);
    for (JointIndex j : model.supports[i]) {
      int cj = model.idx_vs[j], nj = model.nvs[j];
      data.M.block(cj, ci, nj, ni).noalias() = data.J.middleCols(cj, nj).transpose() * F;
    }
  }
  // Exactly symmetric: the lower triangle mirrors the upper one.
  data.M.triangularView<Eigen::StrictlyLower>() = data.M.transpose();
  return data.M;
}

const Eigen::VectorXd& rnea(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                            const Eigen::VectorXd& a) {
  fkImpl(model, data, q, &v, &a);
  for (int i = 1; i < model.njoints; ++i) {
    const Inertia& I = model.inertias[i];
    data.f[i] = I * data.a_gf[i] + data.v[i].crossForce(I * data.v[i]);
  }
  data.f[0] = Force();
  for (int i = model.njoints - 1; i > 0; --i) {
    int c = model.idx_vs[i], n = model.nvs[i];
    data.tau.segment(c, n).noalias() = data.S[i].transpose() * data.f[i].toVector();
    data.f[model.parents[i]] += data.liMi[i].act(data.f[i]);
  }
  return data.tau;
}

const Eigen::VectorXd& nonLinearEffects(const Model& model, Data& data, const Eigen::VectorXd& q,
                                        const Eigen::VectorXd& v) {
  Eigen::VectorXd zero = Eigen::VectorXd::Zero(model.nv);
  data.nle = rnea(model, data, q, v, zero);
  return data.nle;
}

const Eigen::VectorXd& computeGeneralizedGravity(const Model& model, Data& data, const Eigen::VectorXd& q) {
  Eigen::VectorXd zero = Eigen::VectorXd::Zero(model.nv);
  data.g = rnea(model, data, q, zero, zero);
  return data.g;
}

const Eigen::MatrixXd& computeMinverse(const Model& model, Data& data, const Eigen::VectorXd& q) {
  crba(model, data, q);
  Eigen::LLT<Eigen::MatrixXd> llt(data.M);
  data.Minv.setIdentity(model.nv, model.nv);
  llt.solveInPlace(data.Minv);
  data.Minv = 0.5 * (data.Minv + data.Minv.transpose()).eval();
  return data.Minv;
}

const Eigen::VectorXd& forwardDynamics(const Model& model, Data& data, const Eigen::VectorXd& q,
                                       const Eigen::VectorXd& v, const Eigen::VectorXd& tau) {
  if (tau.size() != model.nv) throw std::invalid_argument("torque vector size differs from nv");
  nonLinearEffects(model, data, q, v);
  crba(model, data, q);
  data.ddq = data.M.llt().solve(tau - data.nle);
  return data.ddq;
}

// ---- centre of mass ---------------------------------------------------------
void centerOfMassFromKinematics(const Model& model, Data& data, int order) {
  int nj = model.njoints;
  for (int i = 0; i < nj; ++i) {
    data.mass[i] = 0;
    data.com[i].setZero();
    data.vcom[i].setZero();
    data.acom[i].setZero();
  }
  for (int i = 1; i < nj; ++i) {
    const Inertia& I = model.inertias[i];
    double m = I.mass();
    Eigen::Vector3d c = data.oMi[i].act(I.lever());
    data.mass[i] = m;
    data.com[i] = m * c;
    if (order >= 1) {
      Motion ov = data.oMi[i].act(data.v[i]);
      Eigen::Vector3d vp = ov.linear + ov.angular.cross(c);
      data.vcom[i] = m * vp;
      if (order >= 2) {
        Motion oa = data.oMi[i].act(data.a[i]);
        data.acom[i] = m * (oa.linear + oa.angular.cross(c) + ov.angular.cross(vp));
      }
    }
  }
  for (int i = nj - 1; i > 0; --i) {
    JointIndex p = model.parents[i];
    data.mass[p] += data.mass[i];
    data.com[p] += data.com[i];
    data.vcom[p] += data.vcom[i];
    data.acom[p] += data.acom[i];
  }
  for (int i = 0; i < nj; ++i) {
    if (data.mass[i] > 0) {
      data.com[i] /= data.mass[i];
      data.vcom[i] /= data.mass[i];
      data.acom[i] /= data.mass[i];
    }
  }
}

const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q) {
  forwardKinematics(model, data, q);
  centerOfMassFromKinematics(model, data, 0);
  return data.com[0];
}
const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q,
                                    const Eigen::VectorXd& v) {
  forwardKinematics(model, data, q, v);
  centerOfMassFromKinematics(model, data, 1);
  return data.com[0];
}
const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q,
                                    const Eigen::VectorXd& v, const Eigen::VectorXd& a) {
  forwardKinematics(model, data, q, v, a);
  centerOfMassFromKinematics(model, data, 2);
  return data.com[0];
}

namespace {
// Jcom from data.J and the subtree masses and centres (needs positions).
void jcomFromJacobians(const Model& model, Data& data) {
  double total = data.mass[0];
  data.Jcom.setZero(3, model.nv);
  if (total <= 0) return;
  for (int j = 1; j < model.njoints; ++j) {
    double w = data.mass[j] / total;
    for (int k = 0; k < model.nvs[j]; ++k) {
      auto col = data.J.col(model.idx_vs[j] + k);
      data.Jcom.col(model.idx_vs[j] + k) =
          w * (col.head<3>() + col.tail<3>().cross(data.com[j]));
    }
  }
}
}  // namespace

const Matrix3x& jacobianCenterOfMass(const Model& model, Data& data, const Eigen::VectorXd& q) {
  forwardKinematics(model, data, q);
  computeJointJacobians(model, data);
  centerOfMassFromKinematics(model, data, 0);
  jcomFromJacobians(model, data);
  return data.Jcom;
}

void computeAllTerms(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  // The inverse-dynamics pass with zero acceleration leaves placements,
  // velocities and the drift accelerations (without gravity) in data.
  nonLinearEffects(model, data, q, v);
  crba(model, data, q);  // also data.J; positions only, the rest stays
  centerOfMassFromKinematics(model, data, 1);
  jcomFromJacobians(model, data);
}

const Matrix6x& ccrba(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  checkSizes(model, q, &v, nullptr);
  forwardKinematics(model, data, q, v);
  computeJointJacobians(model, data);
  centerOfMassFromKinematics(model, data, 0);
  data.oYcrb[0].setZero();
  for (int i = 1; i < model.njoints; ++i) data.oYcrb[i] = worldInertia(model, data, i);
  for (int i = model.njoints - 1; i > 0; --i) data.oYcrb[model.parents[i]] += data.oYcrb[i];
  const Eigen::Vector3d& c = data.com[0];
  for (int i = 1; i < model.njoints; ++i) {
    int ci = model.idx_vs[i], ni = model.nvs[i];
    auto cols = data.Ag.middleCols(ci, ni);
    cols.noalias() = data.oYcrb[i] * data.J.middleCols(ci, ni);
    for (int k = 0; k < ni; ++k) {
      Eigen::Vector3d lin = cols.col(k).head<3>();
      cols.col(k).tail<3>() -= c.cross(lin);
    }
  }
  data.hg = Force(Vector6d(data.Ag * v));
  // Composite inertia about the centre of mass, world axes.
  Matrix6d T = Matrix6d::Identity();
  T.bottomLeftCorner<3, 3>() = -skew(c);
  Matrix6d X = Matrix6d::Identity();
  X.topRightCorner<3, 3>() = skew(c);
  data.Ig = T * data.oYcrb[0] * X;
  return data.Ag;
}

const Force& computeCentroidalMomentumTimeVariation(const Model& model, Data& data) {
  centerOfMassFromKinematics(model, data, 0);
  Force h, dh;
  for (int i = 1; i < model.njoints; ++i) {
    Inertia Iw = model.inertias[i].se3Action(data.oMi[i]);
    Motion ov = data.oMi[i].act(data.v[i]);
    Motion oa = data.oMi[i].act(data.a[i]);
    Force hi = Iw * ov;
    h += hi;
    dh += Iw * oa + ov.crossForce(hi);
  }
  const Eigen::Vector3d& c = data.com[0];
  data.hg = Force(h.linear, h.angular - c.cross(h.linear));
  data.dhg = Force(dh.linear, dh.angular - c.cross(dh.linear));
  return data.dhg;
}

}  // namespace rbd
