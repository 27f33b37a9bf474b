// Middleware side of the EtherCAT master.
#include "ethercat/src/ecm_quor.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <task_state_msgs/TaskState.h>

#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"
#include "quor/os/quor.h"
#include "robotkit/drive_file.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "robotkit/run_record.h"
#include "robotkit/stop_watch.h"

namespace fs = std::filesystem;
using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;

std::atomic<uint8_t> ecExited{0};

namespace {
std::atomic<uint8_t> quorRunning{1};
std::atomic<uint64_t> droppedCommands{0};
std::atomic<int64_t> lastDropReport{0};
std::string robot_sn_;
int ROBOT_TYPE = 0;
std::string DEVICE_NAME;
std::shared_ptr<quor::Publisher> robot_state_pub_, task_state_pub_;
std::shared_ptr<quor::Subscriber<JointCmd>> robot_cmd_sub_, calibration_cmd_sub_;

void shutdownCallback() {
  robotkit::endRun("stopped on request");
  ecExited = 1;
}

[[noreturn]] void fatal(const std::string& log, const std::string& diagText, bool pause) {
  robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s", log.c_str());
  robotkit::Diagnostics::publish("ethercat", -1, 2, diagText);
  robotkit::endRun(diagText);
  if (pause) std::this_thread::sleep_for(std::chrono::seconds(1));
  fflush(stdout);
  std::abort();
}

int64_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void reportDrop(const char* why) {
  const uint64_t n = ++droppedCommands;
  const int64_t now = nowMs();
  int64_t last = lastDropReport.load();
  if (now - last >= 1000 && lastDropReport.compare_exchange_strong(last, now))
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "Joint command dropped: %s (%llu so far).", why,
                     (unsigned long long)n);
}

void commandCallback(const std::shared_ptr<const JointCmd>& msg) {
  EcJointCmdRec rec;
  if (!ecmCommandFromMessage(*msg, &rec)) return;
  rec.stateSeq = ecmPublishedSeq.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> l(ecmRobotCmd.writers());
    ecmRobotCmd.write(rec);
  }
  ecmRobotCmdsReceived.fetch_add(1, std::memory_order_relaxed);
}

void calibrationCallback(const std::shared_ptr<const JointCmd>& msg) {
  EcJointCmdRec rec;
  if (!ecmCommandFromMessage(*msg, &rec)) return;
  rec.stateSeq = ecmPublishedSeq.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> l(ecmRobotCmd.writers());
    ecmRobotCmd.write(rec);
  }
  std::lock_guard<std::mutex> l(ecmCalibrationCmd.writers());
  ecmCalibrationCmd.write(rec);
}

void diagnosticsCallback(const robotkit::Diagnostics::MsgPtr& v) {
  if (!v || v->name != "calibration") return;
  const int8_t before = atomic_calibration_initialized.exchange(int8_t(v->code & 0xff), std::memory_order_acq_rel);
  ecmCalibrationHeard = 1;
  // A repeated value once a second at most; every change at once.
  static EcmRate rate;
  if (before != int8_t(v->code & 0xff) || rate.allow()) {
    printf("calibration diagnosis : %d\r\n", v->code);
    fflush(stdout);
  }
}

void publishLoop() {
  EcJointStateRec rec;
  while (quorRunning) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += 100 * 1000000;
    if (t.tv_nsec >= 1000000000) {
      t.tv_nsec -= 1000000000;
      ++t.tv_sec;
    }
    sem_timedwait(&ecmStateReady, &t);
    if (!myAppWorkPdRunning.load(std::memory_order_acquire)) continue;
    if (!ecmRobotState.read(&rec)) continue;
    if (!robot_state_pub_) continue;
    JointState s;
    const size_t n = size_t(rec.na > 0 ? rec.na : 0);
    s.q.assign(rec.q, rec.q + n);
    s.v.assign(rec.v, rec.v + n);
    s.vd.assign(n, 0.0f);
    s.tau.assign(rec.tau, rec.tau + n);
    s.na = uint32_t(n);
    robot_state_pub_->publish(s);
    ecmPublishedSeq.store(rec.seq, std::memory_order_release);
  }
}

template <class T>
void printList(const char* title, const std::vector<T>& v, const char* fmt) {
  printf("%s", title);
  for (const T& x : v) printf(fmt, x);
  printf("\n");
}
}  // namespace

void ecmPublishTaskState(int state, const char* text) {
  if (!task_state_pub_) return;
  quor::task_state_msgs::TaskState msg;
  msg.header.stamp = quor::Time::now();
  msg.state = int8_t(state);
  msg.data = text;
  task_state_pub_->publish(msg);
}

uint64_t ecmDroppedCommands() { return droppedCommands; }

