#pragma once
// Fixed-size vectors for the filter's interface: no allocation, float friendly.
#include <cmath>
#include <cstddef>

namespace matrix {

template <typename T, size_t M>
class Vector {
 public:
  Vector() : data_{} {}
  explicit Vector(const T (&v)[M]) {
    for (size_t i = 0; i < M; ++i) data_[i] = v[i];
  }

  T& operator()(size_t i) { return data_[i]; }
  const T& operator()(size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  static constexpr size_t size() { return M; }

  T dot(const Vector& o) const {
    T s = T(0);
    for (size_t i = 0; i < M; ++i) s += data_[i] * o.data_[i];
    return s;
  }
  T norm() const { return std::sqrt(dot(*this)); }
  bool allFinite() const {
    for (size_t i = 0; i < M; ++i)
      if (!std::isfinite(data_[i])) return false;
    return true;
  }

 private:
  T data_[M];
};

template <typename T>
class Vector3 : public Vector<T, 3> {
 public:
  Vector3() = default;
  Vector3(T x, T y, T z) {
    (*this)(0) = x;
    (*this)(1) = y;
    (*this)(2) = z;
  }
  Vector3(const Vector<T, 3>& v) : Vector<T, 3>(v) {}  // NOLINT: implicit by design
};

using Vector3f = Vector3<float>;

}  // namespace matrix
