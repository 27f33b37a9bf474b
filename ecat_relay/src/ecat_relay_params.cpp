// Robot type, drive parameter files, joint parameters, the joint topics and
// the state publishers.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/os/quor.h"
#include "quor/robot_common/finite_check.h"
#include "robotkit/drive_check.h"
#include "robotkit/drive_file.h"
#include "robotkit/diagnostics.h"
#include "robotkit/run_record.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "robotkit/stop_watch.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

extern char** environ;

namespace fs = std::filesystem;
using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;

namespace {

std::shared_ptr<quor::Publisher> robot_state_pub_;
std::shared_ptr<quor::Publisher> robot_state_raw_pub_;
std::shared_ptr<quor::Subscriber<JointCmd>> robot_cmd_sub_;
std::shared_ptr<quor::Subscriber<JointCmd>> calibration_cmd_sub_;

std::string dataDir() { return robotkit::ImptData::dataDir(); }

bool pathExists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

// Copies the template when the drive parameter file is missing; ends the
// process when there is still no file afterwards.
void prepareFile(const std::string& path, const std::string& templ) {
  const fs::path dir = dataDir() + "/ethercat";
  if (!pathExists(dir) || !pathExists(path)) {
    try {
      fs::create_directories(dir);
      if (!templ.empty()) {
        std::error_code ec;
        fs::copy_file(fs::path(quor::path::etc()) / "ecat_relay" / "config" / templ, path, ec);
      }
    } catch (const std::exception& e) {
      std::printf("%s\n", e.what());
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", e.what());
      ecat_relay_fatal(0xE043, e.what(), "Can't create impt file");
    }
  }
  if (!pathExists(path)) {
    std::printf("No param file: %s\n", path.c_str());
    ecat_relay_fatal(0xE044, "No param file: " + path, "No file: " + path);
  }
  std::fprintf(stderr, "load parameters from: %s\n", path.c_str());
}

template <class T>
std::string join(const std::vector<T>& v, const char* fmt) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, fmt, v[i]);
    if (i) s += ", ";
    s += buf;
  }
  return s;
}

void logLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", line.c_str());
}

template <class T>
void fitVector(std::vector<T>& v, size_t n) {
  v.resize(n, T());
}

// A command holding a non-finite value is dropped whole: converting it would
// drive a motor towards raw 0 at full stiffness. The record keeps the last
// finite command and the watchdog is not fed by the dropped one.
std::mutex g_drop_mutex;
quor::robot_common::FiniteGate g_drop_gate;

bool cmdFinite(const JointCmd& msg) {
  using quor::robot_common::allFinite;
  return allFinite(msg.q, msg.q.size()) && allFinite(msg.v, msg.v.size()) && allFinite(msg.tau, msg.tau.size()) &&
         allFinite(msg.kp, msg.kp.size()) && allFinite(msg.kd, msg.kd.size());
}

bool acceptCmd(const JointCmd& msg, const char* topic) {
  std::lock_guard<std::mutex> lock(g_drop_mutex);
  if (cmdFinite(msg)) {
    g_drop_gate.accept();
    return true;
  }
  ++non_finite_cmd_drops;
  if (g_drop_gate.reject()) {
    const uint64_t n = g_drop_gate.takeSuppressed();
    ROBOTKIT_LOG(robotkit::LOG_ERROR,
                 "%s: joint command with a non-finite value dropped (%llu dropped, %llu since the last report)", topic,
                 static_cast<unsigned long long>(g_drop_gate.rejected()), static_cast<unsigned long long>(n));
  }
  return false;
}

// Command callbacks: copy whole under the record lock, then raise the flag.
void storeCmd(JointCmd& record, std::atomic<uint8_t>& flag, const JointCmd& msg) {
  {
    std::lock_guard<std::mutex> lock(g_cmd_mutex);
    record = msg;
  }
  flag = 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  sched_yield();
}

void robotCmdWatchdogCallback(const std::shared_ptr<const JointCmd>& msg) {
  if (!acceptCmd(*msg, "robot command")) return;
  joint_cmd_live_signal = 3;
  storeCmd(atomic_robot_cmd_, atomic_robotcmd_on_, *msg);
  ecat_relay_report_hold();
}
void robotCmdCallback(const std::shared_ptr<const JointCmd>& msg) {
  if (!acceptCmd(*msg, "robot command")) return;
  storeCmd(atomic_robot_cmd_, atomic_robotcmd_on_, *msg);
  ecat_relay_report_hold();
}
void calibrationCmdCallback(const std::shared_ptr<const JointCmd>& msg) {
  if (!acceptCmd(*msg, "calibration command")) return;
  storeCmd(atomic_calibration_cmd_, atomic_calibrationcmd_on_, *msg);
}

