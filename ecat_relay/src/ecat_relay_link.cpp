// The two link threads: the 2 kHz sender and the receiver with the board's
// bring-up (mode, firmware version, robot type detection).
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "ecat_relay/include/ecat_relay_node/board_datagram.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

using namespace ecat_relay;

std::atomic<int> g_link_threads{0};
std::atomic<bool> g_sender_active{false};

namespace {

uint8_t sequenceId = 0;

void sendFailed(const char* console, const char* log, const char* diag) {
  std::printf("%s\n", console);
  if (--send_timesout == 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", log);
    robotkit::Diagnostics::publish("ethercat", 0xE002, 2, diag);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::abort();
  }
}

void sendCounted(EthercatTransport* link, uint8_t* pkt, int len, const char* console, const char* log,
                 const char* diag) {
  if (link->write(pkt, len)) send_timesout = 3;
  else sendFailed(console, log, diag);
}

void processData(EthercatTransport* link, uint8_t* pkt) {
  UDP_ROBOT_JOINTSTATE state[kRecords];
  snapshotState(state);
  putPcHeader(pkt, kPcJointCmd);
  {
    std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
    ecat_relay_work_pd(state, UdpJointCommandMsg);
    std::memcpy(pkt + kHeaderSize, UdpJointCommandMsg, sizeof UdpJointCommandMsg);
  }
  sendCounted(link, pkt, kPcJointCmdSize, "send joint cmd fail\r", "send joint cmd fail", "send joint cmd fail");
}

// Clears the parameter channel of every configured motor's record.
void clearConfiguredChannels() {
  std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
  for (int i = 0; i < MOTOR_NUM && i < static_cast<int>(MOTOR_ORDER.size()); ++i) {
    const int s = MOTOR_ORDER[i] - 1;
    if (s >= 0 && s < MOTOR_NUM && s < kRecords)
      EcZelkPdParmsClearCommand(&UdpJointCommandMsg[s].param_id, &UdpJointStateMsg[s].param_echo);
  }
}

void info(const char* text) {
  std::printf("%s\n", text);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", text);
}

[[noreturn]] void fatalPrinted(int code, const std::string& text, const std::string& diag) {
  std::printf("%s\n", text.c_str());
  ecat_relay_fatal(code, text, diag);
}

void publishEcmVersion(uint32_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", fwMajor(v), fwMinor(v), fwPatch(v) & 0xFF);
  robotkit::Diagnostics::publish("ecm_version", 0, 0, text);
}

void onInitReply(const BoardDatagram& d) {
  const uint8_t mode = d.mode;
  const uint32_t v = d.version;
  char text[128];
  if (mode == 1) {
    myAppWorkChecking = true;
    if (!atomic_kest_on) {
      myAppWorkPdRunning = true;
      myAppSetRobotSN = true;
    }
    std::snprintf(text, sizeof text, "\nStart pd work, Embedded master version = V%d.%d.%d\r\n", fwMajor(v), fwMinor(v),
                  fwPatch(v));
    std::printf("%s", text);
    ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", text);
    ecat_relay_node_version[0] = v;
    if (v < 0x01000005 && atomic_kest_on) {
      if (v > 0x01000002) {
        atomic_boot_mode = 1;
        myAppWorkChecking = false;
        std::snprintf(text, sizeof text, "\nFirmware version cannot match with SN, Embedded master version = V%d.%d.%d\r\n",
                      fwMajor(v), fwMinor(v), fwPatch(v));
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", text);
      } else {
        myAppWorkChecking = true;
        myAppWorkPdRunning = true;
      }
    }
    publishEcmVersion(v);
  } else if (mode == 2) {
    if (atomic_boot_mode != 1) {
      atomic_boot_mode = 1;
      ota_ctrl = 1;
      static bool announced = false;
      if (!announced) {
        announced = true;
        std::snprintf(text, sizeof text, "\nStart bootmode, Embedded master version = V%d.%d.%d\r\n", fwMajor(v),
                      fwMinor(v), fwPatch(v));
        std::printf("%s", text);
        ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", text);
        ecat_relay_node_version[0] = v;
        publishEcmVersion(v);
      }
    }
  }
}

void settleRobotSN(int type) {
  robot_sn_ = robotkit::ImptData::getSN();
  if (robot_sn_.empty()) fatalPrinted(0xE040, "robot sn is empty", "robot sn is empty");
  setRobotSN(type);
}

// A scan result or product code answer that would stop the bring-up is
// reported once for as long as the same answer repeats and then refused: the
// link stays in its state and asks again, the motors stay off, and a board
// that never answers acceptably ends in the supervision's time-out. A forged
// or garbled datagram therefore never ends the bridge.
uint64_t g_refused = 0;  // receiver thread only

bool firstRefusal(uint64_t key) {
  if (g_refused == key) return false;
  g_refused = key;
  return true;
}

void refuse(uint64_t key, int code, const char* text, const char* diag_text) {
  if (!firstRefusal(key)) return;
  std::printf("%s\n", text);
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", text);
  robotkit::Diagnostics::publish("ethercat", code, 2, diag_text);
  std::fflush(stdout);
}

uint64_t scanKey(const uint8_t* s) {
  uint64_t key = 1ull << 32;
  for (int k = 1; k <= 8; ++k) key |= uint64_t(s[k] != 0) << k;
  return key;
}

void onScanResult() {
  const uint8_t* s = UdpNetworkScanRespMsg;
  if (myAppWorkPdRunning) return;
  char text[160];
  switch (evaluateScan(s)) {
    case ScanVerdict::kIgnore:
      return;
    case ScanVerdict::kLegMissing:
      std::snprintf(text, sizeof text, "Leg motors missing, motor online [%d, %d, %d, %d, %d, %d, %d, %d]", s[1], s[2],
                    s[3], s[4], s[5], s[6], s[7], s[8]);
      refuse(scanKey(s), 0xE103, text, text);
      return;
    case ScanVerdict::kPointFoot:
      g_refused = 0;
      ROBOT_TYPE = 8;
      info("Robot type is point foot\r");
      robot_sn_ = robotkit::ImptData::getSN();
      if (robot_sn_.empty()) {
        std::printf("robot sn is empty\r\n");
        ecat_relay_fatal(0xE040, "robot sn is empty", "robot sn is empty");
      }
      setRobotSN(8);
      myAppSetRobotSN = true;
      myAppWorkPdRunning = true;
      clearConfiguredChannels();
      info("Start point foot ecat_relay\r");
      return;
    case ScanVerdict::kEndMissing: {
      char diag_text[96];
      std::snprintf(text, sizeof text, "End effector motor missing, %d, %d", s[7], s[8]);
      std::snprintf(diag_text, sizeof diag_text, "end effector motor missing, %d, %d", s[7], s[8]);
      refuse(scanKey(s), 0xE102, text, diag_text);
      return;
    }
    case ScanVerdict::kEndMotors:
      g_refused = 0;
      myAppSetRobotSN = true;
      myAppWorkPdRunning = false;
      info("All leg & end effector motors online, checking end motors product code\r");
      return;
  }
}

void productCheck() {
  const uint8_t* s = UdpNetworkScanRespMsg;
  if (myAppWorkPdRunning || !myAppWorkChecking || !myAppSetRobotSN || s[7] == 0 || s[8] == 0) return;
  UDP_ROBOT_JOINTSTATE st[kRecords];
  snapshotState(st);
  int16_t c7 = 0, c8 = 0;
  switch (evaluateProducts(st, &c7, &c8)) {
    case ProductVerdict::kNotAnswered:
      return;
    case ProductVerdict::kSoleFoot:
      g_refused = 0;
      ROBOT_TYPE = 9;
      info("Robot type is sole foot\r");
      settleRobotSN(9);
      clearConfiguredChannels();
      myAppWorkPdRunning = true;
      info("Start sole foot ecat_relay\r");
      return;
    case ProductVerdict::kWheelFoot:
      g_refused = 0;
      ROBOT_TYPE = 7;
      info("Robot type is wheel foot\r");
      settleRobotSN(7);
      clearConfiguredChannels();
      myAppWorkPdRunning = true;
      myAppWorkChecking = true;
      myAppSetRobotSN = true;
      info("Start wheel foot ecat_relay\r");
      return;
    case ProductVerdict::kMismatch: {
      char diag_text[128];
      std::snprintf(diag_text, sizeof diag_text, "The product codes of the two end motors do not match : %d, %d", c7,
                    c8);
      refuse((2ull << 32) | (uint64_t(uint16_t(c7)) << 16) | uint16_t(c8), 0xE100,
             "The product codes of the two end motors do not match", diag_text);
      return;
    }
  }
}

}  // namespace

