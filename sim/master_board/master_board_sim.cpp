// Simulated embedded EtherCAT master board: the UDP peer of ecat_relay.
// Binds <addr>:7890 and answers whoever sends to it:
//   init        -> init reply (process data or boot mode, firmware version)
//   network scan-> scan result with the motor slots of the foot type
//   joint cmd   -> state packet; motors enable on control word 0x0800 and
//                  follow their position commands, the parameter channel
//                  answers version, product code, temperature, RS485 counters,
//                  calibration data reads/writes and firmware requests
//   boot        -> boot state and a file request; file response/data are
//                  acknowledged block by block and the image is written out
//   stop        -> counted
// Options:
//   --addr A          bind address (default $ECAT_RELAY_BOARD_ADDR or 10.192.2.3)
//   --foot pf|wf|sf|all   motors present (all: 8 motors, product code 0)
//   --version N       board firmware version (default 0x0100000B)
//   --motor-version N motor software version (default 0x1203)
//   --boot            start in boot mode
//   --image-dir D     write received images there (board.bin, motor_<slot>.bin)
//   --position S:P    initial position of slot S (1e-4 rad)
//   --calib S:OFF:RATIO:COMP  calibration data kept in the motor of slot S
//   --product S:CODE  product code of slot S
//   --absent S        no motor in slot S
//   --gains FILE      append a line to FILE whenever a slot's control word,
//                     kp, kd, mode or zero torque changes: "t=<monotonic ns>
//                     slot=S cw=.. tau=.. kp=.. kd=.. mode=.." (raw fields),
//                     what the motors were told and when
//   --stop S:LO:HI    mechanical stops of slot S (1e-4 rad): the motor follows
//                     the commanded velocity plus a pull towards the commanded
//                     position, no faster than 20 rad/s (as every motor here),
//                     cannot pass its stops and reports the velocity
//                     it really moves at (0 against a stop) and the torque of
//                     its PD law (what it pushes against a stop with)
// Commands on standard input, one per line:
//   fault <slot> <status> <bits>   set status flags and fault word of a motor
//   clear <slot>                   healthy again
//   torque <slot> <raw>            measured torque (0.01 units)
//   silent | speak                 stop / resume answering joint commands
//   noecho <slot>                  the motor stops answering parameter requests
//   watch                          forget the commanded position range
//   dump                           print the last command record of every
//                                  present slot and the position range
//                                  commanded in operation since the start
//   quit
// Lines printed: "ready", "stop <n>", "image <target> size=<n> sum=<n>",
// "boot", "enabled <slot>", "calib <slot> offset=.. ratio=.. comp=.." (a stored
// calibration), "cmd <slot> cw=.. tau=.. pos=.. vel=.. kp=.. kd=.. limit=..
// mode=.. seen=<min>..<max>" (dump).
//
// The packet code below is written from the board protocol's tables (kinds,
// sizes, little-endian fields at fixed offsets) and shares nothing with the
// bridge, so a misreading of the tables cannot hide in both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- board protocol, from its tables ------------------------------------------
// Every datagram starts with a 13-byte header: byte 0 kind, byte 1 always 0,
// bytes 2..3 sub-code, byte 4 sequence (state packets), bytes 5..12 reserved.
constexpr int kHeader = 13;
constexpr int kSlots = 8;

// Kinds and exact sizes, PC to board.
constexpr uint8_t kInit = 1, kJointCmd = 2, kScan = 4, kFileResponse = 5, kFileData = 7, kBoot = 8, kStop = 255;
constexpr int kInitLen = 22, kJointCmdLen = 173, kScanLen = 14, kFileResponseLen = 18, kFileDataLen = 147,
              kStopLen = 13;
// Kinds and sizes, board to PC.
constexpr uint8_t kInitReply = 1, kState = 3, kScanResult = 4, kFileRequest = 5, kFileState = 7, kBootState = 8;
constexpr int kInitReplyLen = 18, kStateLen = 141, kScanResultLen = 22, kFileRequestLen = 14, kFileStateLen = 16;

// Joint command record: 20 bytes at 13 + 20 k.
constexpr int kCmdRecord = 20;
// Joint state record: 16 bytes at 13 + 16 k.
constexpr int kStateRecord = 16;

// File data: bytes 13..14 packet number, 15..16 valid bytes, 17.. data.
constexpr int kBlock = 128;
constexpr uint16_t kEndMarker = 0xFFFF;