void calibrationDiagCallback(const robotkit::Diagnostics::MsgPtr& msg) {
  if (msg->name == "calibration") {
    std::lock_guard<std::mutex> lock(g_calibration_code_mutex);
    atomic_calibration_initialized = static_cast<int8_t>(msg->code & 0xFF);
    calibration_heard = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void statePublisherThread(std::shared_ptr<quor::Publisher> pub, bool raw) {
  ecat_relay_pin();
  std::atomic<uint8_t>& flag = raw ? atomic_robotstate_raw_on_ : atomic_robotstate_on_;
  const bool kest = atomic_kest_on;
  uint32_t seq = 0;
  JointState local;
  while (quorRunning) {
    // Nobody listens (the raw topic, mostly): not woken by every state, a
    // look every 20 ms; a subscriber that joins gets the newest state first.
    if (!pub || pub->getNumSubscribers() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Read before the flag: a state raised after the test below moves the
    // count, and the wait returns at once.
    const uint32_t seen = g_state_event.current();
    if (flag != 1) {
      g_state_event.wait(seen, 100);
      continue;
    }
    flag = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      local = raw ? atomic_robot_state_raw_ : atomic_robot_state_lowspeed_;
    }
    if (!kest) {
      local.header.stamp = quor::Time::now();
      local.header.seq = seq;
    }
    pub->publish(local);
    if (!kest) ++seq;
  }
  --g_publisher_threads;
}

// Never destroyed: the sender reads it until the process ends.
std::atomic<robotkit::StopWatch*> g_stop_watch{nullptr};
void startStopWatch() {
  if (!g_stop_watch.load()) g_stop_watch.store(new robotkit::StopWatch());
}

// Records, endpoints and publisher threads of the robot type.
void createEndpoints() {
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  for (JointCmd* c : {&atomic_robot_cmd_, &atomic_calibration_cmd_}) {
    c->na = static_cast<uint32_t>(n);
    c->q.assign(n, 0.0f);
    c->v.assign(n, 0.0f);
    c->tau.assign(n, 0.0f);
    c->kp.assign(n, 0.0f);
    c->kd.assign(n, 0.0f);
    c->mode.assign(n, 0);
  }
  for (JointState* s : {&atomic_robot_state_lowspeed_, &atomic_robot_state_raw_}) {
    s->na = static_cast<uint32_t>(n);
    s->q.assign(n, 0.0f);
    s->v.assign(n, 0.0f);
    s->vd.assign(n, 0.0f);
    s->tau.assign(n, 0.0f);
  }
  const int type = ROBOT_TYPE;
  std::string state_topic, cmd_topic;
  bool watchdog = false, calibration = false;
  if (type == 6 || type == 7 || type == 8 || type == 9) {
    state_topic = "RobotStatePointFoot";
    cmd_topic = "RobotCmdPointFoot";
    watchdog = calibration = true;
  } else if (type == 1) {
    state_topic = "RobotStateWheel";
    cmd_topic = "RobotCmdWheel";
  } else if (type == 2) {
    state_topic = "RobotStateHumanoid";
    cmd_topic = "RobotCmdHumanoid";
  }
  if (!state_topic.empty()) {
    robot_state_pub_ = std::make_shared<quor::Publisher>(state_topic, JointState());
    robot_state_raw_pub_ = std::make_shared<quor::Publisher>("RobotStateRaw", JointState());
    if (watchdog)
      robot_cmd_sub_ = std::make_shared<quor::Subscriber<JointCmd>>(cmd_topic, robotCmdWatchdogCallback);
    else
      robot_cmd_sub_ = std::make_shared<quor::Subscriber<JointCmd>>(cmd_topic, robotCmdCallback);
    if (calibration)
      calibration_cmd_sub_ =
          std::make_shared<quor::Subscriber<JointCmd>>("Calibration/RobotCmdPointFoot", calibrationCmdCallback);
  }
  startStatePublishers();
  startStopWatch();
  robotkit::Diagnostics::subscribe(calibrationDiagCallback);
  quor::NodeHandleBase* nh = quor::nh();
  if (robot_cmd_sub_) nh->subscribe(*robot_cmd_sub_, false, false, -1);
  if (calibration_cmd_sub_) nh->subscribe(*calibration_cmd_sub_, false, false, -1);
  if (robot_state_pub_) nh->advertise(*robot_state_pub_, false, 50);
  if (robot_state_raw_pub_) nh->advertise(*robot_state_raw_pub_, false, 50);
}

void sizeMotorState() {
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  std::lock_guard<std::mutex> lock(g_joint_mutex);
  joint_offset_.assign(n, 0.0);
  joint_limit_.assign(n, 0.0);
  joint_offset_compensation_.assign(n, 0);
  PI_DONE.assign(n, 0);
  PI_DONE_ECHO.assign(n, 0);
}

// Records a motor may address: 1..8 motors, slots 1..8. Anything else would
// index outside the 8-record packet.
void checkMotorLayout(const char* counter_text, int code) {
  bool bad = MOTOR_NUM < 1 || MOTOR_NUM > ecat_relay::kRecords;
  for (int i = 0; !bad && i < MOTOR_NUM; ++i)
    bad = MOTOR_ORDER[i] < 1 || MOTOR_ORDER[i] > ecat_relay::kRecords;
  if (bad) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "motor_num %d or motor_order outside 1..8: %s", MOTOR_NUM,
                  join(MOTOR_ORDER, "%d").c_str());
    ecat_relay_fatal(code, buf, counter_text);
  }
}

}  // namespace

