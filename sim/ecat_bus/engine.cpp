#include "sim/ecat_bus/engine.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/ecat_bus/slave.h"

namespace ecsim {

struct Engine::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Slave>> slaves;
  int64_t hopNs = 500;
  bool linkDown = false;
  int silentFrom = 0;  // 1-based; 0 = none
  int flakyFrom = 0;   // 1-based: from here on the line answers every other frame only
  bool flakyMiss = false;
  int dropFrames = 0;
  uint64_t frames = 0, malformed = 0;
  std::function<int64_t()> clock;
  Log log;

  int64_t now() {
    if (clock) return clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
  int alive() const {
    const int n = int(slaves.size());
    int live = silentFrom > 0 && silentFrom <= n ? silentFrom - 1 : n;
    if (flakyFrom > 0 && flakyMiss && flakyFrom - 1 < live) live = flakyFrom - 1;
    return live;
  }
  bool apply(const std::string& line, std::string* err);
  void frame(uint8_t* f, size_t n, size_t* dgOffs, int nd, int64_t t);
};

Engine::Engine() : d_(new Impl) {}
Engine::~Engine() = default;

namespace {

template <typename T>
bool get(const YAML::Node& n, const char* key, T* out, std::string* err) {
  if (!n[key]) return true;
  try {
    *out = n[key].as<T>();
  } catch (const std::exception&) {
    *err = std::string("bad value for '") + key + "'";
    return false;
  }
  return true;
}

int stateOf(const std::string& s) {
  if (s == "INIT" || s == "1") return 1;
  if (s == "PREOP" || s == "PRE-OP" || s == "2") return 2;
  if (s == "SAFEOP" || s == "SAFE-OP" || s == "4") return 4;
  if (s == "OP" || s == "8") return 8;
  return -1;
}

bool num(const std::string& s, long long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = strtoll(s.c_str(), &end, 0);
  return end && *end == 0;
}

}  // namespace

std::unique_ptr<Engine> Engine::fromFile(const std::string& path, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read bus file " + path;
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto e = fromText(ss.str(), err);
  if (!e) *err = path + ": " + *err;
  return e;
}

std::unique_ptr<Engine> Engine::fromText(const std::string& text, std::string* err) {
  std::unique_ptr<Engine> e(new Engine);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& ex) {
    *err = std::string("not YAML: ") + ex.what();
    return nullptr;
  }
  if (!root.IsMap() || !root["slaves"] || !root["slaves"].IsSequence()) {
    *err = "needs a 'slaves' list";
    return nullptr;
  }
  static const std::set<std::string> topKeys{"slaves", "hop_delay_ns", "faults"};
  for (auto it : root) {
    if (!topKeys.count(it.first.as<std::string>())) {
      *err = "unknown key '" + it.first.as<std::string>() + "'";
      return nullptr;
    }
  }
  if (!get(root, "hop_delay_ns", &e->d_->hopNs, err)) return nullptr;
  static const std::set<std::string> keys{"device", "name", "vendor", "product", "revision", "serial",
                                          "motors", "guard", "confirm", "no_lrw", "dc", "coe",
                                          "clock_offset_ns", "drift_ppm", "ebus_current", "stop_rad",
                                          "max_speed", "stops"};
  int pos = 0;
  for (const auto& s : root["slaves"]) {
    ++pos;
    if (!s.IsMap()) {
      *err = "slave " + std::to_string(pos) + " is not a map";
      return nullptr;
    }
    for (auto it : s) {
      if (!keys.count(it.first.as<std::string>())) {
        *err = "slave " + std::to_string(pos) + ": unknown key '" + it.first.as<std::string>() + "'";
        return nullptr;
      }
    }
    SlaveConfig c;
    int motors = 0;
    if (!get(s, "device", &c.device, err) || !get(s, "name", &c.name, err) || !get(s, "vendor", &c.vendor, err) ||
        !get(s, "product", &c.product, err) || !get(s, "revision", &c.revision, err) ||
        !get(s, "serial", &c.serial, err) || !get(s, "motors", &motors, err) || !get(s, "guard", &c.guard, err) ||
        !get(s, "confirm", &c.confirm, err) || !get(s, "no_lrw", &c.noLrw, err) || !get(s, "dc", &c.dc, err) ||
        !get(s, "coe", &c.coe, err) || !get(s, "clock_offset_ns", &c.clockOffset, err) ||
        !get(s, "drift_ppm", &c.driftPpm, err) || !get(s, "ebus_current", &c.ebusCurrent, err) ||
        !get(s, "stop_rad", &c.stopRad, err) || !get(s, "max_speed", &c.maxSpeed, err)) {
      *err = "slave " + std::to_string(pos) + ": " + *err;
      return nullptr;
    }
    if (!(c.stopRad >= 0) || !(c.maxSpeed >= 0)) {
      *err = "slave " + std::to_string(pos) + ": stop_rad and max_speed must be >= 0";
      return nullptr;
    }
    if (c.device != "joint_board" && c.device != "cia402") {
      *err = "slave " + std::to_string(pos) + ": device must be joint_board or cia402";
      return nullptr;
    }
    if (c.name.size() > 40) {
      *err = "slave " + std::to_string(pos) + ": name longer than 40 characters";
      return nullptr;
    }
    c.motors = motors ? motors : (c.device == "joint_board" ? 4 : 1);
    if (c.motors < 1 || c.motors > 8) {
      *err = "slave " + std::to_string(pos) + ": motors must be 1 to 8";
      return nullptr;
    }
    if (s["stops"]) {
      std::vector<std::vector<double>> stops;
      if (!get(s, "stops", &stops, err) || stops.size() != size_t(c.motors)) {
        *err = "slave " + std::to_string(pos) + ": stops must be one [lo, hi] per motor";
        return nullptr;
      }
      for (const auto& st : stops) {
        if (st.size() != 2 || !std::isfinite(st[0]) || !std::isfinite(st[1]) || st[0] > st[1]) {
          *err = "slave " + std::to_string(pos) + ": stops must be one [lo, hi] per motor";
          return nullptr;
        }
        c.stops.emplace_back(st[0], st[1]);
      }
    }
    e->d_->slaves.emplace_back(new Slave(pos, c, &e->d_->log));
  }
  if (e->d_->slaves.empty() || e->d_->slaves.size() > 60) {
    *err = "needs 1 to 60 slaves";
    return nullptr;
  }
  if (root["faults"]) {
    if (!root["faults"].IsSequence()) {
      *err = "'faults' must be a list of control lines";
      return nullptr;
    }
    for (const auto& f : root["faults"]) {
      std::string line;
      try {
        line = f.as<std::string>();
      } catch (const std::exception&) {
        *err = "'faults' must be a list of control lines";
        return nullptr;
      }
      if (!e->d_->apply(line, err)) {
        *err = "fault '" + line + "': " + *err;
        return nullptr;
      }
    }
  }
  return e;
}

