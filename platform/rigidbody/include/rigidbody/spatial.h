#pragma once
// Spatial algebra of the rigid-body library: rigid transforms, motion and
// force vectors and rigid-body inertias. Six-vectors put the linear part first
// and the angular part second.
#include <Eigen/Core>
#include <Eigen/Geometry>

namespace rbd {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Matrix6x = Eigen::Matrix<double, 6, Eigen::Dynamic>;
using Matrix3x = Eigen::Matrix<double, 3, Eigen::Dynamic>;

inline Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

struct Force;

// Spatial motion (twist or spatial acceleration): linear part, angular part.
struct Motion {
  Eigen::Vector3d linear = Eigen::Vector3d::Zero();
  Eigen::Vector3d angular = Eigen::Vector3d::Zero();

  Motion() = default;
  Motion(const Eigen::Vector3d& v, const Eigen::Vector3d& w) : linear(v), angular(w) {}
  explicit Motion(const Vector6d& v) : linear(v.head<3>()), angular(v.tail<3>()) {}
  static Motion Zero() { return Motion(); }

  Vector6d toVector() const {
    Vector6d out;
    out << linear, angular;
    return out;
  }
  Motion operator+(const Motion& o) const { return Motion(linear + o.linear, angular + o.angular); }
  Motion operator-(const Motion& o) const { return Motion(linear - o.linear, angular - o.angular); }
  Motion operator-() const { return Motion(-linear, -angular); }
  Motion operator*(double s) const { return Motion(linear * s, angular * s); }
  Motion& operator+=(const Motion& o) {
    linear += o.linear;
    angular += o.angular;
    return *this;
  }
  // Motion cross product (this x m).
  Motion cross(const Motion& m) const {
    return Motion(angular.cross(m.linear) + linear.cross(m.angular), angular.cross(m.angular));
  }
  // Dual cross product (this x* f).
  Force crossForce(const Force& f) const;
};

// Spatial force (wrench or momentum): linear part (force), angular part (moment).
struct Force {
  Eigen::Vector3d linear = Eigen::Vector3d::Zero();
  Eigen::Vector3d angular = Eigen::Vector3d::Zero();

  Force() = default;
  Force(const Eigen::Vector3d& f, const Eigen::Vector3d& n) : linear(f), angular(n) {}
  explicit Force(const Vector6d& v) : linear(v.head<3>()), angular(v.tail<3>()) {}
  static Force Zero() { return Force(); }
  Vector6d toVector() const {
    Vector6d out;
    out << linear, angular;
    return out;
  }
  Force operator+(const Force& o) const { return Force(linear + o.linear, angular + o.angular); }
  Force operator-(const Force& o) const { return Force(linear - o.linear, angular - o.angular); }
  Force& operator+=(const Force& o) {
    linear += o.linear;
    angular += o.angular;
    return *this;
  }
};

inline Force Motion::crossForce(const Force& f) const {
  return Force(angular.cross(f.linear), angular.cross(f.angular) + linear.cross(f.linear));
}

// Rigid transform aMb: rotation and translation of frame b in frame a.
struct SE3 {
  Eigen::Matrix3d rotation_ = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();

  SE3() = default;
  SE3(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) : rotation_(R), translation_(p) {}
  static SE3 Identity() { return SE3(); }

  const Eigen::Matrix3d& rotation() const { return rotation_; }
  Eigen::Matrix3d& rotation() { return rotation_; }
  const Eigen::Vector3d& translation() const { return translation_; }
  Eigen::Vector3d& translation() { return translation_; }
  void rotation(const Eigen::Matrix3d& R) { rotation_ = R; }
  void translation(const Eigen::Vector3d& p) { translation_ = p; }