constexpr uint16_t kOperate = 0x0800;  // control word of an operating record
constexpr uint8_t kModeRun = 10;
constexpr uint16_t kFlagError = 0x0008, kFlagWarning = 0x0080, kFlagHealthy = 0x0100;

// Parameter channel ids.
constexpr uint8_t kPVersion = 0x01, kPProduct = 0x41, kPMosTemp = 0x43, kPCalibClear = 0x44, kPOffsetLowRead = 0x45,
                  kPOffsetLowWrite = 0x46, kPOffsetHighRead = 0x47, kPOffsetHighWrite = 0x48, kPRatioRead = 0x49,
                  kPRatioWrite = 0x4A, kPCompRead = 0x4B, kPCompWrite = 0x4C, kPRs485Missing = 0x80,
                  kPRs485Error = 0x81, kPFwRequest = 0xC1, kPFwSize = 0xC2;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void header(uint8_t* out, uint8_t kind, uint16_t sub) {
  std::memset(out, 0, kHeader);
  out[0] = kind;
  wr16(out + 2, sub);
}

// One command record as the board reads it.
struct Command {
  uint16_t control = 0;
  int16_t torque = 0;
  int32_t position = 0;
  int16_t velocity = 0;
  int16_t kp = 0;
  int16_t kd = 0;
  uint16_t limit = 0;
  uint8_t mode = 0;
  uint8_t param_id = 0;
  uint16_t param_value = 0;
};

Command readCommand(const uint8_t* r) {
  Command c;
  c.control = rd16(r + 0);
  c.torque = static_cast<int16_t>(rd16(r + 2));
  c.position = static_cast<int32_t>(rd32(r + 4));
  c.velocity = static_cast<int16_t>(rd16(r + 8));
  c.kp = static_cast<int16_t>(rd16(r + 10));
  c.kd = static_cast<int16_t>(rd16(r + 12));
  c.limit = rd16(r + 14);
  c.mode = r[16];
  c.param_id = r[17];
  c.param_value = rd16(r + 18);
  return c;
}

std::atomic<bool> g_stop{false};  // the handler may run on any thread
void onSignal(int) { g_stop = true; }

std::mutex g_mutex;      // board state
std::mutex g_out_mutex;  // standard output
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::cout << line << std::endl;
}

struct Motor {
  bool present = false;
  bool enabled = false;
  bool echo = true;
  uint16_t status = 0;
  uint16_t fault = 0;
  int32_t position = 0;
  int16_t velocity = 0;
  int16_t torque = 0;
  bool torque_set = false;  // "torque" command: fixed measured torque
  uint16_t product = 0;
  uint8_t param_echo = 0;
  uint16_t param_value = 0;
  // Calibration data kept in the motor.
  int32_t offset = 0;
  uint16_t ratio = 0;
  uint16_t comp = 0;
  // Firmware reception.
  uint16_t fw_size = 0;
  // Mechanical stops (--stop) and the exact position between them.
  bool stops = false;
  double lo = 0.0, hi = 0.0, exact = 0.0;
};

struct Board {
  Motor motors[kSlots];
  Command last[kSlots];                       // last command record per slot
  std::ofstream gains;                        // --gains
  bool gains_seen[kSlots] = {};
  Command gains_last[kSlots];
  int32_t seen_min[kSlots], seen_max[kSlots];  // positions commanded in operation
  bool seen[kSlots] = {};
  uint32_t version = 0x0100000B;
  uint16_t motor_version = 0x1203;
  bool boot = false;
  bool silent = false;
  uint8_t sequence = 0;
  int stops = 0;
  std::string image_dir;
  // Image being received: -1 none, 0 board, 1..8 motor slot.
  int target = -1;
  uint32_t board_size = 0;
  uint16_t next_block = 1;
  std::vector<uint8_t> image;
  bool image_done = false;
};

Board g;

uint32_t parseNumber(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0)); }

void finishImage() {
  if (g.image_done || g.target < 0) return;
  g.image_done = true;
  uint32_t sum = 0;
  for (uint8_t b : g.image) sum += b;
  const std::string name = g.target == 0 ? "board" : "motor_" + std::to_string(g.target);
  if (!g.image_dir.empty()) {
    std::ofstream out(g.image_dir + "/" + name + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(g.image.data()), static_cast<std::streamsize>(g.image.size()));
  }
  say("image " + name + " size=" + std::to_string(g.image.size()) + " sum=" + std::to_string(sum));
}