void startStatePublishers() {
  g_publisher_threads += 2;
  std::thread(statePublisherThread, robot_state_pub_, false).detach();
  std::thread(statePublisherThread, robot_state_raw_pub_, true).detach();
}

robotkit::StopWatch* ecat_relay::stopWatch() { return g_stop_watch.load(std::memory_order_acquire); }

void fitCmd(JointCmd& cmd, size_t n) {
  fitVector(cmd.q, n);
  fitVector(cmd.v, n);
  fitVector(cmd.tau, n);
  fitVector(cmd.kp, n);
  fitVector(cmd.kd, n);
  fitVector(cmd.mode, n);
}

bool cmdUsable(const JointCmd& cmd, int n) {
  if (n <= 0 || cmd.na != static_cast<uint32_t>(n)) return false;
  const size_t un = static_cast<size_t>(n);
  return cmd.q.size() >= un && cmd.v.size() >= un && cmd.tau.size() >= un && cmd.kp.size() >= un &&
         cmd.kd.size() >= un && cmd.mode.size() >= un;
}

void ecat_relay_fatal(int code, const std::string& log_text, const std::string& diag_text) {
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", log_text.c_str());
  robotkit::Diagnostics::publish("ethercat", code, 2, diag_text);
  robotkit::endRun(diag_text);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::abort();
}

int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A drive file with a ratio, current limit or filter factor that would turn
// the motors' commands into wrong-signed or saturated fields is refused whole.
template <class A, class B, class C, class D>
void refuseBadDriveValues(const std::string& path, int code, const A& current, const B& gear, const C& ratio,
                          const D& alpha) {
  robotkit::DriveValueFault f = robotkit::checkDriveList("motor_current_limit", current);
  if (!f) f = robotkit::checkDriveList("gear_ratio", gear);
  if (!f) f = robotkit::checkDriveList("tau_current_ratio", ratio);
  if (!f) f = robotkit::checkDriveList("qvel_alpha", alpha);
  if (!f) return;
  ecat_relay_fatal(code, "Invalid drive parameter in " + path + ": " + f.text(),
                   "Invalid drive parameter " + f.key + " in " + path);
}

// A key no drive file has (a misspelt one would leave its list at the
// default) refuses the whole file.
void refuseUnknownDriveKey(const std::string& path, int code, const std::string& key) {
  if (key.empty()) return;
  ecat_relay_fatal(code, "Unknown key \"" + key + "\" in drive file " + path,
                   "Invalid drive parameter " + key + " in " + path);
}

// The lists a drive file fills: the KEST files their own, the others the
// bridge's.
struct DriveLists {
  std::vector<int>&current, &dir, &order, &enable;
  std::vector<float>&gear, &ratio, &alpha;
};