void Engine::setClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->clock = std::move(clock);
}
void Engine::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->log = std::move(log);
}
bool Engine::linkDown() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->linkDown;
}
size_t Engine::slaveCount() const { return d_->slaves.size(); }
uint64_t Engine::framesSeen() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->frames;
}
uint64_t Engine::malformedFrames() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->malformed;
}
int64_t Engine::referenceTime() {
  std::lock_guard<std::mutex> lk(d_->mu);
  for (auto& s : d_->slaves)
    if (s->cfg.dc) return s->systemTime(d_->now());
  return 0;
}
std::vector<uint8_t> Engine::peek(int n, uint16_t addr, uint16_t len) {
  std::lock_guard<std::mutex> lk(d_->mu);
  if (n < 1 || n > int(d_->slaves.size()) || uint32_t(addr) + len > kMem) return {};
  const uint8_t* m = d_->slaves[size_t(n - 1)]->mem;
  return std::vector<uint8_t>(m + addr, m + addr + len);
}

bool Engine::control(const std::string& line, std::string* err) {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->apply(line, err);
}

bool Engine::Impl::apply(const std::string& line, std::string* err) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return true;
  const int n = int(slaves.size());
  auto slaveArg = [&](size_t i, Slave** out) {
    long long v;
    if (w.size() <= i || !num(w[i], &v) || v < 1 || v > n) {
      *err = "needs a slave number 1.." + std::to_string(n);
      return false;
    }
    *out = slaves[size_t(v - 1)].get();
    return true;
  };
  auto numArg = [&](size_t i, long long* v) {
    if (w.size() <= i || !num(w[i], v)) {
      *err = "needs a number as argument " + std::to_string(i);
      return false;
    }
    return true;
  };
  const std::string& c = w[0];
  Slave* s = nullptr;
  long long a = 0, b = 0;
  if (c == "link") {
    if (w.size() != 2 || (w[1] != "down" && w[1] != "up")) {
      *err = "link down|up";
      return false;
    }
    linkDown = w[1] == "down";
  } else if (c == "silent") {
    if (w.size() == 2 && w[1] == "off") {
      silentFrom = 0;
    } else {
      if (!slaveArg(1, &s)) return false;
      silentFrom = s->pos;
    }
  } else if (c == "flaky") {
    if (w.size() == 2 && w[1] == "off") {
      flakyFrom = 0;
    } else {
      if (!slaveArg(1, &s)) return false;
      flakyFrom = s->pos;
    }
  } else if (c == "powercycle") {
    if (!slaveArg(1, &s)) return false;
    s->powerCycle();
  } else if (c == "safeop_error") {
    if (!slaveArg(1, &s)) return false;
    s->safeOpError();
  } else if (c == "refuse") {
    if (!slaveArg(1, &s)) return false;
    const int st = w.size() > 2 ? stateOf(w[2]) : -1;
    if (st < 0) {
      *err = "refuse SLAVE INIT|PREOP|SAFEOP|OP K";
      return false;
    }
    if (!numArg(3, &a) || a < 1) {
      *err = "refuse SLAVE STATE K with K >= 1";
      return false;
    }
    s->refuse[st] = int(a - 1);
  } else if (c == "port1_open") {
    slaves.back()->port1Open = !(w.size() > 1 && w[1] == "off");
  } else if (c == "drop") {
    if (!numArg(1, &a) || a < 0) {
      *err = "drop N with N >= 0";
      return false;
    }
    dropFrames = int(a);
  } else if (c == "fault" || c == "warning" || c == "clear") {
    if (!slaveArg(1, &s) || !numArg(2, &a)) return false;
    if (c != "clear" && !numArg(3, &b)) return false;
    if (a < 1 || a > s->cfg.motors) {
      *err = "motor out of range";
      return false;
    }
    s->setMotorFault(int(a - 1), c == "fault", c == "warning", uint16_t(b));
  } else if (c == "no_echo") {
    if (!slaveArg(1, &s)) return false;
    s->noEcho = !(w.size() > 2 && w[2] == "off");
  } else if (c == "dc_offset") {
    if (!slaveArg(1, &s) || !numArg(2, &a)) return false;
    s->clockInit = a;
  } else if (c == "dc_drift") {
    if (!slaveArg(1, &s) || w.size() < 3) {
      *err = "dc_drift SLAVE PPM";
      return false;
    }
    char* end = nullptr;
    const double p = strtod(w[2].c_str(), &end);
    if (!end || *end || p < -1000 || p > 1000) {
      *err = "ppm must be a number in -1000..1000";
      return false;
    }
    s->ppm = p;
  } else if (c == "counter") {
    if (!slaveArg(1, &s) || !numArg(2, &a) || !numArg(3, &b) || a < 0 || a >= 0x14) {
      *err = "counter SLAVE OFFSET(0..19) VALUE";
      return false;
    }
    s->mem[0x0300 + a] = uint8_t(b);
  } else {
    *err = "unknown command '" + c + "'";
    return false;
  }
  if (log) {
    std::string esc;
    for (char ch : line)
      if (ch != '"' && ch != '\\' && uint8_t(ch) >= 0x20) esc.push_back(ch);
    log("{\"ev\":\"control\",\"line\":\"" + esc + "\"}");
  }
  return true;
}

