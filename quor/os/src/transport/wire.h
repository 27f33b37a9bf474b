#pragma once
// Encoding of control frames on a link: little-endian words, strings as a
// 32-bit length and bytes, every frame a 32-bit length then its kind.
#include <cstdint>
#include <cstring>
#include <string>

#include "link.h"

namespace quor {
namespace core {

constexpr uint32_t kMaxFrame = 512u << 20;

inline void put32(Bytes& b, uint32_t v) {
  uint8_t tmp[4];
  std::memcpy(tmp, &v, 4);
  b.insert(b.end(), tmp, tmp + 4);
}
inline void put64(Bytes& b, uint64_t v) {
  uint8_t tmp[8];
  std::memcpy(tmp, &v, 8);
  b.insert(b.end(), tmp, tmp + 8);
}
inline void putStr(Bytes& b, const std::string& s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Fills in the length word of a frame built from offset 0.
inline void sealFrame(Bytes& b) {
  uint32_t len = static_cast<uint32_t>(b.size() - 4);
  std::memcpy(b.data(), &len, 4);
}
inline Bytes frameStart(FrameKind kind) {
  Bytes b(4, 0);
  b.push_back(kind);
  return b;
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (end - p < static_cast<long>(sizeof(T))) {
      ok = false;
      return v;
    }
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }
  std::string str() {
    uint32_t n = get<uint32_t>();
    if (!ok || static_cast<uint64_t>(end - p) < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  bool empty() const { return p >= end; }
};

}  // namespace core
}  // namespace quor