// Reads the drive file into `lists`, the device name and the encoder type
// (and the rest of `f`), each keeping its value where the file has none.
void readDriveLists(const std::string& path, int code, DriveLists lists, robotkit::DriveFile& f) {
  f.motor_current_limit = lists.current;
  f.motor_dir = lists.dir;
  f.motor_order = lists.order;
  f.motor_enable = lists.enable;
  f.gear_ratio = lists.gear;
  f.tau_current_ratio = lists.ratio;
  f.qvel_alpha = lists.alpha;
  f.device_name = DEVICE_NAME;
  f.encoder_type = ENCODER_TYPE;
  refuseUnknownDriveKey(path, code, robotkit::readDriveFile(path, f));
  lists.current = f.motor_current_limit;
  lists.dir = f.motor_dir;
  lists.order = f.motor_order;
  lists.enable = f.motor_enable;
  lists.gear = f.gear_ratio;
  lists.ratio = f.tau_current_ratio;
  lists.alpha = f.qvel_alpha;
  DEVICE_NAME = f.device_name;
  ENCODER_TYPE = f.encoder_type;
}

int kestEntryOf(int robot_type, int motor) {
  static const int pf[] = {0, 1, 2, 5, 6, 7};
  static const int wf[] = {0, 1, 2, 3, 5, 6, 7, 8};
  static const int sf[] = {0, 1, 2, 4, 5, 6, 7, 9};
  if (motor < 0) return -1;
  if (robot_type == 8) return motor < 6 ? pf[motor] : -1;
  if (robot_type == 7) return motor < 8 ? wf[motor] : -1;
  if (robot_type == 9) return motor < 8 ? sf[motor] : -1;
  return -1;
}

int sorlRobotType(const std::string& name) {
  static const struct { const char* name; int code; } types[] = {
      {"WL", 1}, {"BP", 2}, {"QD", 3}, {"PF", 6}, {"UB", 5}, {"TO", 4}};
  for (const auto& t : types)
    if (name == t.name) return t.code;
  return 0;
}

