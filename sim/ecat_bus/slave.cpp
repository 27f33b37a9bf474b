#include "sim/ecat_bus/slave.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace ecsim {
namespace {

std::vector<uint8_t> u8v(uint8_t v) { return {v}; }
std::vector<uint8_t> u16v(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> u32v(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Joint board record layout per motor (entry index base, sub, bits).
struct Entry {
  uint8_t sub;
  uint8_t bits;
};
const Entry kJointRx[] = {{1, 16}, {2, 16}, {3, 32}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 8}, {9, 8}, {10, 16}};
const Entry kJointTx[] = {{1, 16}, {2, 16}, {3, 32}, {4, 16}, {5, 16}, {6, 8}, {7, 8}, {8, 16}};
struct Entry402 {
  uint16_t index;
  uint8_t bits;
};
const Entry402 k402Rx[] = {{0x607A, 32}, {0x60FF, 32}, {0x6071, 16}, {0x6073, 16}, {0x6040, 16},
                           {0x6060, 8},  {0x0000, 8},  {0x60B0, 32}, {0x60B1, 32}, {0x60B2, 16}};
const Entry402 k402Tx[] = {{0x6064, 32}, {0x6077, 16}, {0x6041, 16}, {0x0000, 16}, {0x606C, 32}, {0x603F, 16}};

constexpr int kJointOut = 20, kJointIn = 16, k402Out = 26, k402In = 16;

}  // namespace

Slave::Slave(int p, const SlaveConfig& c, Log* log) : pos(p), cfg(c), log_(log) {
  ppm = c.driftPpm;
  clockInit = c.clockOffset;
  memset(mem, 0, sizeof mem);
  motors_.resize(size_t(std::max(1, c.motors)));
  lastOut_.assign(motors_.size(), {});
  lastGains_.assign(motors_.size(), {});
  buildOd();
  buildSii();  // lists the default PDOs of the dictionary
  powerCycle();
}

int Slave::mappedBytes(uint16_t assign) {
  auto it = od_.find(uint32_t(assign) << 8);
  if (it == od_.end()) return 0;
  int bits = 0;
  for (int k = 1; k <= it->second.value[0]; ++k) {
    auto e = od_.find((uint32_t(assign) << 8) | uint32_t(k));
    if (e == od_.end()) continue;
    const uint16_t pdo = g16(e->second.value.data());
    auto n = od_.find(uint32_t(pdo) << 8);
    if (n == od_.end()) continue;
    for (int j = 1; j <= n->second.value[0]; ++j) {
      auto m = od_.find((uint32_t(pdo) << 8) | uint32_t(j));
      if (m != od_.end()) bits += m->second.value[0];
    }
  }
  return (bits + 7) / 8;
}

void Slave::buildOd() {
  const bool joint = cfg.device == "joint_board";
  setObj(0x1000, 0, u32v(joint ? 0 : 0x00020192));
  setObj(0x1018, 0, u8v(4));
  setObj(0x1018, 1, u32v(cfg.vendor));
  setObj(0x1018, 2, u32v(cfg.product));
  setObj(0x1018, 3, u32v(cfg.revision));
  setObj(0x1018, 4, u32v(cfg.serial));
  const std::string devName = cfg.name.empty() ? (joint ? "joint board" : "drive") : cfg.name;
  setObj(0x1008, 0, std::vector<uint8_t>(devName.begin(), devName.end()));
  setObj(0x2000, 0, std::vector<uint8_t>(8, 0), true);  // scratch record for longer transfers
  setObj(0x1C00, 0, u8v(4));
  for (uint8_t k = 1; k <= 4; ++k) setObj(0x1C00, k, u8v(k));
  const int n = int(motors_.size());
  setObj(0x1C12, 0, u8v(uint8_t(n)), true);
  setObj(0x1C13, 0, u8v(uint8_t(n)), true);
  for (int m = 0; m < n; ++m) {
    setObj(0x1C12, uint8_t(m + 1), u16v(uint16_t(0x1600 + m)), true);
    setObj(0x1C13, uint8_t(m + 1), u16v(uint16_t(0x1A00 + m)), true);
    const uint16_t rx = uint16_t(0x1600 + m), tx = uint16_t(0x1A00 + m);
    if (joint) {
      setObj(rx, 0, u8v(10), true);
      for (int e = 0; e < 10; ++e)
        setObj(rx, uint8_t(e + 1), u32v((uint32_t(0x7000 + 0x10 * m) << 16) | (uint32_t(kJointRx[e].sub) << 8) | kJointRx[e].bits), true);
      setObj(tx, 0, u8v(8), true);
      for (int e = 0; e < 8; ++e)
        setObj(tx, uint8_t(e + 1), u32v((uint32_t(0x6000 + 0x10 * m) << 16) | (uint32_t(kJointTx[e].sub) << 8) | kJointTx[e].bits), true);
    } else {
      const uint16_t off = uint16_t(0x800 * m);
      setObj(rx, 0, u8v(10), true);
      for (int e = 0; e < 10; ++e)
        setObj(rx, uint8_t(e + 1), u32v((uint32_t(k402Rx[e].index ? k402Rx[e].index + off : 0) << 16) | k402Rx[e].bits), true);
      setObj(tx, 0, u8v(6), true);
      for (int e = 0; e < 6; ++e)
        setObj(tx, uint8_t(e + 1), u32v((uint32_t(k402Tx[e].index ? k402Tx[e].index + off : 0) << 16) | k402Tx[e].bits), true);
      setObj(uint16_t(0x6041 + off), 0, u16v(0x0040));
      setObj(uint16_t(0x6040 + off), 0, u16v(0), true);
      setObj(uint16_t(0x6060 + off), 0, u8v(0), true);
      setObj(uint16_t(0x6061 + off), 0, u8v(0));
      setObj(uint16_t(0x6064 + off), 0, u32v(0));
      setObj(uint16_t(0x606C + off), 0, u32v(0));
      setObj(uint16_t(0x6077 + off), 0, u16v(0));
      setObj(uint16_t(0x603F + off), 0, u16v(0));
      setObj(uint16_t(0x607A + off), 0, u32v(0), true);
      setObj(uint16_t(0x60FF + off), 0, u32v(0), true);
      setObj(uint16_t(0x6071 + off), 0, u16v(0), true);
      setObj(uint16_t(0x6073 + off), 0, u16v(0), true);
      setObj(uint16_t(0x6502 + off), 0, u32v(0x380));
    }
  }
}

void Slave::buildSii() {
  const bool joint = cfg.device == "joint_board";
  std::vector<uint8_t> s(0x80, 0);
  auto w16 = [&](size_t word, uint16_t v) { p16(&s[word * 2], v); };
  auto w32 = [&](size_t word, uint32_t v) { p32(&s[word * 2], v); };
  w32(0x08, cfg.vendor);
  w32(0x0A, cfg.product);
  w32(0x0C, cfg.revision);
  w32(0x0E, cfg.serial);
  if (cfg.coe) {
    w16(0x18, kMbxOut);
    w16(0x19, kMbxLen);
    w16(0x1A, kMbxIn);
    w16(0x1B, kMbxLen);
    w16(0x1C, 0x0004);
  }
  w16(0x3E, 0x000F);
  w16(0x3F, 0x0001);
  auto cat = [&](uint16_t type, std::vector<uint8_t> data) {
    if (data.size() & 1) data.push_back(0);
    const size_t h = s.size();
    s.resize(h + 4);
    p16(&s[h], type);
    p16(&s[h + 2], uint16_t(data.size() / 2));
    s.insert(s.end(), data.begin(), data.end());
  };
  if (!cfg.name.empty()) {
    std::vector<uint8_t> d{1, uint8_t(cfg.name.size())};
    d.insert(d.end(), cfg.name.begin(), cfg.name.end());
    cat(10, d);
  }
  std::vector<uint8_t> g(32, 0);
  g[3] = cfg.name.empty() ? 0 : 1;
  g[5] = cfg.coe ? 0x2D : 0;  // SDO, PDO assignment and configuration
  g[11] = cfg.noLrw ? 0x02 : 0;
  p16(&g[12], uint16_t(cfg.ebusCurrent));
  cat(30, g);
  const int n = int(motors_.size());
  const int outBytes = n * (joint ? kJointOut : k402Out), inBytes = n * (joint ? kJointIn : k402In);
  std::vector<uint8_t> sm(32, 0);
  auto smEntry = [&](int k, uint16_t start, uint16_t len, uint8_t ctrl, uint8_t type) {
    p16(&sm[8 * k], start);
    p16(&sm[8 * k + 2], len);
    sm[8 * k + 4] = ctrl;
    sm[8 * k + 6] = 1;
    sm[8 * k + 7] = type;
  };
  smEntry(0, cfg.coe ? kMbxOut : 0, cfg.coe ? kMbxLen : 0, 0x26, 1);
  smEntry(1, cfg.coe ? kMbxIn : 0, cfg.coe ? kMbxLen : 0, 0x22, 2);
  smEntry(2, kPdOut, uint16_t(outBytes), 0x64, 3);
  smEntry(3, kPdIn, uint16_t(inBytes), 0x20, 4);
  cat(41, sm);
  for (int dir = 0; dir < 2; ++dir) {  // 50 inputs, 51 outputs
    std::vector<uint8_t> d;
    for (int m = 0; m < n; ++m) {
      const uint16_t pdo = uint16_t((dir == 0 ? 0x1A00 : 0x1600) + m);
      std::vector<std::pair<uint32_t, uint8_t>> entries;
      for (int k = 1;; ++k) {
        auto it = od_.find((uint32_t(pdo) << 8) | uint32_t(k));
        if (it == od_.end() || k > od_[uint32_t(pdo) << 8].value[0]) break;
        const uint32_t v = g32(it->second.value.data());
        entries.push_back({v >> 8, uint8_t(v)});
      }
      const size_t h = d.size();
      d.resize(h + 8, 0);
      p16(&d[h], pdo);
      d[h + 2] = uint8_t(entries.size());
      d[h + 3] = dir == 0 ? 3 : 2;
      for (auto& e : entries) {
        const size_t q = d.size();
        d.resize(q + 8, 0);
        p16(&d[q], uint16_t(e.first >> 8));
        d[q + 2] = uint8_t(e.first);
        d[q + 5] = e.second;
      }
    }
    cat(dir == 0 ? 50 : 51, d);
  }
  s.push_back(0xff);
  s.push_back(0xff);
  sii_ = s;
}

void Slave::powerCycle() {
  memset(mem, 0, 0x1000);
  mem[0x0000] = 0x11;                 // type
  mem[0x0004] = 8;                    // FMMUs
  mem[0x0005] = 8;                    // sync managers
  mem[0x0006] = 8;                    // RAM in KiB
  mem[0x0007] = 0x0F;                 // two MII ports
  p16(mem + 0x0008, cfg.dc ? 0x000C : 0x0000);  // DC and 64-bit DC
  p16(mem + 0x0130, 0x0001);
  mbxFull_ = false;
  mbxQueue_.clear();
  lastCnt_ = 0;
  adj_ = 0;
  for (auto& m : motors_) {
    const bool f = m.fault, w = m.warning;
    const uint16_t e = m.err;
    m = Motor{};
    m.fault = f;
    m.warning = w;
    m.err = e;
  }
}

void Slave::safeOpError() {
  p16(mem + 0x0130, 0x0014);
  p16(mem + 0x0134, 0x001B);
}

int64_t Slave::systemTime(int64_t t) const {
  const int64_t local = clockInit + t + int64_t(double(t) * ppm * 1e-6);
  return local + int64_t(g64(mem + 0x0920)) + adj_;
}

void Slave::latch(int64_t t0, int64_t t1, bool port1) {
  auto local = [&](int64_t t) { return clockInit + t + int64_t(double(t) * ppm * 1e-6); };
  p32(mem + 0x0900, uint32_t(local(t0)));
  p32(mem + 0x0904, port1 ? uint32_t(local(t1)) : 0u);
  p32(mem + 0x0908, 0);
  p32(mem + 0x090C, 0);
  p64(mem + 0x0918, uint64_t(local(t0)));
}

void Slave::refreshRegs(uint16_t ado, uint16_t len, int64_t t) {
  const uint32_t end = uint32_t(ado) + len;
  auto touches = [&](uint16_t a, uint16_t n) { return ado < a + n && end > a; };
  if (touches(0x0110, 2)) {
    uint16_t st = 0x0010 | 0x0200;  // port 0: link, communication
    if (port1Link || port1Open) st |= 0x0020 | 0x0800;
    else st |= 0x0400;  // port 1 loop closed
    st |= 0x1000 | 0x4000;  // ports 2 and 3 closed
    p16(mem + 0x0110, st);
  }
  if (touches(0x0910, 8)) p64(mem + 0x0910, uint64_t(systemTime(t)));
  if (touches(0x080D, 1)) mem[0x080D] = mbxFull_ ? 0x08 : 0x00;
  if (touches(0x0805, 1)) mem[0x0805] = 0x00;
}

int Slave::physRead(uint16_t ado, uint8_t* data, uint16_t len, bool orInto, int64_t t) {
  if (uint32_t(ado) + len > kMem) return 0;
  // The send mailbox can only be read while it holds a reply.
  const bool mbx = ado < kMbxIn + kMbxLen && uint32_t(ado) + len > kMbxIn && cfg.coe;
  if (mbx && !mbxFull_) return 0;
  refreshRegs(ado, len, t);
  for (uint16_t i = 0; i < len; ++i) data[i] = orInto ? uint8_t(data[i] | mem[ado + i]) : mem[ado + i];
  if (mbx && uint32_t(ado) + len >= kMbxIn + kMbxLen) {
    mbxFull_ = false;
    if (!mbxQueue_.empty()) queueReply({});
  }
  return 1;
}

static bool writable(uint32_t a) {
  return (a >= 0x0010 && a < 0x0014) || (a >= 0x0100 && a < 0x0104) || (a >= 0x0120 && a < 0x0122) ||
         (a >= 0x0300 && a < 0x0314) || (a >= 0x0500 && a < 0x0508) || (a >= 0x0600 && a < 0x0700) ||
         (a >= 0x0800 && a < 0x0880 && (a & 7) != 5) || (a >= 0x0900 && a < 0x0904) || (a >= 0x0910 && a < 0x0918) ||
         (a >= 0x0920 && a < 0x0930) || (a >= 0x0980 && a < 0x09B0) || (a >= 0x1000 && a < kMem);
}

int Slave::physWrite(uint16_t ado, const uint8_t* data, uint16_t len, int64_t t) {
  if (uint32_t(ado) + len > kMem) return 0;
  const uint32_t end = uint32_t(ado) + len;
  auto touches = [&](uint32_t a, uint32_t n) { return ado < a + n && end > a; };
  if (touches(0x0910, 8)) {
    // Time of the reference as it passes: follow it (drift compensation).
    uint8_t tmp[8];
    memcpy(tmp, mem + 0x0910, 8);
    for (uint32_t a = ado; a < end; ++a)
      if (a >= 0x0910 && a < 0x0918) tmp[a - 0x0910] = data[a - ado];
    const int64_t want = int64_t(g64(tmp)) + int32_t(g32(mem + 0x0928));
    adj_ += want - systemTime(t);
  }
  for (uint32_t a = ado; a < end; ++a) {
    if (a >= 0x0910 && a < 0x0918) continue;
    if (writable(a)) mem[a] = data[a - ado];
  }
  if (touches(0x0120, 1)) alControl(g16(mem + 0x0120));
  if (touches(0x0300, 0x14)) memset(mem + 0x0300, 0, 0x14);
  if (touches(0x0502, 2)) siiCommand();
  if (touches(0x0981, 1)) {
    char b[256];
    snprintf(b, sizeof b,
             "{\"ev\":\"sync\",\"slave\":%d,\"activation\":%u,\"cycle0\":%u,\"cycle1\":%u,\"start\":%llu,\"systime\":%lld}",
             pos, mem[0x0981], g32(mem + 0x09A0), g32(mem + 0x09A4), (unsigned long long)g64(mem + 0x0990),
             (long long)systemTime(t));
    emit(b);
  }
  if (cfg.coe && ado < kMbxOut + kMbxLen && end >= kMbxOut + kMbxLen) mailboxIn();
  return 1;
}

void Slave::logical(uint32_t addr, uint8_t* data, uint16_t len, bool wr, bool rd, bool* wHit, bool* rHit, int64_t t) {
  for (int f = 0; f < 16; ++f) {
    const uint8_t* r = mem + 0x0600 + 16 * f;
    if (!(r[12] & 1)) continue;
    const uint32_t ls = g32(r), ll = g16(r + 4), ps = g16(r + 8);
    const uint8_t type = r[11];
    const uint32_t lo = std::max(ls, addr), hi = std::min(ls + ll, addr + len);
    if (lo >= hi) continue;
    for (uint32_t x = lo; x < hi; ++x) {
      const uint32_t phys = ps + (x - ls);
      if (phys >= kMem) continue;
      // Outputs are taken only in OP; below it the application has the
      // output sync manager switched off and the write is not counted.
      if (wr && (type & 2) && (g16(mem + 0x0130) & 0x0f) == 8) {
        mem[phys] = data[x - addr];
        *wHit = true;
      }
    }
    (void)t;
  }
  for (int f = 0; f < 16; ++f) {
    const uint8_t* r = mem + 0x0600 + 16 * f;
    if (!(r[12] & 1)) continue;
    const uint32_t ls = g32(r), ll = g16(r + 4), ps = g16(r + 8);
    const uint8_t type = r[11];
    const uint32_t lo = std::max(ls, addr), hi = std::min(ls + ll, addr + len);
    if (lo >= hi) continue;
    for (uint32_t x = lo; x < hi; ++x) {
      const uint32_t phys = ps + (x - ls);
      if (phys >= kMem) continue;
      if (rd && (type & 1)) {
        data[x - addr] = mem[phys];
        *rHit = true;
      }
    }
  }
}

void Slave::alControl(uint16_t v) {
  const uint8_t req = v & 0x0f;
  const bool ack = v & 0x10;
  uint16_t st = g16(mem + 0x0130);
  const uint8_t cur = st & 0x0f;
  auto done = [&](uint8_t state, uint16_t code) {
    p16(mem + 0x0130, uint16_t(state | (code ? 0x10 : 0)));
    p16(mem + 0x0134, code);
    char b[160];
    snprintf(b, sizeof b, "{\"ev\":\"al\",\"slave\":%d,\"control\":%u,\"status\":%u,\"code\":%u}", pos, v,
             g16(mem + 0x0130), code);
    emit(b);
  };
  if ((st & 0x10) && !ack) {
    done(cur, g16(mem + 0x0134));  // an error must be acknowledged first
    return;
  }
  auto r = refuse.find(req);
  if (r != refuse.end() && r->second > 0) {
    r->second--;
    done(cur, 0x0011);
    return;
  }
  switch (req) {
    case 1:
      done(1, 0);
      return;
    case 2: {
      if (cur == 1 && cfg.coe) {
        const uint8_t* s0 = mem + 0x0800;
        const uint8_t* s1 = mem + 0x0808;
        if (g16(s0) != kMbxOut || g16(s0 + 2) != kMbxLen || !(s0[6] & 1) || g16(s1) != kMbxIn ||
            g16(s1 + 2) != kMbxLen || !(s1[6] & 1)) {
          done(1, 0x0016);
          return;
        }
      }
      done(2, 0);
      return;
    }
    case 4: {
      if (cur == 1) {
        done(cur, 0x0011);
        return;
      }
      if (cur == 2) {
        const int ob = mappedBytes(0x1C12), ib = mappedBytes(0x1C13);
        const uint8_t* s2 = mem + 0x0810;
        const uint8_t* s3 = mem + 0x0818;
        if (g16(s2 + 2) != ob || (ob && (!(s2[6] & 1) || g16(s2) != kPdOut))) {
          done(2, 0x001D);
          return;
        }
        if (g16(s3 + 2) != ib || (ib && (!(s3[6] & 1) || g16(s3) != kPdIn))) {
          done(2, 0x001E);
          return;
        }
      }
      done(4, 0);
      return;
    }
    case 8:
      if (cur == 4 || cur == 8) done(8, 0);
      else done(cur, 0x0011);
      return;
    case 3:
      done(cur, 0x0013);
      return;
    default:
      done(cur, 0x0012);
  }
}

void Slave::siiCommand() {
  const uint16_t c = g16(mem + 0x0502);
  if (c & 0x0100) {
    const uint32_t word = g32(mem + 0x0504);
    for (int k = 0; k < 4; ++k) {
      const size_t b = size_t(word) * 2 + size_t(k);
      mem[0x0508 + k] = b < sii_.size() ? sii_[b] : 0xff;
    }
  }
  p16(mem + 0x0502, 0x0000);  // done, not busy, 4-byte reads
}

void Slave::queueReply(std::vector<uint8_t> r) {
  if (!r.empty()) mbxQueue_.push_back(std::move(r));
  if (mbxFull_ || mbxQueue_.empty()) return;
  std::vector<uint8_t> m = std::move(mbxQueue_.front());
  mbxQueue_.pop_front();
  memset(mem + kMbxIn, 0, kMbxLen);
  memcpy(mem + kMbxIn, m.data(), std::min<size_t>(m.size(), kMbxLen));
  mbxFull_ = true;
}

void Slave::mailboxIn() {
  uint8_t m[kMbxLen];
  memcpy(m, mem + kMbxOut, kMbxLen);
  const uint16_t len = g16(m);
  const uint8_t type = m[5] & 0x0f, cnt = (m[5] >> 4) & 7;
  if (len + 6 > kMbxLen || len < 2) return;
  if (cnt != 0 && cnt == lastCnt_ && !lastReply_.empty()) {
    queueReply(lastReply_);  // a repeated request gets the same answer again
    return;
  }
  lastCnt_ = cnt;
  std::vector<uint8_t> r;
  if (type != 3) {
    r.assign(12, 0);
    p16(&r[0], 4);
    r[5] = 0x00;
    p16(&r[6], 0x0001);
    p16(&r[8], 0x0002);  // unsupported protocol
  } else {
    r = sdo(m, len);
  }
  if (r.empty()) return;
  lastReply_ = r;
  queueReply(r);
}

// Abort code for an entry that is not there: no such object or no such sub-index.
uint32_t Slave::missing(uint16_t idx) const {
  auto lb = od_.lower_bound(uint32_t(idx) << 8);
  return lb != od_.end() && (lb->first >> 8) == idx ? 0x06090011 : 0x06020000;
}

uint32_t Slave::odRead(uint16_t idx, uint8_t sub, std::vector<uint8_t>* out) {
  auto it = od_.find((uint32_t(idx) << 8) | sub);
  if (it == od_.end()) return missing(idx);
  *out = it->second.value;
  return 0;
}

uint32_t Slave::odWrite(uint16_t idx, uint8_t sub, const uint8_t* p, size_t n) {
  auto it = od_.find((uint32_t(idx) << 8) | sub);
  if (it == od_.end()) return missing(idx);
  if (!it->second.writable) return 0x06010002;
  if (n != it->second.value.size()) return 0x06070010;
  const bool mapping = idx == 0x1C12 || idx == 0x1C13 || (idx >= 0x1600 && idx < 0x1800) || (idx >= 0x1A00 && idx < 0x1C00);
  if (mapping && (g16(mem + 0x0130) & 0x0f) != 2) return 0x08000022;
  if ((idx == 0x1C12 || idx == 0x1C13) && sub > 0) {
    const uint16_t pdo = g16(p);
    const uint16_t base = idx == 0x1C12 ? 0x1600 : 0x1A00;
    if (pdo < base || pdo >= base + 0x200 || od_.find(uint32_t(pdo) << 8) == od_.end()) return 0x06090030;
  }
  if ((idx == 0x1C12 || idx == 0x1C13) && sub == 0) {
    if (p[0] > 0 && od_.find((uint32_t(idx) << 8) | p[0]) == od_.end()) return 0x06090030;
  }
  it->second.value.assign(p, p + n);
  return 0;
}

std::vector<uint8_t> Slave::sdo(const uint8_t* m, uint16_t len) {
  std::vector<uint8_t> r(16, 0);
  r[5] = uint8_t(0x03 | (m[5] & 0x70));
  p16(&r[6], 0x3000);  // SDO response
  const uint8_t cmd = m[8];
  const uint16_t idx = g16(m + 9);
  const uint8_t sub = m[11];
  p16(&r[9], idx);
  r[11] = sub;
  p16(&r[0], 10);
  auto abort = [&](uint32_t code) {
    r[8] = 0x80;
    p32(&r[12], code);
    char b[200];
    snprintf(b, sizeof b, "{\"ev\":\"sdo\",\"slave\":%d,\"op\":\"%s\",\"index\":%u,\"sub\":%u,\"abort\":%u}", pos,
             (cmd >> 5) == 1 ? "write" : "read", idx, sub, code);
    emit(b);
    return r;
  };
  if (len < 10 || (g16(m + 6) >> 12) != 2) return abort(0x05040001);
  if (cmd & 0x10) return abort(0x06010000);  // no complete access
  const int ccs = cmd >> 5;
  if (ccs == 1) {
    const uint8_t* data;
    size_t n;
    if (cmd & 0x02) {
      n = (cmd & 0x01) ? 4 - ((cmd >> 2) & 3) : 4;
      data = m + 12;
    } else {
      n = g32(m + 12);
      if (n > size_t(len) - 10 || n > kMbxLen - 16u) return abort(0x05040001);
      data = m + 16;
    }
    const uint32_t a = odWrite(idx, sub, data, n);
    if (a) return abort(a);
    r[8] = 0x60;
    char b[260];
    snprintf(b, sizeof b, "{\"ev\":\"sdo\",\"slave\":%d,\"op\":\"write\",\"index\":%u,\"sub\":%u,\"data\":\"%s\"}", pos,
             idx, sub, hex(data, n).c_str());
    emit(b);
    return r;
  }
  if (ccs == 2) {
    std::vector<uint8_t> v;
    const uint32_t a = odRead(idx, sub, &v);
    if (a) return abort(a);
    if (v.size() <= 4) {
      r[8] = uint8_t(0x43 | ((4 - v.size()) << 2));
      memcpy(&r[12], v.data(), v.size());
    } else {
      r.resize(16 + v.size());
      r[8] = 0x41;
      p32(&r[12], uint32_t(v.size()));
      memcpy(&r[16], v.data(), v.size());
      p16(&r[0], uint16_t(10 + v.size()));
    }
    char b[260];
    snprintf(b, sizeof b, "{\"ev\":\"sdo\",\"slave\":%d,\"op\":\"read\",\"index\":%u,\"sub\":%u,\"data\":\"%s\"}", pos,
             idx, sub, hex(v.data(), v.size()).c_str());
    emit(b);
    return r;
  }
  return abort(0x05040001);
}

void Slave::setMotorFault(int m, bool fault, bool warning, uint16_t err) {
  if (m < 0 || m >= int(motors_.size())) return;
  Motor& mo = motors_[size_t(m)];
  mo.fault = fault;
  mo.warning = warning;
  mo.err = err;
  if (fault) {
    mo.faultLatched = true;
    mo.enabled = false;
  }
}

void Slave::step(int64_t t) {
  const double dt = lastStep_ < 0 ? 0.0 : double(t - lastStep_) * 1e-9;
  lastStep_ = t;
  const uint8_t st = g16(mem + 0x0130) & 0x0f;
  const bool op = st == 8, safe = st == 4 || st == 8;
  isr_++;
  if (cfg.device == "joint_board") stepJoint(dt, op, safe);
  else step402(dt, op, safe);
}

void Slave::stepJoint(double dt, bool op, bool safe) {
  for (size_t i = 0; i < motors_.size(); ++i) {
    Motor& m = motors_[i];
    uint8_t* o = mem + kPdOut + kJointOut * i;
    uint8_t* in = mem + kPdIn + kJointIn * i;
    if (op) {
      // Changed output records are logged; without a log the cycle skips
      // the copy and the formatting (it runs beside the master on a busy
      // machine).
      if (logging() && !std::equal(o, o + kJointOut, lastOut_[i].begin(), lastOut_[i].end())) {
        std::vector<uint8_t> rec(o, o + kJointOut);
        lastOut_[i] = rec;
        char b[200];
        snprintf(b, sizeof b, "{\"ev\":\"out\",\"slave\":%d,\"motor\":%zu,\"record\":\"%s\"}", pos, i,
                 hex(o, kJointOut).c_str());
        emit(b);
        // What the motor is told, when it changes: control word, gains, mode
        // and whether a torque is commanded (time on the engine's clock).
        const int16_t tau = int16_t(g16(o + 2)), kp = int16_t(g16(o + 10)), kd = int16_t(g16(o + 12));
        std::vector<int> gains = {int(g16(o)), kp, kd, int(o[16]), tau == 0};
        if (log_ && *log_ && gains != lastGains_[i]) {
          lastGains_[i] = gains;
          snprintf(b, sizeof b,
                   "{\"ev\":\"gains\",\"t\":%lld,\"slave\":%d,\"motor\":%zu,\"cw\":%d,\"tau\":%d,\"kp\":%d,"
                   "\"kd\":%d,\"mode\":%d}",
                   (long long)lastStep_, pos, i, gains[0], int(tau), int(kp), int(kd), gains[3]);
          emit(b);
        }
      }
      const uint16_t cw = g16(o);
      if (cw == 0x80 && !m.fault) m.faultLatched = false;
      if (cw == 0x800 && !m.faultLatched) m.enabled = true;
      if (cw == 0) m.enabled = false;
      if (m.faultLatched) m.enabled = false;
      const uint8_t mode = o[16];
      const double tp = int32_t(g32(o + 4)) * 1e-4, tv = int16_t(g16(o + 8)) * 1e-2;
      const double prev = m.pos;
      if (m.enabled) {
        m.mode = mode;
        // A motor turns no faster than its top speed and stops at its range.
        auto limit = [&](double next) {
          if (cfg.maxSpeed > 0) next = std::max(prev - cfg.maxSpeed * dt, std::min(prev + cfg.maxSpeed * dt, next));
          if (i < cfg.stops.size()) next = std::max(cfg.stops[i].first, std::min(cfg.stops[i].second, next));
          else if (cfg.stopRad > 0) next = std::max(-cfg.stopRad, std::min(cfg.stopRad, next));
          return next;
        };
        if (mode == 10 || mode == 8) {
          const double k = std::min(1.0, dt / 0.01);
          m.pos = limit(m.pos + (tp - m.pos) * k);
          m.vel = dt > 0 ? (m.pos - prev) / dt : 0;
        } else if (mode == 9) {
          const double free = m.pos + tv * dt;
          m.pos = limit(free);
          m.vel = m.pos == free ? tv : dt > 0 ? (m.pos - prev) / dt : 0;
        } else {
          m.vel = 0;
        }
        // The current of the board's PD law (kp, kd in 0.1 current units per
        // rad and rad/s) plus the feed-forward: what the motor pushes with,
        // against a stop too.
        const double kp = int16_t(g16(o + 10)) * 0.1, kd = int16_t(g16(o + 12)) * 0.1;
        m.torque = int16_t(g16(o + 2)) * 1e-2;
        if (mode == 10 || mode == 8) m.torque += kp * (tp - m.pos) + kd * (tv - m.vel);
      } else {
        m.vel = 0;
        m.torque = 0;
      }
      // Side channel.
      const uint8_t req = o[17];
      uint8_t echo = 0;
      uint16_t data = 0;
      if (!noEcho) {
        if (req >= 0x80 && req <= 0x86) {
          echo = req;
          data = uint16_t((req << 8) | (pos << 4) | i);
        } else if (req == 3) {
          if (g16(o + 18) == cfg.guard) {
            echo = 3;
            data = cfg.confirm;
            if (in[13] != 3) {
              m.pos = std::fmod(m.pos, 2 * M_PI);
              char b[120];
              snprintf(b, sizeof b, "{\"ev\":\"clear_multiturn\",\"slave\":%d,\"motor\":%zu}", pos, i);
              emit(b);
            }
          }
        }
      }
      in[13] = echo;
      p16(in + 14, data);
    }
    if (safe) {
      m.sw = uint16_t((m.enabled ? 0x0100 : 0) | (m.faultLatched || m.fault ? 0x0008 : 0) | (m.warning ? 0x0080 : 0));
      p16(in, m.sw);
      p16(in + 2, uint16_t(int16_t(std::max(-32768.0, std::min(32767.0, m.torque * 100)))));
      p32(in + 4, uint32_t(int32_t(std::llround(m.pos * 1e4))));
      p16(in + 8, uint16_t(int16_t(std::max(-32768.0, std::min(32767.0, m.vel * 100)))));
      p16(in + 10, (m.fault || m.warning) ? m.err : 0);
      in[12] = m.enabled ? m.mode : 0;
    }
  }
}

void Slave::step402(double dt, bool op, bool safe) {
  for (size_t i = 0; i < motors_.size(); ++i) {
    Motor& m = motors_[i];
    uint8_t* o = mem + kPdOut + k402Out * i;
    uint8_t* in = mem + kPdIn + k402In * i;
    const uint16_t off = uint16_t(0x800 * i);
    if (op) {
      if (logging() && !std::equal(o, o + k402Out, lastOut_[i].begin(), lastOut_[i].end())) {
        std::vector<uint8_t> rec(o, o + k402Out);
        lastOut_[i] = rec;
        char b[200];
        snprintf(b, sizeof b, "{\"ev\":\"out\",\"slave\":%d,\"motor\":%zu,\"record\":\"%s\"}", pos, i,
                 hex(o, k402Out).c_str());
        emit(b);
      }
      const uint16_t cw = g16(o + 12);
      const bool resetEdge = (cw & 0x80) && !(m.lastCw & 0x80);
      m.lastCw = cw;
      uint16_t s = m.sw & 0x6f;
      if (m.fault) s = 0x0008;
      else if (s == 0x0008) s = resetEdge ? 0x0040 : 0x0008;
      else if (!(cw & 0x02)) s = 0x0040;  // disable voltage
      else if ((cw & 0x8f) == 0x06) s = 0x0021;
      else if ((cw & 0x8f) == 0x07 && (s == 0x0021 || s == 0x0027)) s = 0x0023;
      else if ((cw & 0x8f) == 0x0f && (s == 0x0021 || s == 0x0023 || s == 0x0027)) s = 0x0027;  // 3 then 4
      m.sw = uint16_t(s | (m.warning ? 0x0080 : 0));
      m.enabled = s == 0x0027;
      m.mode = uint8_t(g16(o + 14));
      const double tp = int32_t(g32(o)), tv = int32_t(g32(o + 4)), tt = int16_t(g16(o + 8));
      const double po = int32_t(g32(o + 16)), vo = int32_t(g32(o + 20)), to = int16_t(g16(o + 24));
      if (m.enabled) {
        if (m.mode == 10) {
          m.torque = tt + to;
          m.vel += m.torque * 100.0 * dt;
          m.pos += m.vel * dt;
        } else if (m.mode == 9) {
          m.vel = tv + vo;
          m.pos += m.vel * dt;
          m.torque = to;
        } else if (m.mode == 8) {
          const double prev = m.pos;
          m.pos += (tp + po - m.pos) * std::min(1.0, dt / 0.01);
          m.vel = dt > 0 ? (m.pos - prev) / dt : 0;
          m.torque = to;
        }
      } else {
        m.vel = 0;
        m.torque = 0;
      }
      setObj(uint16_t(0x6040 + off), 0, u16v(cw), true);
    }
    if (safe) {
      p32(in, uint32_t(int32_t(std::llround(m.pos))));
      p16(in + 4, uint16_t(int16_t(std::max(-32768.0, std::min(32767.0, m.torque)))));
      p16(in + 6, m.sw);
      p16(in + 8, 0);
      p32(in + 10, uint32_t(int32_t(std::llround(m.vel))));
      p16(in + 14, (m.fault || m.warning) ? m.err : 0);
    }
    setObj(uint16_t(0x6041 + off), 0, u16v(m.sw));
    setObj(uint16_t(0x6061 + off), 0, u8v(m.mode));
    setObj(uint16_t(0x6064 + off), 0, u32v(uint32_t(int32_t(std::llround(m.pos)))));
    setObj(uint16_t(0x606C + off), 0, u32v(uint32_t(int32_t(std::llround(m.vel)))));
    setObj(uint16_t(0x603F + off), 0, u16v((m.fault || m.warning) ? m.err : 0));
  }
}

}  // namespace ecsim
