// Start-up, supervision loop and stop sequence of the EtherCAT bridge.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/futex.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <task_state_msgs/TaskState.h>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"
#include "robotkit/run_record.h"

using namespace std::chrono_literals;

// ---- process state ------------------------------------------------------------
std::atomic<bool> quorRunning{true};
std::atomic<bool> ecExited{false};
std::atomic<bool> atomic_comm_initialized{false};
std::atomic<bool> atomic_motor_initialized{false};
std::atomic<uint8_t> atomic_boot_mode{0};
std::atomic<bool> atomic_acyclic_on{false};
std::atomic<uint8_t> atomic_calibration_done{0xFF};
std::atomic<bool> atomic_motion_sync{false};
std::atomic<int8_t> atomic_calibration_initialized{1};
std::atomic<bool> myAppWorkPdRunning{false};
std::atomic<bool> myAppWorkChecking{false};
std::atomic<bool> myAppSetRobotSN{false};
std::atomic<uint32_t> udp_live_signal{0};
std::atomic<int64_t> udp_last_state_ns{0};
std::atomic<int64_t> udp_last_send_ns{0};
std::atomic<int64_t> udp_last_read_ns{0};
std::atomic<int32_t> joint_cmd_live_signal{3};
std::atomic<uint64_t> non_finite_cmd_drops{0};
std::atomic<bool> calibration_heard{false};
std::mutex g_calibration_code_mutex;
std::atomic<bool> atomic_kest_on{false};
std::atomic<uint16_t> send_timesout{3};

std::atomic<int32_t> ROBOT_TYPE{0};
int32_t MOTOR_NUM = 16;
std::string robot_sn_;
std::string ROBOT_TYPE_NAME = "WL";
std::string DEVICE_NAME;
int ENCODER_BIT = 17;
int ENCODER_TYPE = 1;
std::vector<int> MOTOR_ENABLE, MOTOR_ORDER, MOTOR_DIR, CURRENT_LIMIT;
std::vector<float> GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA;
std::vector<int> KEST_CURRENT_LIMIT, KEST_MOTOR_DIR, KEST_MOTOR_ORDER, KEST_MOTOR_ENABLE;
std::vector<float> KEST_GEAR_RATIO, KEST_TAU_CURRENT_RATIO, KEST_QVEL_ALPHA;
std::vector<double> joint_offset_, joint_limit_;
std::vector<int> joint_offset_compensation_;
std::vector<int> PI_DONE, PI_DONE_ECHO;
std::mutex g_joint_mutex;

quor::controller_msgs::JointCmd atomic_robot_cmd_;
quor::controller_msgs::JointCmd atomic_calibration_cmd_;
quor::controller_msgs::JointState atomic_robot_state_lowspeed_;
quor::controller_msgs::JointState atomic_robot_state_raw_;
std::atomic<uint8_t> atomic_robotcmd_on_{0};
std::atomic<uint8_t> atomic_calibrationcmd_on_{0};
std::atomic<uint8_t> atomic_robotstate_on_{0};
std::atomic<uint8_t> atomic_robotstate_raw_on_{0};
StateEvent g_state_event;