void startImage(int target) {
  g.target = target;
  g.next_block = 1;
  g.image.clear();
  g.image_done = false;
}

void paramChannel(int slot, const Command& c) {
  Motor& m = g.motors[slot];
  if (!m.echo) return;
  if (c.param_id == 0) {
    m.param_echo = 0;
    m.param_value = 0;
    return;
  }
  uint16_t v = 0;
  switch (c.param_id) {
    case kPVersion: v = g.motor_version; break;
    case kPProduct: v = m.product; break;
    case kPMosTemp: v = 45; break;
    case kPRs485Missing: v = 0; break;
    case kPRs485Error: v = 1; break;
    case kPCalibClear: m.offset = 0; m.ratio = 0; m.comp = 0; break;
    case kPOffsetLowRead: v = static_cast<uint16_t>(m.offset & 0xFFFF); break;
    case kPOffsetLowWrite:
      m.offset = static_cast<int32_t>((static_cast<uint32_t>(m.offset) & 0xFFFF0000u) | c.param_value);
      break;
    case kPOffsetHighRead: v = static_cast<uint16_t>(static_cast<uint32_t>(m.offset) >> 16); break;
    case kPOffsetHighWrite:
      m.offset = static_cast<int32_t>((static_cast<uint32_t>(m.offset) & 0xFFFFu) | (uint32_t(c.param_value) << 16));
      break;
    case kPRatioRead: v = m.ratio; break;
    case kPRatioWrite: m.ratio = c.param_value; break;
    case kPCompRead: v = m.comp; break;
    case kPCompWrite:
      if (m.param_echo != kPCompWrite)
        say("calib " + std::to_string(slot + 1) + " offset=" + std::to_string(m.offset) + " ratio=" +
            std::to_string(m.ratio) + " comp=" + std::to_string(c.param_value));
      m.comp = c.param_value;
      break;
    case kPFwRequest:
      if (m.param_echo != kPFwRequest) startImage(slot + 1);
      break;
    case kPFwSize: m.fw_size = c.param_value; break;
    default: break;
  }
  m.param_echo = c.param_id;
  m.param_value = v;
}

// How far a motor turns in one 0.5 ms step at its top speed, 20 rad/s, in
// 1e-4 rad: a drive's speed limit, with or without mechanical stops.
constexpr int kMaxStep = 100;
void recordGains(int s, const Command& c) {
  if (!g.gains.is_open()) return;
  const Command& l = g.gains_last[s];
  if (g.gains_seen[s] && l.control == c.control && l.kp == c.kp && l.kd == c.kd && l.mode == c.mode &&
      (l.torque == 0) == (c.torque == 0))
    return;
  g.gains_seen[s] = true;
  g.gains_last[s] = c;
  const long long t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  g.gains << "t=" << t << " slot=" << (s + 1) << " cw=" << c.control << " tau=" << c.torque << " kp=" << c.kp
          << " kd=" << c.kd << " mode=" << int(c.mode) << std::endl;
}

