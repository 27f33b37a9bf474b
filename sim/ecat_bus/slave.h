#pragma once
// One simulated slave controller and the device behind it.
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ecsim {

using Log = std::function<void(const std::string&)>;

inline uint16_t g16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t g32(const uint8_t* p) { return uint32_t(g16(p)) | (uint32_t(g16(p + 2)) << 16); }
inline uint64_t g64(const uint8_t* p) { return uint64_t(g32(p)) | (uint64_t(g32(p + 4)) << 32); }
inline void p16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void p32(uint8_t* p, uint32_t v) { p16(p, uint16_t(v)); p16(p + 2, uint16_t(v >> 16)); }
inline void p64(uint8_t* p, uint64_t v) { p32(p, uint32_t(v)); p32(p + 4, uint32_t(v >> 32)); }

struct SlaveConfig {
  std::string device = "joint_board";  // joint_board | cia402
  std::string name;
  uint32_t vendor = 0, product = 0, revision = 0, serial = 0;
  int motors = 4;
  uint16_t guard = 0x5AA5, confirm = 0xA55A;
  bool noLrw = false, dc = true, coe = true;
  int64_t clockOffset = 0;
  double driftPpm = 0;
  int16_t ebusCurrent = 0;
  // Joint boards: the motors' mechanical range (+-stopRad, rad) and top speed
  // (rad/s); 0 leaves either unbounded. `stops` (one [lo, hi] per motor,
  // rad) gives each motor its own range instead.
  double stopRad = 0, maxSpeed = 0;
  std::vector<std::pair<double, double>> stops;
};

// Object dictionary entry.
struct Obj {
  std::vector<uint8_t> value;
  bool writable = false;
};

constexpr uint16_t kMbxOut = 0x1000, kMbxIn = 0x1080, kMbxLen = 128;
constexpr uint16_t kPdOut = 0x1100, kPdIn = 0x1400;
constexpr int kMem = 0x2000;

class Slave {
 public:
  Slave(int pos, const SlaveConfig& c, Log* log);
  int pos;  // 1-based
  SlaveConfig cfg;

  // Datagram work on this slave's memory; return work-counter increments.
  int physRead(uint16_t ado, uint8_t* data, uint16_t len, bool orInto, int64_t t);
  int physWrite(uint16_t ado, const uint8_t* data, uint16_t len, int64_t t);
  // Logical access through the FMMUs: read/write hits.
  void logical(uint32_t addr, uint8_t* data, uint16_t len, bool wr, bool rd, bool* wHit, bool* rHit, int64_t t);
  uint16_t address() const { return g16(mem + 0x10); }

  void step(int64_t t);
  int64_t systemTime(int64_t t) const;
  void latch(int64_t tPort0, int64_t tPort1, bool port1);

  // Faults and state.
  void powerCycle();
  void safeOpError();
  std::map<int, int> refuse;  // state -> requests still refused
  bool port1Open = false;     // only meaningful for the last slave
  bool port1Link = false;     // set by the engine: a live slave behind
  bool noEcho = false;
  double ppm;
  int64_t clockInit;
  void setMotorFault(int m, bool fault, bool warning, uint16_t err);
  uint8_t mem[kMem];

 private:
  Log* log_;
  std::vector<uint8_t> sii_;
  std::map<uint32_t, Obj> od_;  // (index << 8) | sub
  int64_t adj_ = 0;
  int64_t lastStep_ = -1;
  bool mbxFull_ = false;
  std::deque<std::vector<uint8_t>> mbxQueue_;
  uint8_t lastCnt_ = 0;
  std::vector<uint8_t> lastReply_;
  std::vector<std::vector<uint8_t>> lastOut_;
  std::vector<std::vector<int>> lastGains_;  // joint boards: cw, kp, kd, mode, torque is 0
  uint64_t isr_ = 0;

  struct Motor {
    double pos = 0, vel = 0, torque = 0;
    bool enabled = false, fault = false, warning = false, faultLatched = false;
    uint16_t err = 0, sw = 0x0040, lastCw = 0;
    uint8_t mode = 0;
  };
  std::vector<Motor> motors_;

  void buildSii();
  void buildOd();
  void alControl(uint16_t v);
  void siiCommand();
  void mailboxIn();
  std::vector<uint8_t> sdo(const uint8_t* m, uint16_t len);
  uint32_t missing(uint16_t idx) const;
  uint32_t odRead(uint16_t idx, uint8_t sub, std::vector<uint8_t>* out);
  uint32_t odWrite(uint16_t idx, uint8_t sub, const uint8_t* p, size_t n);
  int mappedBytes(uint16_t assign);
  void queueReply(std::vector<uint8_t> r);
  void refreshRegs(uint16_t ado, uint16_t len, int64_t t);
  bool logging() const { return log_ && *log_; }
  void emit(const std::string& s) {
    if (logging()) (*log_)(s);
  }
  void stepJoint(double dt, bool op, bool safe);
  void step402(double dt, bool op, bool safe);
  void setObj(uint16_t i, uint8_t s, std::vector<uint8_t> v, bool w = false) { od_[(uint32_t(i) << 8) | s] = Obj{std::move(v), w}; }
};

}  // namespace ecsim