// The sleeper counts itself before it looks at the count, the poster counts
// up before it looks for sleepers (both sequentially consistent): either the
// poster sees the sleeper or the sleeper sees the new count.
void StateEvent::post() {
  count_.fetch_add(1);
  if (sleepers_.load() > 0) ::syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void StateEvent::wait(uint32_t seen, int timeout_ms) {
  sleepers_.fetch_add(1);
  if (count_.load() == seen) {
    const timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    ::syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }
  sleepers_.fetch_sub(1);
}

std::mutex g_cmd_mutex;
std::mutex g_state_mutex;
std::shared_ptr<quor::Publisher> task_state_pub_;
std::atomic<int> g_publisher_threads{0};

UDP_ROBOT_JOINTCMD UdpJointCommandMsg[ecat_relay::kRecords];
UDP_ROBOT_JOINTSTATE UdpJointStateMsg[ecat_relay::kRecords];
uint8_t UdpNetworkScanRespMsg[9];
std::atomic<uint32_t> ecat_relay_node_version[10];
std::mutex g_udp_cmd_mutex;
std::mutex g_udp_state_mutex;

ECAT_RELAY_FILTER_Typedef FilterPeakTorque[8];
std::mutex g_filter_mutex;

namespace ecat_relay {
std::atomic<uint8_t> exception_state{0};
std::atomic<bool> isCommError{false};
std::atomic<bool> emergency_stop{false};
RobotDiagnosis g_RobotDiagnosis[32];

namespace {
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace
std::string localAddress() { return setting("ECAT_RELAY_LOCAL_ADDR", "10.192.2.2"); }
std::string boardAddress() { return setting("ECAT_RELAY_BOARD_ADDR", "10.192.2.3"); }
}  // namespace ecat_relay

namespace {

int32_t link_status_times = 0;

// Every log line of the start-up is also printed.
void say(int level, const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  ROBOTKIT_LOG(level, "%s", text);
}

void diag(int code, int level, const std::string& text) {
  robotkit::Diagnostics::publish("ethercat", code, level, text);
  if (level == 2) robotkit::endRun(text);  // an error ends the bridge
}

void shutdownCallback() {
  robotkit::endRun("stopped on request");
  ecExited = true;
}

std::string motorText(int motor, int code) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "motor = %d, 0x%x, %s", motor, static_cast<unsigned>(code), ecat_relay_error_text(code));
  return buf;
}

enum class Enable { Done, Exit, Timeout };

// Enables the motors one after another; shares one budget of 20001 waits.
Enable enableMotors() {
  char text[128];
  std::snprintf(text, sizeof text, "Wait for %d motors to enable.", MOTOR_NUM);
  say(robotkit::LOG_INFO, text);
  if (ecExited) {
    std::printf("goto exit\n");
    return Enable::Exit;
  }
  int budget = 20001;
  int motor = 0;
  while (motor < MOTOR_NUM && myAppWorkPdRunning && !ecExited) {
    if (MOTOR_ENABLE[motor] == 0) {
      ++motor;
      continue;
    }
    const int s = MOTOR_ORDER[motor] - 1;
    UDP_ROBOT_JOINTSTATE st[ecat_relay::kRecords];
    snapshotState(st);
    {
      std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
      UDP_ROBOT_JOINTCMD& c = UdpJointCommandMsg[s];
      c.control_word = ecat_relay::kControlOperate;
      c.position = st[s].position;
      c.velocity = st[s].velocity;
      c.torque = st[s].torque;
      c.kp = 0;
      c.kd = 0;
      c.mode = ecat_relay::kModeDamping;
      c.current_limit = static_cast<uint16_t>(CURRENT_LIMIT[motor]);
      EcZelkPdParmsSequence(&c.param_id, &st[s].param_echo, s, motor);
    }
    const uint16_t status = st[s].status;
    if (status == ecat_relay::kStatusEnabled) {
      std::snprintf(text, sizeof text, "motor = %d (slave %d) enabled successfully", motor + 1, MOTOR_ORDER[motor]);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", text);
      ++motor;
    } else if (status & ecat_relay::kStatusWarning) {
      const std::string t = motorText(motor + 1, st[s].fault_code);
      ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", t.c_str());
      diag(st[s].fault_code, 1, t);
      ++motor;
    } else if (status & ecat_relay::kStatusError) {
      const std::string t = motorText(motor + 1, st[s].fault_code);
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", t.c_str());
      diag(st[s].fault_code, 2, t);
      if (motor == MOTOR_NUM - 1) break;
      return Enable::Exit;
    } else if (--budget <= 0) {
      ecExited = true;
      std::snprintf(text, sizeof text, "motor = %d enable timeout", motor + 1);
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", text);
      diag(0xE105, 2, text);
      return Enable::Timeout;
    }
    std::this_thread::sleep_for(500us);
  }
  return Enable::Done;
}

// Seeds both command records with the motors' present positions.
void topicSync() {
  UDP_ROBOT_JOINTSTATE st[ecat_relay::kRecords];
  snapshotState(st);
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  std::lock_guard<std::mutex> lock(g_cmd_mutex);
  for (auto* c : {&atomic_robot_cmd_, &atomic_calibration_cmd_}) {
    c->q.resize(n);
    c->v.resize(n);
    c->tau.resize(n);
    c->kp.resize(n);
    c->kd.resize(n);
    c->mode.resize(n);
  }
  for (int i = 0; i < MOTOR_NUM; ++i) {
    const int s = MOTOR_ORDER[i] - 1;
    const float q = static_cast<float>(MOTOR_DIR[i] * (st[s].position * 0.0001) / GEAR_RATIO[i]);
    for (auto* c : {&atomic_robot_cmd_, &atomic_calibration_cmd_}) {
      c->q[i] = q;
      c->v[i] = 0.0f;
      c->tau[i] = 0.0f;
      c->kp[i] = 0.0f;
      c->kd[i] = 0.0f;
      c->mode[i] = 0;
    }
    ROBOTKIT_LOG(robotkit::LOG_INFO, "Motor %d topic sync", i + 1);
  }
}

void reportFaults() {
  for (int i = 0; i < MOTOR_NUM; ++i) {
    if (MOTOR_ENABLE[i] == 0) continue;
    auto& e = ecat_relay::g_RobotDiagnosis[i];
    const int code = e.code;
    const uint8_t flags = e.flags;
    if (code == 0 || (flags & 0x04)) continue;
    if (flags & 0x01) {
      e.flags.fetch_or(0x04);
      if (code == 0xF001 || code == 0xF002) ecat_relay::isCommError = true;
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "!!!!! Motor in damping mode !!!!!\n");
      diag(-1, 2, "Motor in damping mode");
      const std::string t = motorText(i + 1, code);
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", t.c_str());
      diag(code, 2, t);
    } else if (flags & 0x02) {
      e.flags.fetch_or(0x04);
      const std::string t = motorText(i + 1, code);
      ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", t.c_str());
      diag(code, 1, t);
    }
  }
}

