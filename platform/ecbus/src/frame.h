#pragma once
// EtherCAT frame and datagram codec of the bus layer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace ecbus {

constexpr uint16_t kEtherType = 0x88A4;
constexpr size_t kEthHeader = 14;
constexpr size_t kEcHeader = 2;
constexpr size_t kDgHeader = 10;
constexpr size_t kWkcSize = 2;
constexpr size_t kMaxFrame = 1514;
constexpr size_t kMinFrame = 60;
// Largest datagram payload in one frame.
constexpr size_t kMaxDgData = kMaxFrame - kEthHeader - kEcHeader - kDgHeader - kWkcSize;

enum Cmd : uint8_t {
  NOP = 0, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW
};

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | (uint64_t(rd32(p + 4)) << 32); }
inline void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void wr32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void wr64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

struct FrameBuilder {
  uint8_t buf[kMaxFrame];
  size_t len = 0;
  size_t lastHeader = 0;

  void start() {
    memset(buf, 0xff, 6);  // broadcast destination
    static const uint8_t src[6] = {0x02, 0x45, 0x43, 0x42, 0x55, 0x53};
    memcpy(buf + 6, src, 6);
    buf[12] = uint8_t(kEtherType >> 8);
    buf[13] = uint8_t(kEtherType);
    len = kEthHeader + kEcHeader;
    lastHeader = 0;
  }
  // Appends one datagram; returns the offset of its data, or 0 when it does not fit.
  size_t add(uint8_t cmd, uint8_t idx, uint32_t addr, const void* data, uint16_t dlen) {
    if (dlen > 0x7ff || len + kDgHeader + dlen + kWkcSize > kMaxFrame) return 0;
    if (lastHeader) buf[lastHeader + 7] |= 0x80;  // more datagrams follow
    uint8_t* h = buf + len;
    h[0] = cmd;
    h[1] = idx;
    wr32(h + 2, addr);
    wr16(h + 6, dlen);
    wr16(h + 8, 0);
    lastHeader = len;
    const size_t off = len + kDgHeader;
    if (data) memcpy(buf + off, data, dlen);
    else memset(buf + off, 0, dlen);
    wr16(buf + off + dlen, 0);
    len = off + dlen + kWkcSize;
    return off;
  }
  size_t finish() {
    const size_t ecLen = len - kEthHeader - kEcHeader;
    wr16(buf + kEthHeader, uint16_t((ecLen & 0x7ff) | (1u << 12)));
    if (len < kMinFrame) {
      memset(buf + len, 0, kMinFrame - len);
      return kMinFrame;
    }
    return len;
  }
};

struct Datagram {
  uint8_t cmd;
  uint8_t idx;
  uint32_t addr;
  uint16_t len;
  size_t dataOff;  // offset of the data in the frame
  uint16_t wkc;
};

// Splits a frame into datagrams, never reading past n. False when malformed.
inline bool parseFrame(const uint8_t* f, size_t n, Datagram* out, int maxOut, int* count) {
  *count = 0;
  if (n < kEthHeader + kEcHeader) return false;
  if (!(f[12] == 0x88 && f[13] == 0xA4)) return false;
  const uint16_t eh = rd16(f + kEthHeader);
  if (((eh >> 12) & 0xf) != 1) return false;
  const size_t ecLen = eh & 0x7ff;
  if (kEthHeader + kEcHeader + ecLen > n) return false;
  const size_t end = kEthHeader + kEcHeader + ecLen;
  size_t p = kEthHeader + kEcHeader;
  for (;;) {
    if (p + kDgHeader > end) return false;
    const uint16_t l = rd16(f + p + 6);
    const size_t dlen = l & 0x7ff;
    if (p + kDgHeader + dlen + kWkcSize > end) return false;
    if (*count >= maxOut) return false;
    Datagram& d = out[(*count)++];
    d.cmd = f[p];
    d.idx = f[p + 1];
    d.addr = rd32(f + p + 2);
    d.len = uint16_t(dlen);
    d.dataOff = p + kDgHeader;
    d.wkc = rd16(f + p + kDgHeader + dlen);
    p += kDgHeader + dlen + kWkcSize;
    if (!(l & 0x8000)) break;
  }
  return true;
}

}  // namespace ecbus