int LoadKestMasterParam() {
  const size_t pos = robot_sn_.find("KEST");
  if (pos != std::string::npos) std::printf("Found at position: %zu\n", pos);
  std::printf("robot_number = %s\n", pos != std::string::npos ? robot_sn_.substr(pos).c_str() : "KEST_xxx");
  const std::string path = dataDir() + "/ethercat/" + robotkit::ImptData::getDriveFileName(robot_sn_);
  prepareFile(path, "ethercat_KEST1_xxx.yaml");
  {
    robotkit::DriveFile f;
    readDriveLists(path, 0xE046,
                   {KEST_CURRENT_LIMIT, KEST_MOTOR_DIR, KEST_MOTOR_ORDER, KEST_MOTOR_ENABLE, KEST_GEAR_RATIO,
                    KEST_TAU_CURRENT_RATIO, KEST_QVEL_ALPHA},
                   f);
  }
  const int type = ROBOT_TYPE;
  if (type == 9) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "Robot type input SFOOT");
    MOTOR_NUM = 8;
  } else if (type == 7) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "Robot type input WFOOT");
    MOTOR_NUM = 8;
  } else if (type == 8) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "Robot type input PFOOT");
    MOTOR_NUM = 6;
  } else {
    const char* text = "KEST !!!!! Not have this type robot !!!!!, ROBOT_TYPE is not correct";
    ecat_relay_fatal(0xE045, text, text);
  }
  sizeMotorState();
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  CURRENT_LIMIT.assign(n, 0);
  GEAR_RATIO.assign(n, 0.0f);
  TAU_CURRENT_RATIO.assign(n, 0.0f);
  MOTOR_DIR.assign(n, 0);
  MOTOR_ORDER.assign(n, 0);
  QVEL_ALPHA.assign(n, 0.0f);
  MOTOR_ENABLE.assign(n, 0);
  if (KEST_CURRENT_LIMIT.size() != 10 || KEST_MOTOR_DIR.size() != 10 || KEST_MOTOR_ORDER.size() != 10 ||
      KEST_MOTOR_ENABLE.size() != 10 || KEST_GEAR_RATIO.size() != 10 || KEST_TAU_CURRENT_RATIO.size() != 10 ||
      KEST_QVEL_ALPHA.size() != 10) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "KEST_MOTOR_NUM is mismatch(%d)-[current_limit: %zu, motor_dir: %zu, motor_order: %zu, "
                  "motor_enable: %zu, gear_ration: %zu, tau_ratio: %zu, qvel_alpha: %zu]\r\n",
                  10, KEST_CURRENT_LIMIT.size(), KEST_MOTOR_DIR.size(), KEST_MOTOR_ORDER.size(),
                  KEST_MOTOR_ENABLE.size(), KEST_GEAR_RATIO.size(), KEST_TAU_CURRENT_RATIO.size(),
                  KEST_QVEL_ALPHA.size());
    ecat_relay_fatal(0xE046, buf, "KEST_MOTOR_NUM is mismatch");
  }
  refuseBadDriveValues(path, 0xE046, KEST_CURRENT_LIMIT, KEST_GEAR_RATIO, KEST_TAU_CURRENT_RATIO, KEST_QVEL_ALPHA);
  logLine("motor num: " + std::to_string(MOTOR_NUM));
  logLine("encoder type: " + std::to_string(ENCODER_TYPE));
  logLine("motor current limit: " + join(KEST_CURRENT_LIMIT, "%d"));
  logLine("motor dir: " + join(KEST_MOTOR_DIR, "%d"));
  logLine("motor order: " + join(KEST_MOTOR_ORDER, "%d"));
  logLine("motor enable: " + join(KEST_MOTOR_ENABLE, "%d"));
  logLine("gear ratio: " + join(KEST_GEAR_RATIO, "%f"));
  logLine("tau_current_ratio: " + join(KEST_TAU_CURRENT_RATIO, "%f"));
  logLine("qvel_filter: " + join(KEST_QVEL_ALPHA, "%f"));
  for (int i = 0; i < MOTOR_NUM; ++i) {
    const int e = kestEntryOf(type, i);
    CURRENT_LIMIT[i] = KEST_CURRENT_LIMIT[e];
    MOTOR_DIR[i] = KEST_MOTOR_DIR[e];
    MOTOR_ORDER[i] = KEST_MOTOR_ORDER[e];
    MOTOR_ENABLE[i] = KEST_MOTOR_ENABLE[e];
    GEAR_RATIO[i] = KEST_GEAR_RATIO[e];
    TAU_CURRENT_RATIO[i] = KEST_TAU_CURRENT_RATIO[e];
    QVEL_ALPHA[i] = KEST_QVEL_ALPHA[e];
  }
  if (type == 9) {
    if (TAU_CURRENT_RATIO[3] < 2.7f || TAU_CURRENT_RATIO[3] > 3.2f) {
      TAU_CURRENT_RATIO[3] = 2.8f;
      ROBOTKIT_LOG(robotkit::LOG_WARN, "auto change left angel tau ratio to 2.8");
    }
    if (TAU_CURRENT_RATIO[7] < 2.7f || TAU_CURRENT_RATIO[7] > 3.2f) {
      TAU_CURRENT_RATIO[7] = 2.8f;
      ROBOTKIT_LOG(robotkit::LOG_INFO, "auto change right angel tau ratio to 2.8");
    }
    if (MOTOR_DIR[3] != 1) {
      MOTOR_DIR[3] = 1;
      ROBOTKIT_LOG(robotkit::LOG_WARN, "auto change left angel motor direction to 1");
    }
    if (MOTOR_DIR[7] != -1) {
      MOTOR_DIR[7] = -1;
      ROBOTKIT_LOG(robotkit::LOG_WARN, "auto change right angel motor direction to -1");
    }
  }
  if (type == 9 || type == 7) {
    const std::string p = type == 9 ? "sf " : "wf ";
    logLine(p + "motor enable: " + join(MOTOR_ENABLE, "%d"));
    logLine(p + "tau_current_ratio: " + join(TAU_CURRENT_RATIO, "%f"));
    logLine(p + "motor dir: " + join(MOTOR_DIR, "%d"));
  }
  checkMotorLayout("KEST_MOTOR_NUM is mismatch", 0xE046);
  createEndpoints();
  return 0;
}