void jointCommand(const uint8_t* buf) {
  // A motor moves in real time: a packet stands for the 0.5 ms since the last
  // one, or for more when the bridge was held up (at most 20 ms at once).
  static auto last_packet = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  const double since = std::chrono::duration<double>(now - last_packet).count();
  last_packet = now;
  const int steps = since > 0.02 ? 40 : since > 0.0005 ? static_cast<int>(since / 0.0005) : 1;
  for (int s = 0; s < kSlots; ++s) {
    Motor& m = g.motors[s];
    if (!m.present) continue;
    const Command c = readCommand(buf + kHeader + kCmdRecord * s);
    g.last[s] = c;
    recordGains(s, c);
    paramChannel(s, c);
    if (c.control == kOperate) {
      if (!m.enabled) {
        m.enabled = true;
        if ((m.status & (kFlagError | kFlagWarning)) == 0) m.status = kFlagHealthy;
        say("enabled " + std::to_string(s + 1));
      }
      if (c.mode == kModeRun && c.kp != 0) {
        if (!g.seen[s] || c.position < g.seen_min[s]) g.seen_min[s] = c.position;
        if (!g.seen[s] || c.position > g.seen_max[s]) g.seen_max[s] = c.position;
        g.seen[s] = true;
        if (m.stops) {
          // Each 0.5 ms step: velocity (0.01 rad/s) * 0.05 in 1e-4 rad, no
          // faster than the motor turns (kMaxStep) whatever the command asks.
          const double before = m.exact;
          double next = before;
          for (int k = 0; k < steps; ++k) {
            double move = c.velocity * 0.05 + (c.position - next) / 20.0;
            move = move > kMaxStep ? kMaxStep : move < -kMaxStep ? -kMaxStep : move;
            next += move;
            next = next < m.lo ? m.lo : next > m.hi ? m.hi : next;
          }
          m.exact = next;
          m.position = static_cast<int32_t>(std::lround(next));
          m.velocity = static_cast<int16_t>(std::lround((next - before) * 20.0 / steps));
          if (!m.torque_set) {
            // The drive's PD law in its current units (kp, kd are gain * 10 /
            // ratio, torque 0.01): what the motor pushes against a stop with.
            const double cur = (c.kp * (c.position - next) * 1e-4 + c.kd * (c.velocity - m.velocity) * 0.01) * 10.0 +
                               c.torque;
            m.torque = static_cast<int16_t>(std::lround(cur < -32768.0 ? -32768.0 : cur > 32767.0 ? 32767.0 : cur));
          }
        } else {
          // Follows its target with a 10 ms lag, no faster than a joint motor
          // turns; the reading is the
          // speed it moved at, never the commanded one.
          const int32_t before = m.position;
          for (int k = 0; k < steps; ++k) {
            const int32_t err = c.position - m.position;
            int32_t move = err / 20 + (err > 0 ? 1 : err < 0 ? -1 : 0);
            move = move > kMaxStep ? kMaxStep : move < -kMaxStep ? -kMaxStep : move;
            m.position += move;
          }
          m.velocity = static_cast<int16_t>(std::lround((m.position - before) * 20.0 / steps));
        }
      } else {
        m.velocity = 0;
      }
    }
  }
}

int buildState(uint8_t* out) {
  std::memset(out, 0, kStateLen);
  header(out, kState, 0);
  out[4] = ++g.sequence;
  for (int s = 0; s < kSlots; ++s) {
    const Motor& m = g.motors[s];
    if (!m.present) continue;
    uint8_t* r = out + kHeader + kStateRecord * s;
    wr16(r + 0, m.status);
    wr16(r + 2, static_cast<uint16_t>(m.torque));
    wr32(r + 4, static_cast<uint32_t>(m.position));
    wr16(r + 8, static_cast<uint16_t>(m.velocity));
    wr16(r + 10, m.fault);
    r[13] = m.param_echo;
    wr16(r + 14, m.param_value);
  }
  return kStateLen;
}

// Answers one datagram; returns the reply length (0: none).
int handle(const uint8_t* buf, int len, uint8_t* out, int* extra_len, uint8_t* extra) {
  *extra_len = 0;
  if (len < 1) return 0;
  const uint8_t kind = buf[0];
  if (len >= 2 && buf[1] != 0) return 0;
  switch (kind) {
    case kInit:
      if (len != kInitLen) return 0;
      std::memset(out, 0, kInitReplyLen);
      header(out, kInitReply, 0);
      out[13] = g.boot ? 2 : 1;
      wr32(out + 14, g.version);
      return kInitReplyLen;
    case kScan: {
      if (len != kScanLen) return 0;
      std::memset(out, 0, kScanResultLen);
      header(out, kScanResult, 0);
      out[13] = 1;
      for (int s = 0; s < kSlots; ++s) out[14 + s] = g.motors[s].present ? 1 : 0;
      return kScanResultLen;
    }
    case kJointCmd:
      if (len != kJointCmdLen || g.silent) return 0;
      jointCommand(buf);
      return buildState(out);
    case kBoot:
      if (!g.boot) say("boot");
      g.boot = true;
      header(out, kBootState, 1);
      std::memset(extra, 0, kFileRequestLen);
      header(extra, kFileRequest, 0);
      *extra_len = kFileRequestLen;
      return kHeader;
    case kFileResponse:
      if (len != kFileResponseLen) return 0;
      if (g.target != 0 || g.image_done) {
        startImage(0);
        g.board_size = rd32(buf + 14);
        say("file size " + std::to_string(g.board_size));
      }
      return 0;
    case kFileData: {
      if (len != kFileDataLen || rd16(buf + 2) != 1) return 0;
      const uint16_t number = rd16(buf + 13);
      const uint16_t valid = rd16(buf + 15);
      if (number == kEndMarker) {
        finishImage();
        return 0;
      }
      if (g.target < 0 || valid > kBlock) return 0;
      if (number == g.next_block) {
        g.image.insert(g.image.end(), buf + 17, buf + 17 + valid);
        ++g.next_block;
      } else if (number + 1 != g.next_block) {
        return 0;  // out of order: no acknowledgement
      }
      std::memset(out, 0, kFileStateLen);
      header(out, kFileState, 2);
      wr16(out + 13, number);
      out[15] = 1;
      return kFileStateLen;
    }
    case kStop:
      if (len != kStopLen) return 0;
      say("stop " + std::to_string(++g.stops));
      return 0;
    default:
      return 0;
  }
}

void commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::lock_guard<std::mutex> lock(g_mutex);
    int slot = 0;
    if (cmd == "fault") {
      std::string status, bits;
      in >> slot >> status >> bits;
      if (slot >= 1 && slot <= kSlots) {
        g.motors[slot - 1].status = static_cast<uint16_t>(parseNumber(status));
        g.motors[slot - 1].fault = static_cast<uint16_t>(parseNumber(bits));
      }
    } else if (cmd == "clear") {
      in >> slot;
      if (slot >= 1 && slot <= kSlots) {
        Motor& m = g.motors[slot - 1];
        m.status = m.enabled ? kFlagHealthy : 0;
        m.fault = 0;
      }
    } else if (cmd == "torque") {
      int raw = 0;
      in >> slot >> raw;
      if (slot >= 1 && slot <= kSlots) {
        g.motors[slot - 1].torque = static_cast<int16_t>(raw);
        g.motors[slot - 1].torque_set = true;
      }
    } else if (cmd == "noecho") {
      in >> slot;
      if (slot >= 1 && slot <= kSlots) g.motors[slot - 1].echo = false;
    } else if (cmd == "watch") {
      for (bool& b : g.seen) b = false;
    } else if (cmd == "dump") {
      for (int s = 0; s < kSlots; ++s) {
        if (!g.motors[s].present) continue;
        const Command& c = g.last[s];
        std::ostringstream line;
        line << "cmd " << s + 1 << " cw=" << c.control << " tau=" << c.torque << " pos=" << c.position
             << " vel=" << c.velocity << " kp=" << c.kp << " kd=" << c.kd << " limit=" << c.limit
             << " mode=" << static_cast<int>(c.mode) << " seen=";
        if (g.seen[s]) line << g.seen_min[s] << ".." << g.seen_max[s];
        else line << "none";
        say(line.str());
      }
    } else if (cmd == "silent") {
      g.silent = true;
    } else if (cmd == "speak") {
      g.silent = false;
    } else if (cmd == "quit") {
      g_stop = true;
      return;
    }
  }
}