std::vector<uint8_t> Engine::handle(const uint8_t* in, size_t len) {
  std::lock_guard<std::mutex> lk(d_->mu);
  Impl& D = *d_;
  D.frames++;
  // Ethernet header, EtherCAT header (length 11 bits, type 4 bits = 1).
  if (len < 16 || len > 1514 || in[12] != 0x88 || in[13] != 0xA4) {
    D.malformed++;
    return {};
  }
  const uint16_t eh = g16(in + 14);
  const size_t body = eh & 0x7ff;
  if ((eh >> 12) != 1 || 16 + body > len) {
    D.malformed++;
    return {};
  }
  size_t offs[64];
  int nd = 0;
  size_t p = 16;
  const size_t end = 16 + body;
  for (;;) {
    if (p + 10 > end || nd >= 64) {
      D.malformed++;
      return {};
    }
    const uint16_t l = g16(in + p + 6);
    const size_t dl = l & 0x7ff;
    if (p + 10 + dl + 2 > end) {
      D.malformed++;
      return {};
    }
    offs[nd++] = p;
    p += 10 + dl + 2;
    if (!(l & 0x8000)) break;
  }
  if (D.linkDown) return {};
  D.flakyMiss = !D.flakyMiss;
  if (D.dropFrames > 0) {
    D.dropFrames--;
    return {};
  }
  if (D.alive() == 0) return {};  // the first slave does not answer: nothing comes back
  std::vector<uint8_t> out(in, in + len);
  D.frame(out.data(), out.size(), offs, nd, D.now());
  out[6] |= 0x02;  // processed by a slave
  return out;
}