bool ecmCommandFromMessage(const JointCmd& msg, EcJointCmdRec* rec) {
  const size_t na = msg.na;
  if (na > ECM_MAX_SLOTS) {
    reportDrop("na above 64");
    return false;
  }
  if (msg.q.size() < na || msg.v.size() < na || msg.tau.size() < na || msg.kp.size() < na || msg.kd.size() < na ||
      msg.mode.size() < na) {
    reportDrop("an array shorter than na");
    return false;
  }
  for (size_t i = 0; i < na; ++i)
    if (!std::isfinite(msg.q[i]) || !std::isfinite(msg.v[i]) || !std::isfinite(msg.tau[i]) ||
        !std::isfinite(msg.kp[i]) || !std::isfinite(msg.kd[i])) {
      reportDrop("a non-finite value");
      return false;
    }
  rec->na = int(na);
  for (size_t i = 0; i < na; ++i) {
    rec->q[i] = msg.q[i];
    rec->v[i] = msg.v[i];
    rec->tau[i] = msg.tau[i];
    rec->kp[i] = msg.kp[i];
    rec->kd[i] = msg.kd[i];
    rec->mode[i] = msg.mode[i];
  }
  return true;
}

int ecmRobotTypeValue(const std::string& t) {
  static const char* const names[] = {"WL", "BP", "QD", "PF", "TO", "UB"};
  for (int i = 0; i < 6; ++i)
    if (t == names[i]) return i + 1;
  return 0;
}

std::string ecmPrepareDriveFile(const std::string& sn) {
  const std::string name = robotkit::ImptData::getDriveFileName(sn);
  if (name.empty()) return "";
  const fs::path dir = fs::path(robotkit::ImptData::dataDir()) / "ethercat";
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::exists(dir, ec) && fs::exists(path, ec)) return path.string();
  std::string templ;
  if (sn.find("WL") != std::string::npos) templ = "ethercat_WL_V728K_xxx.yaml";
  else if (sn.find("PF") != std::string::npos) templ = "ethercat_PF_SORL_xxx.yaml";
  if (templ.empty()) return path.string();
  fs::create_directories(dir, ec);
  const fs::path src = fs::path(quor::path::etc()) / "zelk_ethercat" / "config" / templ;
  const fs::path tmp = dir / (name + ".tmp" + std::to_string(getpid()));
  fs::remove(tmp, ec);
  if (fs::copy_file(src, tmp, ec)) {
    // link() never replaces: a file that appeared meanwhile is kept.
    if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "cannot create %s: %s", path.c_str(),
                       strerror(errno));
  }
  fs::remove(tmp, ec);
  return path.string();
}

int ecmLoadDriveFile(const std::string& path, std::string* logText, std::string* diagText, int* robotType,
                     std::string* deviceName) {
  robotkit::DriveFile file;
  const std::string unknown = robotkit::readDriveFile(path, file);
  if (!unknown.empty()) {
    *logText = "EtherCATDiagnosis: ERROR: unknown key \"" + unknown + "\" in " + path;
    *diagText = "Invalid drive parameter " + unknown + " in " + path;
    return -1;
  }
  const std::string& type = file.robot_type;
  const int num = file.motor_num;
  const std::vector<int>&cur = file.motor_current_limit, &dir = file.motor_dir, &order = file.motor_order,
                        &enable = file.motor_enable;
  const std::vector<float>&gear = file.gear_ratio, &ratio = file.tau_current_ratio, &alpha = file.qvel_alpha;
  const int encBit = file.encoder_bit;
  std::string dev = file.device_name;
  const int value = ecmRobotTypeValue(type);
  if (value == 0) {
    printf("No robot type input\r\n");
    *logText = "EtherCATDiagnosis: ERROR: No robot type input";
    *diagText = "No robot type input";
    return -1;
  }
  printf("Robot type input %s\r\n", type.c_str());
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "EtherCATDiagnosis: INFO: Robot type input %s",
                   type.c_str());
  if (num < 0 || num > ECM_MAX_SLOTS) {
    char b[160];
    snprintf(b, sizeof b, "EtherCATDiagnosis: ERROR: motor_num %d outside 0..%d", num, ECM_MAX_SLOTS);
    *logText = b;
    *diagText = "MOTOR_NUM is mismatch";
    return -1;
  }
  const size_t n = size_t(num);
  if (cur.size() != n || dir.size() != n || order.size() != n || enable.size() != n || gear.size() != n ||
      ratio.size() != n || alpha.size() != n) {
    char b[400];
    snprintf(b, sizeof b,
             "EtherCATDiagnosis: ERROR: MOTOR_NUM is mismatch(%d)-[current_limit: %d, motor_dir: %d, motor_order: %d, "
             "motor_enable: %d, gear_ration: %d, tau_ratio: %d, qvel_alpha: %d]\r\n",
             num, int(cur.size()), int(dir.size()), int(order.size()), int(enable.size()), int(gear.size()),
             int(ratio.size()), int(alpha.size()));
    *logText = b;
    *diagText = "MOTOR_NUM is mismatch";
    return -1;
  }
  // A ratio, current limit or filter factor that would turn a motor's
  // commands into wrong-signed or saturated fields refuses the whole file.
  const robotkit::DriveValueFault f = robotkit::checkDriveFile(file);
  if (f) {
    char b[600];
    snprintf(b, sizeof b, "EtherCATDiagnosis: ERROR: slot %d: %s %g refused in %s (%s)", int(f.index + 1),
             f.key.c_str(), f.value, path.c_str(), f.why);
    *logText = b;
    *diagText = "Invalid drive parameter " + f.key + " in " + path;
    return -1;
  }
  if (dev.size() >= 16) {
    printf("ERROR : device_name %s is too long, ignored\r\n", dev.c_str());
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "device_name %s is too long (at most 15), ignored.",
                     dev.c_str());
    dev.clear();
  }
  MOTOR_NUM = num;
  ENCODER_BIT = encBit;
  CURRENT_LIMIT = cur;
  MOTOR_DIR = dir;
  MOTOR_ORDER = order;
  MOTOR_ENABLE = enable;
  GEAR_RATIO = gear;
  TAU_CURRENT_RATIO = ratio;
  QVEL_ALPHA = alpha;
  DEVICE_NAME = dev;
  *robotType = value;
  *deviceName = dev;
  return 0;
}