// Drive parameter exchange for every motor in its slot.
void parameterExchange() {
  UDP_ROBOT_JOINTSTATE st[ecat_relay::kRecords];
  snapshotState(st);
  {
    std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
    for (int k = 0; k < MOTOR_NUM; ++k) {
      const int s = MOTOR_ORDER[k] - 1;
      if (s < MOTOR_NUM) EcZelkPdParmsSequence(&UdpJointCommandMsg[s].param_id, &st[s].param_echo, s, k);
    }
  }
  EcZelkPdParmsShowAll(MOTOR_NUM, false);
}

// Once per silence of the command stream, at most one WARN in 10 s: a
// loaded machine makes many short gaps (a controller switch, a late
// delivery), and the operator needs to see that they happen and how often,
// not one line each.
void commandSilence() {
  constexpr int64_t kSpanNs = 10000000000LL;
  static int64_t last_ns = 0;
  static unsigned held = 0;
  const int64_t now = quor::Time::monotonic().toNSec();
  if (last_ns != 0 && now - last_ns < kSpanNs) {
    ++held;
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "ecat relay joint cmd topic missing.");
  if (held)
    ROBOTKIT_LOG(robotkit::LOG_INFO, "(%u more joint command silences in the %lld s before)", held,
                 static_cast<long long>((now - last_ns) / 1000000000LL));
  last_ns = now;
  held = 0;
}

// Returns false when the loop must leave to the exit path; sets *fault
// when it leaves because of a motor fault.
bool superviseCycle(bool& started, int& budget, int& idx, bool& finished_once, bool* fault) {
  atomic_boot_mode = ecat_relay_ota_status();
  while (!myAppWorkPdRunning && !ecExited && !atomic_boot_mode) {
    atomic_boot_mode = ecat_relay_ota_status();
    if (--budget < 0) {
      say(robotkit::LOG_ERROR, "myworkpd timeout");
      diag(0xE104, 2, "myworkpd timeout");
      ecExited = true;
      return false;
    }
    std::this_thread::sleep_for(1s);
  }
  if (atomic_boot_mode == 1) {
    myAppWorkPdRunning = false;
    myAppWorkChecking = false;
    myAppSetRobotSN = false;
    if (!finished_once) {
      finished_once = true;
      publishTaskState(3, "ECB start finished.");
    }
  }
  if (!started && atomic_boot_mode != 1) {
    const Enable r = enableMotors();
    if (r == Enable::Exit) return false;
    if (r == Enable::Done) {
      topicSync();
      std::this_thread::sleep_for(1s);
      atomic_motor_initialized = true;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      publishTaskState(3, "ECB start finished.");
    }
    started = true;
    if (r == Enable::Timeout) return false;
  }
  ecat_relay_calibration();
  if (atomic_boot_mode != 1 && ecat_relay_check_link() != 0) {
    ecExited = true;
    return false;
  }
  if (myAppWorkPdRunning) {
    if (++udp_live_signal > 9) {
      say(robotkit::LOG_ERROR, "ecat relay udp live signal missing.");
      const int64_t now = quor::Time::monotonic().toNSec();
      const int64_t state = udp_last_state_ns.load(), sent = udp_last_send_ns.load(), read = udp_last_read_ns.load();
      ROBOTKIT_LOG(robotkit::LOG_ERROR,
                   "last fresh board state %.1f ms ago, last datagram read %.1f ms ago, last packet sent %.1f ms ago",
                   state ? (now - state) / 1e6 : -1.0, read ? (now - read) / 1e6 : -1.0,
                   sent ? (now - sent) / 1e6 : -1.0);
      diag(0xE003, 2, "ecat relay udp live signal missing");
      ecExited = true;
      return false;
    }
  }
  if (MOTOR_NUM > 0) {
    if (ROBOT_TYPE == 9 && (idx == 3 || idx == 7)) {
      float mean;
      {
        std::lock_guard<std::mutex> lock(g_filter_mutex);
        mean = ecat_relay_filter(&FilterPeakTorque[idx]);
      }
      if (mean > 56.25f) {
        ecat_relay::exception_state = 2;
        ecat_relay::g_RobotDiagnosis[idx].flags.fetch_or(0x01);
        ecat_relay::g_RobotDiagnosis[idx].code = 0xF00E;
      }
    }
    idx = (idx + 1) % MOTOR_NUM;
  }
  if (ecat_relay::exception_state != 2) ecat_relay::exception_state = 1;
  reportFaults();
  if (ecat_relay::exception_state == 2) {
    *fault = true;
    return false;
  }
  if (atomic_boot_mode != 1 && atomic_ota_event == 0 && atomic_acyclic_on) parameterExchange();
  std::this_thread::sleep_for(5ms);
  if (atomic_calibration_done == 1) {
    if (--joint_cmd_live_signal == 0) commandSilence();
  }
  return !ecExited;
}