void snapshotState(UDP_ROBOT_JOINTSTATE* out) {
  std::lock_guard<std::mutex> lock(g_udp_state_mutex);
  std::memcpy(out, UdpJointStateMsg, sizeof UdpJointStateMsg);
}

void ecat_relay_dispatch(const uint8_t* buf, int len) {
  const BoardDatagram d = parseBoardDatagram(buf, len);
  switch (d.kind) {
    case BoardDatagram::kInitReply:
      onInitReply(d);
      break;
    case BoardDatagram::kState:
      {
        std::lock_guard<std::mutex> lock(g_udp_state_mutex);
        std::memcpy(UdpJointStateMsg, d.states, sizeof UdpJointStateMsg);
      }
      productCheck();
      if (ecat_relay_node_version[0] <= 0x0100000A || d.sequence != sequenceId) {
        sequenceId = d.sequence;
        udp_last_state_ns = quor::Time::monotonic().toNSec();
        uint32_t cur = udp_live_signal.load();
        while (cur > 0 && !udp_live_signal.compare_exchange_weak(cur, cur - 1)) {
        }
      }
      break;
    case BoardDatagram::kScan:
      std::memcpy(UdpNetworkScanRespMsg, d.scan, sizeof UdpNetworkScanRespMsg);
      onScanResult();
      break;
    case BoardDatagram::kFileRequest:
      {
        std::lock_guard<std::mutex> lock(g_udp_state_mutex);
        if (d.whole) std::memcpy(UdpFileRequestMsg, d.packet, sizeof UdpFileRequestMsg);
        else std::memset(UdpFileRequestMsg, 0, sizeof UdpFileRequestMsg);
      }
      if (d.whole && ota_ctrl <= 1) ota_ctrl = 2;
      break;
    case BoardDatagram::kFileState:
      {
        std::lock_guard<std::mutex> lock(g_udp_state_mutex);
        if (d.whole) std::memcpy(UdpFileStateRespMsg, d.packet, sizeof UdpFileStateRespMsg);
        else std::memset(UdpFileStateRespMsg, 0, sizeof UdpFileStateRespMsg);
      }
      if (d.whole) std::printf("recv packet : %d, %d\r\n", getU16(d.packet + 13), static_cast<int8_t>(d.packet[15]));
      break;
    case BoardDatagram::kBootState:
      std::printf("boot state\r\n");
      if (d.sub_code == 1) {
        ota_ctrl = 2;
        std::printf("turn to state 2\r\n");
      }
      break;
    case BoardDatagram::kIgnored:
      break;
  }
}

