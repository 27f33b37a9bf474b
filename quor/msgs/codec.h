#pragma once
// Binary encoding primitives shared by the generated message classes.
// Encoding writes unchecked: serialize() checks the whole length first.
// Decoding checks every count and length against the bytes that remain
// before it allocates or reads anything.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quor/os/msg.h"
#include "quor/os/serialization.h"
#include "quor/os/time.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "message encoding assumes a little-endian host"
#endif

namespace quor {
namespace msgs {

[[noreturn]] inline void overrun() {
  throw quor::serialization::StreamOverrunException("Buffer Overrun");
}

// Refuses a buffer that cannot take `length` bytes, before anything is written.
inline void checkOutput(int size, uint32_t length) {
  if (size < 0 || static_cast<uint32_t>(size) < length) overrun();
}

// ---- encoding ------------------------------------------------------------

template <class T>
inline void put(uint8_t*& p, T v) {
  std::memcpy(p, &v, sizeof(T));
  p += sizeof(T);
}
inline void put(uint8_t*& p, bool v) { *p++ = v ? 1 : 0; }
inline void put(uint8_t*& p, const quor::Time& t) {
  put(p, t.sec);
  put(p, t.nsec);
}
inline void put(uint8_t*& p, const quor::Duration& d) {
  put(p, d.sec);
  put(p, d.nsec);
}
inline void put(uint8_t*& p, const std::string& s) {
  put(p, static_cast<uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}

// Variable array of numbers: count, then one block.
template <class T>
inline void putArray(uint8_t*& p, const std::vector<T>& v) {
  put(p, static_cast<uint32_t>(v.size()));
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  p += v.size() * sizeof(T);
}
inline void putArray(uint8_t*& p, const std::vector<std::string>& v) {
  put(p, static_cast<uint32_t>(v.size()));
  for (const auto& s : v) put(p, s);
}

// Fixed array of numbers: exactly N elements, no count. A vector that a
// caller resized is cut or padded with zeros so the layout never shifts.
template <class T>
inline void putFixed(uint8_t*& p, const std::vector<T>& v, size_t n) {
  size_t have = v.size() < n ? v.size() : n;
  if (have) std::memcpy(p, v.data(), have * sizeof(T));
  if (have < n) std::memset(p + have * sizeof(T), 0, (n - have) * sizeof(T));
  p += n * sizeof(T);
}
inline void putFixed(uint8_t*& p, const std::vector<std::string>& v, size_t n) {
  static const std::string empty;
  for (size_t i = 0; i < n; ++i) put(p, i < v.size() ? v[i] : empty);
}

inline uint32_t stringsLength(const std::vector<std::string>& v) {
  uint32_t n = 4 * static_cast<uint32_t>(v.size());
  for (const auto& s : v) n += static_cast<uint32_t>(s.size());
  return n;
}

// ---- decoding ------------------------------------------------------------

class Decoder {
 public:
  Decoder(const uint8_t* buffer, int size) : begin_(buffer), p_(buffer), end_(buffer) {
    if (size < 0) overrun();
    end_ = buffer + size;
  }

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  int consumed() const { return static_cast<int>(p_ - begin_); }

  void need(uint64_t n) const {
    if (n > remaining()) overrun();
  }

  template <class T>
  void get(T& v) {
    need(sizeof(T));
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
  }
  // Any non-zero byte is true; a C++ bool never holds another value.
  void get(bool& v) {
    need(1);
    v = *p_++ != 0;
  }
  void get(quor::Time& t) {
    get(t.sec);
    get(t.nsec);
  }
  void get(quor::Duration& d) {
    get(d.sec);
    get(d.nsec);
  }
  void get(std::string& s) {
    uint32_t n;
    get(n);
    need(n);
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
  }

  // Element count of a variable array, refused when the elements cannot
  // fit in what remains (each takes at least min_element bytes).
  uint32_t count(uint32_t min_element) {
    uint32_t n;
    get(n);
    need(static_cast<uint64_t>(n) * (min_element ? min_element : 1));
    return n;
  }

  template <class T>
  void getArray(std::vector<T>& v) {
    uint32_t n = count(sizeof(T));
    v.resize(n);
    if (n) std::memcpy(v.data(), p_, size_t(n) * sizeof(T));
    p_ += size_t(n) * sizeof(T);
  }
  void getArray(std::vector<std::string>& v) {
    uint32_t n = count(4);
    v.resize(n);
    for (auto& s : v) get(s);
  }

  template <class T>
  void getFixed(std::vector<T>& v, size_t n) {
    need(uint64_t(n) * sizeof(T));
    if (v.size() != n) v.resize(n);
    std::memcpy(v.data(), p_, n * sizeof(T));
    p_ += n * sizeof(T);
  }
  void getFixed(std::vector<std::string>& v, size_t n) {
    if (v.size() != n) v.resize(n);
    for (auto& s : v) get(s);
  }

 private:
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace msgs
}  // namespace quor