  SE3 operator*(const SE3& b) const {
    return SE3(rotation_ * b.rotation_, translation_ + rotation_ * b.translation_);
  }
  SE3 inverse() const {
    return SE3(rotation_.transpose(), -rotation_.transpose() * translation_);
  }
  // Point of frame b expressed in frame a.
  Eigen::Vector3d act(const Eigen::Vector3d& p) const { return rotation_ * p + translation_; }
  Eigen::Vector3d actInv(const Eigen::Vector3d& p) const {
    return rotation_.transpose() * (p - translation_);
  }
  // Motion given in b, expressed in a.
  Motion act(const Motion& m) const {
    Eigen::Vector3d w = rotation_ * m.angular;
    return Motion(rotation_ * m.linear + translation_.cross(w), w);
  }
  Motion actInv(const Motion& m) const {
    return Motion(rotation_.transpose() * (m.linear - translation_.cross(m.angular)),
                  rotation_.transpose() * m.angular);
  }
  Force act(const Force& f) const {
    Eigen::Vector3d lin = rotation_ * f.linear;
    return Force(lin, rotation_ * f.angular + translation_.cross(lin));
  }
  Force actInv(const Force& f) const {
    return Force(rotation_.transpose() * f.linear,
                 rotation_.transpose() * (f.angular - translation_.cross(f.linear)));
  }
  // Columns of a 6 x n motion matrix given in b, expressed in a.
  template <typename In, typename Out>
  void actMotionCols(const Eigen::MatrixBase<In>& in, Eigen::MatrixBase<Out> const& out_) const {
    auto& out = const_cast<Eigen::MatrixBase<Out>&>(out_);
    for (Eigen::Index c = 0; c < in.cols(); ++c) {
      Eigen::Vector3d w = rotation_ * in.col(c).template tail<3>();
      out.col(c).template head<3>() = rotation_ * in.col(c).template head<3>() + translation_.cross(w);
      out.col(c).template tail<3>() = w;
    }
  }
  template <typename In, typename Out>
  void actInvMotionCols(const Eigen::MatrixBase<In>& in, Eigen::MatrixBase<Out> const& out_) const {
    auto& out = const_cast<Eigen::MatrixBase<Out>&>(out_);
    for (Eigen::Index c = 0; c < in.cols(); ++c) {
      Eigen::Vector3d w = in.col(c).template tail<3>();
      out.col(c).template head<3>() =
          rotation_.transpose() * (in.col(c).template head<3>() - translation_.cross(w));
      out.col(c).template tail<3>() = rotation_.transpose() * w;
    }
  }
  // 6x6 matrix mapping motions of b to motions of a.
  Matrix6d toActionMatrix() const {
    Matrix6d X;
    X << rotation_, skew(translation_) * rotation_, Eigen::Matrix3d::Zero(), rotation_;
    return X;
  }
  bool isApprox(const SE3& o, double prec = 1e-12) const {
    return rotation_.isApprox(o.rotation_, prec) && (translation_ - o.translation_).norm() <= prec * (1 + translation_.norm());
  }
};

// Rigid-body inertia: mass, centre of mass (lever) and rotational inertia
// about the centre of mass, all in the body frame.
struct Inertia {
  double mass_ = 0;
  Eigen::Vector3d lever_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d inertia_ = Eigen::Matrix3d::Zero();

  Inertia() = default;
  Inertia(double m, const Eigen::Vector3d& c, const Eigen::Matrix3d& I) : mass_(m), lever_(c), inertia_(I) {}
  static Inertia Zero() { return Inertia(); }

  double mass() const { return mass_; }
  const Eigen::Vector3d& lever() const { return lever_; }
  const Eigen::Matrix3d& inertia() const { return inertia_; }

  // Momentum of a body moving with twist v.
  Force operator*(const Motion& v) const {
    Eigen::Vector3d f = mass_ * (v.linear - lever_.cross(v.angular));
    return Force(f, inertia_ * v.angular + lever_.cross(f));
  }
  // Sum of two bodies expressed in the same frame.
  Inertia operator+(const Inertia& o) const {
    double m = mass_ + o.mass_;
    if (m <= 0) return Inertia();
    Eigen::Vector3d c = (mass_ * lever_ + o.mass_ * o.lever_) / m;
    Eigen::Vector3d d1 = lever_ - c, d2 = o.lever_ - c;
    Eigen::Matrix3d I = inertia_ - mass_ * skew(d1) * skew(d1) + o.inertia_ - o.mass_ * skew(d2) * skew(d2);
    return Inertia(m, c, I);
  }
  // The same body expressed in frame a, this being given in frame b.
  Inertia se3Action(const SE3& aMb) const {
    return Inertia(mass_, aMb.act(lever_), aMb.rotation() * inertia_ * aMb.rotation().transpose());
  }
  Matrix6d matrix() const {
    Matrix6d Y;
    Eigen::Matrix3d c = skew(lever_);
    Y << mass_ * Eigen::Matrix3d::Identity(), -mass_ * c, mass_ * c, inertia_ - mass_ * c * c;
    return Y;
  }
};

// SO(3) and SE(3) exponential and logarithm. exp6/log6 map a twist
// (linear first) to the transform reached after one unit of time.
Eigen::Matrix3d exp3(const Eigen::Vector3d& w);
Eigen::Vector3d log3(const Eigen::Matrix3d& R);
SE3 exp6(const Motion& m);
Motion log6(const SE3& M);

}  // namespace rbd