// The link's two threads run at a low real-time priority where the process
// may: the main loop ends the bridge when board states stop arriving for ten
// of its cycles, so a busy computer must not starve the thread that reads
// them, nor the one whose commands the board answers. Raised once the link is
// up (before, both wait by yielding). Best effort: without the right they run
// at normal priority.
static void linkPriority() {
  sched_param sp{};
  sp.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

void ecat_relay_sender_thread(EthercatTransport* link) {
  g_sender_active = true;
  ecat_relay_pin();
  bool raised = false;
  quor::Rate rate(2000.0);
  ota_ctrl = 1;
  static uint8_t pkt[kRxBufferSize];
  std::memset(pkt, 0, sizeof pkt);
  for (;;) {
    if (ecExited) {
      std::printf("\r\necat relay stop\r\n");
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "ecat relay stop");
      for (int i = 0; i < 3; ++i) {
        putPcHeader(pkt, kPcStop);
        if (!link->write(pkt, kPcStopSize)) {
          std::printf("send stop cmd fail\r\n");
          ecat_relay_fatal(0xE002, "send stop cmd fail", "send stop cmd fail");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ecExited = true;
      break;
    }
    if (!atomic_comm_initialized) {
      sched_yield();
      continue;
    }
    if (!raised) {
      linkPriority();
      raised = true;
    }
    udp_last_send_ns = quor::Time::monotonic().toNSec();
    if (myAppWorkPdRunning) {
      processData(link, pkt);
    } else if (myAppWorkChecking) {
      if (myAppSetRobotSN) {
        putPcHeader(pkt, kPcJointCmd);
        {
          std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
          for (auto& r : UdpJointCommandMsg) {
            std::memset(&r, 0, sizeof r);
            r.param_id = kParamProductCode;
          }
          std::memcpy(pkt + kHeaderSize, UdpJointCommandMsg, sizeof UdpJointCommandMsg);
        }
        sendCounted(link, pkt, kPcJointCmdSize, "send check pdcode fail\r", "send check pdcode fail",
                    "send check pdcode fail");
      } else {
        putPcHeader(pkt, kPcScan);
        pkt[13] = 0;
        if (!link->write(pkt, kPcScanSize)) {
          std::printf("send network scan fail\r\n");
          ROBOTKIT_LOG(robotkit::LOG_WARN, "send network scan fail");
        }
      }
    } else if (myAppSetRobotSN) {
      processData(link, pkt);
    } else if (atomic_boot_mode != 1) {
      putPcHeader(pkt, kPcInit);
      std::memset(pkt + kHeaderSize, 0, kPcInitSize - kHeaderSize);
      sendCounted(link, pkt, kPcInitSize, "send init cmd fail\r", "send init cmd fail\r\n", "send init cmd fail");
    } else if (atomic_ota_event > 0) {
      ecat_relay_ota_step(link);
    }
    rate.sleep();
  }
  g_sender_active = false;
  --g_link_threads;
}

void ecat_relay_receiver_thread(EthercatTransport* link) {
  std::printf("\n");
  ecat_relay_pin();
  bool raised = false;
  static uint8_t buf[kRxBufferSize];
  uint32_t received = 0;
  for (;;) {
    if (ecExited) {
      std::printf("udp receive task stop\r\n");
      break;
    }
    if (!atomic_comm_initialized) {
      sched_yield();
      continue;
    }
    if (!raised) {
      linkPriority();
      raised = true;
    }
    const int n = link->read(buf, sizeof buf);
    if (n > 0) udp_last_read_ns = quor::Time::monotonic().toNSec();
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The board's first answers after a (re)start are stale: skip them.
    if (received < 2000) {
      ++received;
      continue;
    }
    ecat_relay_dispatch(buf, n);
  }
  --g_link_threads;
}