void Engine::Impl::frame(uint8_t* f, size_t n, size_t* offs, int nd, int64_t t) {
  const int live = alive();
  const int last = live - 1;
  for (int i = 0; i < live; ++i) {
    Slave& s = *slaves[size_t(i)];
    s.port1Link = i + 1 < live;
    const int64_t arrive = t + hopNs * i;
    for (int k = 0; k < nd; ++k) {
      uint8_t* h = f + offs[k];
      const uint8_t cmd = h[0];
      const uint16_t adp = g16(h + 2), ado = g16(h + 4);
      const uint16_t dl = g16(h + 6) & 0x7ff;
      uint8_t* data = h + 10;
      uint8_t* wk = data + dl;
      int inc = 0;
      switch (cmd) {
        case 1: case 2: case 3: case 13: {  // auto-increment
          const bool me = adp == 0;
          p16(h + 2, uint16_t(adp + 1));
          if (cmd == 13) {
            inc = me ? s.physRead(ado, data, dl, false, arrive) : s.physWrite(ado, data, dl, arrive);
          } else if (me) {
            if (cmd == 1) inc = s.physRead(ado, data, dl, false, arrive);
            else if (cmd == 2) inc = s.physWrite(ado, data, dl, arrive);
            else {
              std::vector<uint8_t> w(data, data + dl);
              inc = s.physRead(ado, data, dl, false, arrive);
              inc += 2 * s.physWrite(ado, w.data(), dl, arrive);
            }
          }
          break;
        }
        case 4: case 5: case 6: case 14: {  // configured address
          const bool me = adp == s.address() && s.address() != 0;
          if (cmd == 14) {
            inc = me ? s.physRead(ado, data, dl, false, arrive) : s.physWrite(ado, data, dl, arrive);
          } else if (me) {
            if (cmd == 4) inc = s.physRead(ado, data, dl, false, arrive);
            else if (cmd == 5) inc = s.physWrite(ado, data, dl, arrive);
            else {
              std::vector<uint8_t> w(data, data + dl);
              inc = s.physRead(ado, data, dl, false, arrive);
              inc += 2 * s.physWrite(ado, w.data(), dl, arrive);
            }
          }
          break;
        }
        case 7: case 8: case 9: {  // broadcast
          p16(h + 2, uint16_t(adp + 1));
          if (cmd == 7) inc = s.physRead(ado, data, dl, true, arrive);
          else if (cmd == 8) {
            inc = s.physWrite(ado, data, dl, arrive);
            if (ado <= 0x0900 && ado + dl > 0x0900) {
              // Latch: port 0 now, port 1 when the frame comes back from behind.
              s.latch(arrive, t + hopNs * (2 * last - i), i < last);
            }
          } else {
            std::vector<uint8_t> w(data, data + dl);
            inc = s.physRead(ado, data, dl, true, arrive);
            inc += 2 * s.physWrite(ado, w.data(), dl, arrive);
          }
          break;
        }
        case 10: case 11: case 12: {  // logical
          bool wh = false, rh = false;
          s.logical(g32(h + 2), data, dl, cmd != 10, cmd != 11, &wh, &rh, arrive);
          if (cmd == 10) inc = rh;
          else if (cmd == 11) inc = wh;
          else inc = (rh ? 1 : 0) + (wh ? 2 : 0);
          break;
        }
        default:
          break;
      }
      if (inc) p16(wk, uint16_t(g16(wk) + inc));
    }
  }
  (void)n;
  for (int i = 0; i < live; ++i) slaves[size_t(i)]->step(t);
}

}  // namespace ecsim