void stopSequence(ecat_relay::EthercatTransport* link) {
  ecExited = true;
  uint8_t pkt[ecat_relay::kPcStopSize];
  ecat_relay::putPcHeader(pkt, ecat_relay::kPcStop);
  for (int i = 0; i < 3; ++i) {
    if (!link->write(pkt, sizeof pkt)) ecat_relay_fatal(0xE002, "send stop cmd fail", "send stop cmd fail");
    std::this_thread::sleep_for(500us);
  }
}

}  // namespace

void publishTaskState(int state, const std::string& text) {
  if (!task_state_pub_) return;
  quor::task_state_msgs::TaskState msg;
  msg.header.stamp = quor::Time::now();
  msg.state = static_cast<int8_t>(state);
  msg.data = text;
  task_state_pub_->publish(msg);
}

void quorSubPubBegin() {
  quor::init("ecat_relay", shutdownCallback, 0, "127.0.0.1", true);
  quorRunning = true;
  const std::string again = robotkit::startRun("ecat_relay");
  if (!again.empty()) ROBOTKIT_LOG(robotkit::LOG_WARN, "%s", again.c_str());
  ecExited = false;
  robot_sn_ = robotkit::ImptData::getSN();
  if (robot_sn_.empty()) {
    say(robotkit::LOG_ERROR, "robot sn is empty at beggining");
    diag(-1, 2, "robot sn is empty at beggining");
    std::this_thread::sleep_for(1s);
    std::abort();
  }
  // The number names the drive parameter file: refuse one that could leave
  // the data folder.
  if (!robotkit::ImptData::isValidSN(robot_sn_)) {
    std::printf("No valid robot sn %s\n", robot_sn_.c_str());
    ecat_relay_fatal(0xE042, "No valid robot sn " + robot_sn_, "No valid robot sn");
  }
  std::printf("ROBOT_SN: %s\n", robot_sn_.c_str());
  const size_t pos = robot_sn_.find("KEST");
  if (pos != std::string::npos) {
    std::printf("Found at position: %zu\n", pos);
    ROBOT_TYPE = 0;
    atomic_kest_on = true;
    if (robot_sn_.find("PF") != std::string::npos) {
      MOTOR_NUM = 6;
      ROBOT_TYPE = 8;
    } else if (robot_sn_.find("WF") != std::string::npos) {
      MOTOR_NUM = 8;
      ROBOT_TYPE = 7;
    } else if (robot_sn_.find("SF") != std::string::npos) {
      MOTOR_NUM = 8;
      ROBOT_TYPE = 9;
    }
    LoadKestMasterParam();
  } else {
    LoadSORLMasterParam();
    atomic_kest_on = false;
  }
  task_state_pub_ = std::make_shared<quor::Publisher>("/topic/control/motion/state", quor::task_state_msgs::TaskState());
  quor::nh()->advertise(*task_state_pub_, false, 50);
  publishTaskState(0, "ECB start running.");
}

void quorSubPubEnd() {
  quorRunning = false;
  g_state_event.post();
}

bool ecat_relay_pin() {
  if (quor::cpu::setaffinity(0)) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return quor::cpu::setaffinity(c);
  return false;
}