int LoadSORLMasterParam() {
  const std::string path = dataDir() + "/ethercat/" + robotkit::ImptData::getDriveFileName(robot_sn_);
  std::string templ;
  if (robot_sn_.find("WL") != std::string::npos) templ = "ethercat_WL_V728K_xxx.yaml";
  else if (robot_sn_.find("PF") != std::string::npos) templ = "ethercat_PF_SORL_xxx.yaml";
  prepareFile(path, templ);
  {
    robotkit::DriveFile f;
    f.robot_type = "WL";
    f.motor_num = MOTOR_NUM;
    f.encoder_bit = ENCODER_BIT;
    readDriveLists(path, 0xE047,
                   {CURRENT_LIMIT, MOTOR_DIR, MOTOR_ORDER, MOTOR_ENABLE, GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA}, f);
    ROBOT_TYPE_NAME = f.robot_type;
    MOTOR_NUM = f.motor_num;
    ENCODER_BIT = f.encoder_bit;
  }
  if (MOTOR_NUM < 0) MOTOR_NUM = 0;
  sizeMotorState();
  const int type = sorlRobotType(ROBOT_TYPE_NAME);
  if (type == 0) ecat_relay_fatal(0xE045, "No robot type input", "No robot type input");
  ROBOT_TYPE = type;
  ROBOTKIT_LOG(robotkit::LOG_INFO, "Robot type input %s", ROBOT_TYPE_NAME.c_str());
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  if (CURRENT_LIMIT.size() != n || MOTOR_DIR.size() != n || MOTOR_ORDER.size() != n || MOTOR_ENABLE.size() != n ||
      GEAR_RATIO.size() != n || TAU_CURRENT_RATIO.size() != n || QVEL_ALPHA.size() != n) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "MOTOR_NUM is mismatch(%d)-[current_limit: %zu, motor_dir: %zu, motor_order: %zu, "
                  "motor_enable: %zu, gear_ration: %zu, tau_ratio: %zu, qvel_alpha: %zu]\r\n",
                  MOTOR_NUM, CURRENT_LIMIT.size(), MOTOR_DIR.size(), MOTOR_ORDER.size(), MOTOR_ENABLE.size(),
                  GEAR_RATIO.size(), TAU_CURRENT_RATIO.size(), QVEL_ALPHA.size());
    ecat_relay_fatal(0xE047, buf, "MOTOR_NUM is mismatch");
  }
  refuseBadDriveValues(path, 0xE047, CURRENT_LIMIT, GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA);
  checkMotorLayout("MOTOR_NUM is mismatch", 0xE047);
  std::printf("motor num: %d\nencoder bit: %d\nencoder type: %d\n", MOTOR_NUM, ENCODER_BIT, ENCODER_TYPE);
  std::printf("motor current limit: %s\n", join(CURRENT_LIMIT, "%d").c_str());
  std::printf("motor dir: %s\n", join(MOTOR_DIR, "%d").c_str());
  std::printf("motor order: %s\n", join(MOTOR_ORDER, "%d").c_str());
  std::printf("motor enable: %s\n", join(MOTOR_ENABLE, "%d").c_str());
  std::printf("gear ratio: %s\n", join(GEAR_RATIO, "%f").c_str());
  std::printf("tau_current_ratio: %s\n", join(TAU_CURRENT_RATIO, "%f").c_str());
  std::printf("qvel_filter: %s\n", join(QVEL_ALPHA, "%f").c_str());
  if (ENCODER_TYPE == 0) {
    const std::string comp_path = dataDir() + "/joint_offset_compensation.yaml";
    if (!pathExists(comp_path)) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "No param file: %s", comp_path.c_str());
    } else {
      std::vector<int> comp;
      quor::Param(comp_path).get("joint_offset_compensation", comp);
      fitVector(comp, n);
      std::lock_guard<std::mutex> lock(g_joint_mutex);
      joint_offset_compensation_ = comp;
    }
    std::printf("joint_offset_compensation: %s\n", join(joint_offset_compensation_, "%d").c_str());
  }
  createEndpoints();
  return 0;
}