void quorSubPubBegin(EC_QUOR_SUBPUB_RTN* rtn) {
  quor::init("ethercat_node", shutdownCallback, 0, "127.0.0.1", true);
  quorRunning = 1;
  const std::string again = robotkit::startRun("zelk_ecm");
  if (!again.empty()) robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "%s", again.c_str());
  ecExited = 0;
  robot_sn_ = robotkit::ImptData::getSN();
  if (robot_sn_.empty() || !robotkit::ImptData::isValidSN(robot_sn_))
    fatal("EtherCATDiagnosis: ERROR: No set robot sn", "No set robot sn", true);
  fprintf(stderr, "ROBOT_SN: %s\n", robot_sn_.c_str());
  const std::string path = ecmPrepareDriveFile(robot_sn_);
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec))
    fatal("EtherCATDiagnosis: ERROR: No param file: " + path, "No file: " + path, true);
  fprintf(stderr, "load parameters from: %s\n", path.c_str());
  std::string logText, diagText, dev;
  int type = 0;
  if (ecmLoadDriveFile(path, &logText, &diagText, &type, &dev) != 0) fatal(logText, diagText, false);
  ROBOT_TYPE = type;
  ecmSetCalibration(nullptr, nullptr, 0);
  printf("motor num: %d\nencoder bit: %d\n", MOTOR_NUM, ENCODER_BIT);
  printList("motor current limit: ", CURRENT_LIMIT, "%2d ");
  printList("motor dir: ", MOTOR_DIR, "%2d ");
  printList("motor order: ", MOTOR_ORDER, "%2d ");
  printList("motor enable: ", MOTOR_ENABLE, "%2d ");
  printList("gear ratio: ", GEAR_RATIO, "%2f ");
  printList("tau_current_ratio: ", TAU_CURRENT_RATIO, "%2f ");
  printList("qvel_filter: ", QVEL_ALPHA, "%2f ");
  rtn->robotType = type;
  memset(rtn->deviceName, 0, sizeof rtn->deviceName);
  if (!DEVICE_NAME.empty()) snprintf(rtn->deviceName, sizeof rtn->deviceName, "%s", DEVICE_NAME.c_str());
  printf("device_name: %s\r\n", rtn->deviceName);
  const char* stateTopic = nullptr;
  const char* cmdTopic = nullptr;
  const char* calTopic = nullptr;
  switch (type) {
    case 1: stateTopic = "RobotStateWheel"; cmdTopic = "RobotCmdWheel"; calTopic = "/Calibration/RobotCmdWheel"; break;
    case 2: stateTopic = "RobotStateHumanoid"; cmdTopic = "RobotCmdHumanoid"; break;
    case 4: stateTopic = "RobotStatePointFoot"; cmdTopic = "RobotCmdPointFoot"; calTopic = "Calibration/RobotCmdPointFoot"; break;
    default: break;
  }
  if (stateTopic) robot_state_pub_ = std::make_shared<quor::Publisher>(stateTopic, JointState());
  if (cmdTopic) robot_cmd_sub_ = std::make_shared<quor::Subscriber<JointCmd>>(cmdTopic, commandCallback);
  if (calTopic) calibration_cmd_sub_ = std::make_shared<quor::Subscriber<JointCmd>>(calTopic, calibrationCallback);
  std::thread(publishLoop).detach();
  task_state_pub_ = std::make_shared<quor::Publisher>("/topic/control/motion/state", quor::task_state_msgs::TaskState());
  quor::NodeHandleBase* nh = quor::nh();
  if (robot_cmd_sub_) nh->subscribe(*robot_cmd_sub_, false, false, -1);
  if (calibration_cmd_sub_) nh->subscribe(*calibration_cmd_sub_, false, false, -1);
  if (robot_state_pub_) nh->advertise(*robot_state_pub_, false, 50);
  nh->advertise(*task_state_pub_, false, 50);
  robotkit::Diagnostics::subscribe(diagnosticsCallback);
  // Never destroyed: the cycle reads it until the process ends.
  if (!ecmStopWatch.load()) ecmStopWatch.store(new robotkit::StopWatch(), std::memory_order_release);
  ecmTaskStateHook = &ecmPublishTaskState;
  ecmPublishTaskState(0, "ECM start running.");
  fflush(stdout);
}

void quorSubPubEnd() { quorRunning = 0; }