int ping() {
  const std::string addr = ecat_relay::boardAddress();
  for (int attempt = 0; attempt < 31; ++attempt) {
    std::printf("Executing: ping -c 1 -w 1 %s\n", addr.c_str());
    const int status = runCommand({"ping", "-c", "1", "-w", "1", addr});
    std::printf("status = %d\n", status);
    if (status == 0) {
      std::printf("Ping succeeded\n");
      return 0;
    }
  }
  std::printf("Ping failed\n");
  return 1;
}

namespace {
// 1: an interface carries the link's address, 0: none does, -1: the
// enumeration failed.
int findLinkAddress() {
  const std::string want = ecat_relay::localAddress();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    return -1;
  }
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = want == text;
  }
  freeifaddrs(list);
  return found ? 1 : 0;
}
}  // namespace

// A failed enumeration never takes the link down.
bool has_ip_address(const std::string& /*name*/) { return findLinkAddress() != 0; }

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatch::present() {
  if (!opened_) {
    // Subscribed before the first enumeration: a change after it is announced.
    opened_ = true;
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool changed = !known_ || fd_ < 0;
  alignas(nlmsghdr) char buf[8192];
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {  // an announcement, or some lost
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (changed) {
    const int r = findLinkAddress();
    known_ = r >= 0;
    present_ = r != 0;
  }
  return present_;
}

int ecat_relay_check_link() {
  static AddressWatch watch;
  if (watch.present()) {
    link_status_times = 0;
    return 0;
  }
  if (++link_status_times < 3) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "ecat relay NIC link status is down.");
    return 0;
  }
  say(robotkit::LOG_ERROR, "ecat relay cable is disconnection.");
  diag(0xE004, 2, "ethernet cable is disconnected.");
  return 0xF105;
}

int ecat_relay_main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  quorSubPubBegin();
  if (!ecat_relay_pin()) std::printf("cannot pin the main thread to CPU 0\n");
  auto* link = new ecat_relay::EthercatTransport();
  bool failed = false;
  bool init_ok = false;
  try {
    init_ok = link->init(ecat_relay::localAddress(), ecat_relay::boardAddress());
  } catch (const std::exception& e) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", e.what());
  }
  if (!init_ok) {
    say(robotkit::LOG_ERROR, "init fail");
    diag(0xE000, 2, "ecat relay socket init fail.");
    failed = true;
  }
  if (ping() != 0) {
    say(robotkit::LOG_ERROR, "ping fail");
    diag(0xE001, 2, "ecat relay ping fail.");
    failed = true;
  }
  EcZelkPdParmsInit();
  ecat_relay_ota_init();
  for (auto& f : FilterPeakTorque) ecat_relay_filter_init(&f, 3000, 2);
  atomic_comm_initialized = true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ecat_relay::emergency_stop = false;
  std::memset(UdpJointCommandMsg, 0, sizeof UdpJointCommandMsg);
  ecat_relay::exception_state = 0;
  std::memset(UdpJointStateMsg, 0, sizeof UdpJointStateMsg);

  if (!failed) {
    g_link_threads += 2;
    std::thread(ecat_relay_sender_thread, link).detach();
    std::thread(ecat_relay_receiver_thread, link).detach();
    if (!ecExited) {
      bool started = false, finished_once = false, fault = false;
      int budget = 30, idx = 0;
      while (superviseCycle(started, budget, idx, finished_once, &fault)) {
      }
      if (fault) stopSequence(link);
    }
  }

  publishTaskState(2, "ECB start canceled.");
  if (myAppSetRobotSN) EcZelkPdParmsShowAll(MOTOR_NUM, true);
  ecExited = true;
  // The board is told to stop: give the sender the few milliseconds of its
  // three stop packets before the link goes.
  for (int i = 0; i < 40 && g_sender_active; ++i) std::this_thread::sleep_for(500us);
  link->close();
  ROBOTKIT_LOG(robotkit::LOG_INFO, "Close socket.");
  std::this_thread::sleep_for(1ms);
  quorRunning = false;
  g_state_event.post();
  ROBOTKIT_LOG(robotkit::LOG_INFO, "End programm.");
  ROBOTKIT_LOG(robotkit::LOG_INFO, "Shutdown quor.");
  // Let the link and publisher threads see the flags before their objects go.
  for (int i = 0; i < 200 && (g_link_threads > 0 || g_publisher_threads > 0); ++i) std::this_thread::sleep_for(5ms);
  quor::shutdown();
  if (g_link_threads == 0) delete link;
  return 0;
}