int LoadJointParam() {
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  const int type = ROBOT_TYPE;
  std::vector<double> offset, limit;
  std::vector<int> comp;
  int result = 0;
  auto print = [](const auto& v, const char* fmt) {
    for (const auto& x : v) {
      std::printf(fmt, x);
      std::printf(" \t");
    }
  };
  if (type == 7 || type == 8 || type == 9) {
    const char* section = type == 7 ? "WF_KEST1" : type == 8 ? "PF_KEST1" : "SF_KEST1";
    const quor::Param file(dataDir() + "/ctrl_KEST1.yaml");
    const QUORYAML::Node root = file.getParamRoot();
    if (root && root.IsMap() && root[section]) {
      const quor::Param p(root[section]);
      p.get("joint_limit", limit);
      p.get("joint_offset", offset);
      p.get("joint_offset_compensation", comp);
    }
    if (offset.size() != n) {
      fitVector(offset, n);
      result = -1;
    }
    std::printf("[Joint Controller Param Loading] Joint Offset: ");
    print(offset, "%f");
    std::printf("\n[Joint Controller Param Loading] Joint Limit: ");
    if (limit.size() != n) {
      fitVector(limit, n);
      if (type == 7) result = -1;
    }
    print(limit, "%f");
    std::printf("\n[Joint Controller Param Loading] Joint Offset Compensation: ");
    if (comp.size() != n) {
      fitVector(comp, n);
      result = -1;
    } else {
      print(comp, "%d");
    }
    std::printf("\n");
  } else {
    std::printf("[Joint Controller Param Loading] Joint Offset: ");
    offset = robotkit::ImptData::getJointOffset();
    if (offset.size() != n) {
      fitVector(offset, n);
      result = -1;
    }
    print(offset, "%f");
    std::printf("\n[Joint Controller Param Loading] Joint Limit: ");
    limit = robotkit::ImptData::getJointLimit();
    fitVector(limit, n);
    print(limit, "%f");
    std::printf("\n");
    std::lock_guard<std::mutex> lock(g_joint_mutex);
    comp = joint_offset_compensation_;
    fitVector(comp, n);
  }
  // A joint zero that is not a number would make every command of that
  // motor non-finite: refused like a missing one.
  for (auto* v : {&offset, &limit}) {
    const char* key = v == &offset ? "joint_offset" : "joint_limit";
    const robotkit::DriveValueFault f = robotkit::checkDriveList(key, *v);
    if (!f) continue;
    const std::string file = dataDir() + (type == 7 || type == 8 || type == 9 ? "/ctrl_KEST1.yaml" : "/" + std::string(key) + ".yaml");
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "joint zero refused (%s): %s", file.c_str(), f.text().c_str());
    for (double& x : *v)
      if (!std::isfinite(x)) x = 0.0;
    result = -1;
  }
  // Replace in place, at MOTOR_NUM entries, while the sender is not reading.
  std::lock_guard<std::mutex> lock(g_joint_mutex);
  joint_offset_.resize(n);
  joint_limit_.resize(n);
  joint_offset_compensation_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    joint_offset_[i] = offset[i];
    joint_limit_[i] = limit[i];
    joint_offset_compensation_[i] = comp[i];
  }
  return result;
}

int checkRobotSN(int type) {
  robot_sn_ = robotkit::ImptData::getSN();
  if (robot_sn_.empty()) ecat_relay_fatal(0xE040, "robot sn is empty", "robot sn is empty.");
  const char* key = type == 8 ? "PF_KEST" : type == 7 ? "WF_KEST" : type == 9 ? "SF_KEST" : nullptr;
  if (!key) return 0;
  const size_t pos = robot_sn_.find(key);
  if (pos != std::string::npos) {
    std::printf("Found at position: %zu\n", pos);
    return 0;
  }
  std::printf("Not found.\n");
  return -1;
}

int setRobotSN(int type) {
  if (checkRobotSN(type) == 0) return 0;
  const size_t pos = robot_sn_.find("_KEST");
  if (pos == std::string::npos) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "No valid robot sn %s", robot_sn_.c_str());
    ecat_relay_fatal(0xE042, buf, "No valid robot sn");
  }
  const std::string prefix = type == 8 ? "PF" : type == 7 ? "WF" : type == 9 ? "SF" : "";
  const std::string sn = prefix + robot_sn_.substr(pos);
  robotkit::ImptData::setSN(sn);
  std::printf("set new robot SN : %s\n", sn.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "set new robot SN : %s", sn.c_str());
  const std::string back = robotkit::ImptData::getSN();
  if (!back.empty() && back == sn) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "system reboot");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    runCommand({"reboot"});
    return 0;
  }
  ecat_relay_fatal(0xE041, "robot sn autoset fail", "robot sn autoset fail.");
}
