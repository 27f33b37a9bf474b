#pragma once
// Small rigid-body algebra of the transform store: quaternions, 3x3
// rotation matrices, vectors and rigid transforms, all in doubles.
#include <algorithm>
#include <cmath>

namespace quor {
namespace tf {

struct Vector3 {
  double x = 0;
  double y = 0;
  double z = 0;

  Vector3() = default;
  Vector3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

  Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector3 operator-() const { return {-x, -y, -z}; }
  Vector3 operator*(double s) const { return {x * s, y * s, z * s}; }
  double dot(const Vector3& o) const { return x * o.x + y * o.y + z * o.z; }
  double length() const { return std::sqrt(dot(*this)); }
};

struct Quaternion {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 0;

  Quaternion() = default;
  Quaternion(double x_, double y_, double z_, double w_) : x(x_), y(y_), z(z_), w(w_) {}

  static Quaternion getIdentity() { return {0, 0, 0, 1}; }

  double dot(const Quaternion& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
  double length2() const { return dot(*this); }
  double length() const { return std::sqrt(length2()); }
  Quaternion operator*(double s) const { return {x * s, y * s, z * s, w * s}; }
  Quaternion operator+(const Quaternion& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
  Quaternion operator-() const { return {-x, -y, -z, -w}; }
  Quaternion normalized() const { return *this * (1.0 / length()); }
  Quaternion& normalize() { return *this = normalized(); }
  bool operator==(const Quaternion& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }

  // Hamilton product: rotation o first, then this.
  Quaternion operator*(const Quaternion& o) const {
    return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y + y * o.w + z * o.x - x * o.z,
            w * o.z + z * o.w + x * o.y - y * o.x, w * o.w - x * o.x - y * o.y - z * o.z};
  }

  // Spherical interpolation towards q at r, the short way round.
  Quaternion slerp(const Quaternion& q, double r) const {
    const double s = std::sqrt(length2() * q.length2());
    const double d = dot(q);
    const double theta = std::acos(std::max(-1.0, std::min(1.0, std::fabs(d) / s)));
    if (theta == 0.0) return *this;
    const double k = 1.0 / std::sin(theta);
    const double s0 = std::sin((1.0 - r) * theta);
    const double s1 = std::sin(r * theta);
    const Quaternion other = d < 0 ? -q : q;
    return (*this * s0 + other * s1) * k;
  }
};

class Matrix3x3 {
 public:
  Matrix3x3() = default;
  Matrix3x3(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
            double m21, double m22)
      : m_{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}} {}
  explicit Matrix3x3(const Quaternion& q) { setRotation(q); }

  static Matrix3x3 getIdentity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

  double operator()(int r, int c) const { return m_[r][c]; }
  double& operator()(int r, int c) { return m_[r][c]; }

  // Rotation matrix of q; q need not be normalised (an all-zero q gives
  // NaN values).
  void setRotation(const Quaternion& q) {
    const double s = 2.0 / q.length2();
    const double xs = q.x * s, ys = q.y * s, zs = q.z * s;
    const double wx = q.w * xs, wy = q.w * ys, wz = q.w * zs;
    const double xx = q.x * xs, xy = q.x * ys, xz = q.x * zs;
    const double yy = q.y * ys, yz = q.y * zs, zz = q.z * zs;
    *this = Matrix3x3(1.0 - (yy + zz), xy - wz, xz + wy, xy + wz, 1.0 - (xx + zz), yz - wx,
                      xz - wy, yz + wx, 1.0 - (xx + yy));
  }

  // Quaternion of the rotation (trace method).
  void getRotation(Quaternion& q) const {
    const double t = m_[0][0] + m_[1][1] + m_[2][2];
    double c[4];  // x, y, z, w
    if (t > 0.0) {
      const double s = std::sqrt(t + 1.0);
      c[3] = s * 0.5;
      const double f = 0.5 / s;
      c[0] = (m_[2][1] - m_[1][2]) * f;
      c[1] = (m_[0][2] - m_[2][0]) * f;
      c[2] = (m_[1][0] - m_[0][1]) * f;
    } else {
      const int i = m_[0][0] < m_[1][1] ? (m_[1][1] < m_[2][2] ? 2 : 1) : (m_[0][0] < m_[2][2] ? 2 : 0);
      const int j = (i + 1) % 3;
      const int k = (i + 2) % 3;
      const double s = std::sqrt(m_[i][i] - m_[j][j] - m_[k][k] + 1.0);
      c[i] = s * 0.5;
      const double f = 0.5 / s;
      c[3] = (m_[k][j] - m_[j][k]) * f;
      c[j] = (m_[j][i] + m_[i][j]) * f;
      c[k] = (m_[k][i] + m_[i][k]) * f;
    }
    q = Quaternion(c[0], c[1], c[2], c[3]);
  }

  Matrix3x3 transpose() const {
    return {m_[0][0], m_[1][0], m_[2][0], m_[0][1], m_[1][1], m_[2][1], m_[0][2], m_[1][2], m_[2][2]};
  }

  Vector3 operator*(const Vector3& v) const {
    return {m_[0][0] * v.x + m_[0][1] * v.y + m_[0][2] * v.z,
            m_[1][0] * v.x + m_[1][1] * v.y + m_[1][2] * v.z,
            m_[2][0] * v.x + m_[2][1] * v.y + m_[2][2] * v.z};
  }

  Matrix3x3 operator*(const Matrix3x3& o) const {
    Matrix3x3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r.m_[i][j] = m_[i][0] * o.m_[0][j] + m_[i][1] * o.m_[1][j] + m_[i][2] * o.m_[2][j];
    return r;
  }

 private:
  double m_[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

// Rigid transform: p' = basis * p + origin.
class Transform {
 public:
  Transform() : basis_(Matrix3x3::getIdentity()) {}
  Transform(const Matrix3x3& basis, const Vector3& origin) : basis_(basis), origin_(origin) {}
  Transform(const Quaternion& rotation, const Vector3& origin) : basis_(rotation), origin_(origin) {}

  static Transform getIdentity() { return Transform(); }

  const Matrix3x3& getBasis() const { return basis_; }
  Matrix3x3& getBasis() { return basis_; }
  const Vector3& getOrigin() const { return origin_; }
  Vector3& getOrigin() { return origin_; }
  Quaternion getRotation() const {
    Quaternion q;
    basis_.getRotation(q);
    return q;
  }
  void setBasis(const Matrix3x3& b) { basis_ = b; }
  void setOrigin(const Vector3& o) { origin_ = o; }
  void setRotation(const Quaternion& q) { basis_.setRotation(q); }
  void setIdentity() { *this = Transform(); }

  Vector3 operator*(const Vector3& p) const { return basis_ * p + origin_; }
  // This after o: (this * o)(p) = this(o(p)).
  Transform operator*(const Transform& o) const {
    return Transform(basis_ * o.basis_, basis_ * o.origin_ + origin_);
  }
  Transform inverse() const {
    const Matrix3x3 inv = basis_.transpose();
    return Transform(inv, inv * -origin_);
  }

 private:
  Matrix3x3 basis_;
  Vector3 origin_;
};

}  // namespace tf
}  // namespace quor