bool splitSlot(const std::string& text, std::vector<std::string>& parts) {
  parts.clear();
  std::stringstream ss(text);
  std::string p;
  while (std::getline(ss, p, ':')) parts.push_back(p);
  return !parts.empty() && parseNumber(parts[0]) >= 1 && parseNumber(parts[0]) <= kSlots;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("ECAT_RELAY_BOARD_ADDR");
  std::string addr = env && *env ? env : "10.192.2.3";
  std::string foot = "pf";
  std::vector<std::string> parts;
  std::vector<std::pair<int, int32_t>> positions;
  std::vector<std::vector<std::string>> calib, product;
  std::vector<int> absent;
  std::vector<std::vector<std::string>> stops;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--addr") addr = value();
    else if (a == "--foot") foot = value();
    else if (a == "--version") g.version = parseNumber(value());
    else if (a == "--motor-version") g.motor_version = static_cast<uint16_t>(parseNumber(value()));
    else if (a == "--boot") g.boot = true;
    else if (a == "--image-dir") g.image_dir = value();
    else if (a == "--gains") {
      g.gains.open(value(), std::ios::app);
      if (!g.gains) {
        std::fprintf(stderr, "cannot write the gains file\n");
        return 2;
      }
    }
    else if (a == "--position" && splitSlot(value(), parts) && parts.size() == 2)
      positions.emplace_back(static_cast<int>(parseNumber(parts[0])), static_cast<int32_t>(std::strtol(parts[1].c_str(), nullptr, 0)));
    else if (a == "--calib" && splitSlot(value(), parts) && parts.size() == 4) calib.push_back(parts);
    else if (a == "--product" && splitSlot(value(), parts) && parts.size() == 2) product.push_back(parts);
    else if (a == "--stop" && splitSlot(value(), parts) && parts.size() == 3) stops.push_back(parts);
    else if (a == "--absent" && splitSlot(value(), parts) && parts.size() == 1) absent.push_back(static_cast<int>(parseNumber(parts[0])));
    else {
      std::fprintf(stderr, "unknown or malformed option %s\n", a.c_str());
      return 2;
    }
  }
  const int count = foot == "pf" ? 6 : (foot == "wf" || foot == "sf" || foot == "all") ? 8 : -1;
  if (count < 0) {
    std::fprintf(stderr, "--foot must be pf, wf, sf or all\n");
    return 2;
  }
  for (int s = 0; s < count; ++s) g.motors[s].present = true;
  if (foot == "wf" || foot == "sf") g.motors[6].product = g.motors[7].product = foot == "sf" ? 4 : 5;
  for (int s : absent) g.motors[s - 1].present = false;
  for (const auto& p : positions) g.motors[p.first - 1].position = p.second;
  for (const auto& c : calib) {
    Motor& m = g.motors[parseNumber(c[0]) - 1];
    m.offset = static_cast<int32_t>(std::strtol(c[1].c_str(), nullptr, 0));
    m.ratio = static_cast<uint16_t>(parseNumber(c[2]));
    m.comp = static_cast<uint16_t>(parseNumber(c[3]));
  }
  for (const auto& st : stops) {
    Motor& m = g.motors[parseNumber(st[0]) - 1];
    m.stops = true;
    m.lo = std::strtod(st[1].c_str(), nullptr);
    m.hi = std::strtod(st[2].c_str(), nullptr);
    if (!(m.lo <= m.hi)) {
      std::fprintf(stderr, "--stop needs LO <= HI\n");
      return 2;
    }
    m.exact = m.position < m.lo ? m.lo : m.position > m.hi ? m.hi : m.position;
    m.position = static_cast<int32_t>(std::lround(m.exact));
  }
  for (const auto& p : product) g.motors[parseNumber(p[0]) - 1].product = static_cast<uint16_t>(parseNumber(p[1]));

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(7890);
  if (inet_pton(AF_INET, addr.c_str(), &local.sin_addr) != 1) {
    std::fprintf(stderr, "invalid address %s\n", addr.c_str());
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  // The board is a device of its own that answers every cycle, whatever the
  // computer's load: a starved simulator would end the bridge on a missing live
  // signal that no real board causes. Best effort; without the right it runs at
  // normal priority.
  sched_param sp{};
  sp.sched_priority = 10;
  (void)sched_setscheduler(0, SCHED_FIFO, &sp);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  std::thread(commands).detach();
  say("ready");
  uint8_t buf[2048], out[2048], extra[64];
  // A late answer ends the bridge (ten 5 ms cycles without a state): say
  // when this board was late, so a test failure shows on which side.
  auto ms = [](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto last_packet = std::chrono::steady_clock::now();
  bool talking = false;
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const auto got = std::chrono::steady_clock::now();
    if (talking && ms(last_packet, got) > 30.0)
      std::fprintf(stderr, "board: %.1f ms since the previous packet\n", ms(last_packet, got));
    last_packet = got;
    talking = true;
    int extra_len = 0;
    int reply;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      const double waited = ms(got, std::chrono::steady_clock::now());
      if (waited > 10.0) std::fprintf(stderr, "board: waited %.1f ms for its state lock\n", waited);
      reply = handle(buf, static_cast<int>(n), out, &extra_len, extra);
    }
    const double took = ms(got, std::chrono::steady_clock::now());
    if (took > 10.0) std::fprintf(stderr, "board: answered %.1f ms after the packet\n", took);
    if (reply > 0) sendto(fd, out, static_cast<size_t>(reply), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    if (extra_len > 0) sendto(fd, extra, static_cast<size_t>(extra_len), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
  close(fd);
  return 0;
}
