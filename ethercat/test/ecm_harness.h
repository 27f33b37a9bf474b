#pragma once
// End-to-end harness of the master tests: the test program runs in its own
// network namespace (ecat_veth_harness), starts the simulated line on a veth
// pair and zelk_ecm on the master's end, with a private runtime, install and
// robot data folder; the bridge tests' process and collector helpers are
// shared (ecat_relay/testing/harness.h).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <ethercat/Trigger.h>
#include <std_srvs/SetBool.h>

#include "ecat_relay/testing/harness.h"
#include "quor/os/service_client.h"
#include "sim/ecat_bus/test/veth_harness.h"

namespace ecm_test {

using namespace ecat_test;
namespace fs = std::filesystem;

struct EniOptions {
  int powerOnSeq = 6;
  int powerOnTimeout = 20;
  int errorExitSwitch = 1;
  int pdoBypass = 0;
  int enSlaveStatic = 0;
  int autoPowerOn = 1;
  int scanTimeout = 3;
  std::string zelkName = "ZK-JB4";
  std::string elmoName = "ZK-CIA402";
  std::string slaveName = "ZK-JB4";
  int syncUnit = 3;
  int cycle = 1000;
  std::vector<std::string> rx = {"#x1600", "#x1601", "#x1602"};
  std::vector<std::string> tx = {"#x1A00", "#x1A01", "#x1A02"};
};

inline std::string eni(const EniOptions& o) {
  std::string s = "<?xml version=\"1.0\"?>\n<EtherCATConfig><ConfigFileInfo><Version>1</Version><Date>d</Date>"
                  "<Author>test</Author></ConfigFileInfo><Master><NICname>enp3s0</NICname>";
  s += "<ZelkName>" + o.zelkName + "</ZelkName><ElmoName>" + o.elmoName + "</ElmoName>";
  s += "<EnSlaveStatic>" + std::to_string(o.enSlaveStatic) + "</EnSlaveStatic><AutoPowerOn>" +
       std::to_string(o.autoPowerOn) + "</AutoPowerOn><PowerOnSeq>" + std::to_string(o.powerOnSeq) +
       "</PowerOnSeq><PowerOnTimeout>" + std::to_string(o.powerOnTimeout) + "</PowerOnTimeout><ErrorExitSwitch>" +
       std::to_string(o.errorExitSwitch) + "</ErrorExitSwitch><PdoBypassSwitch>" + std::to_string(o.pdoBypass) +
       "</PdoBypassSwitch><DcDiffLimit>1000000</DcDiffLimit><ScanTimeout>" + std::to_string(o.scanTimeout) +
       "</ScanTimeout></Master><Slaves><Slave><name>" + o.slaveName + "</name><Cycletime1>" + std::to_string(o.cycle) +
       "</Cycletime1><Shifttime1>250</Shifttime1><DcOutofSync>100000000</DcOutofSync><SyncUnit>" +
       std::to_string(o.syncUnit) + "</SyncUnit><DCMode>1</DCMode><MapNeededFlag>1</MapNeededFlag><Remap>0</Remap>";
  for (const auto& r : o.rx) s += "<RxPdoGroup>" + r + "</RxPdoGroup>";
  for (const auto& t : o.tx) s += "<TxPdoGroup>" + t + "</TxPdoGroup>";
  s += "</Slave></Slaves></EtherCATConfig>\n";
  return s;
}

constexpr const char* kTwoBoards =
    "hop_delay_ns: 600\nslaves:\n"
    "  - {device: joint_board, name: ZK-JB4, vendor: 0x5a4b, product: 0x1001, motors: 3, guard: 0x5AA5, confirm: 0xA55A}\n"
    "  - {device: joint_board, name: ZK-JB4, vendor: 0x5a4b, product: 0x1001, motors: 3, guard: 0x5AA5, confirm: 0xA55A}\n";

constexpr const char* kDriveFile =
    "robot_type: \"PF\"\nmotor_num: 6\ndevice_name: \"\"\nencoder_bit: 17\n"
    "motor_current_limit: [60, 60, 60, 60, 60, 60]\nmotor_dir: [1, 1, 1, -1, -1, -1]\n"
    "motor_order: [1, 2, 3, 4, 5, 6]\nmotor_enable: [1, 1, 1, 1, 1, 1]\n"
    "gear_ratio: [1.0, 1.0, 1.0, 1.0, 1.0, 1.0]\ntau_current_ratio: [2.0, 2.0, 2.0, 2.0, 2.0, 2.0]\n"
    "qvel_alpha: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5]\n";

struct Env {
  fs::path root;
  Collector<DiagnosticValue>* diag = nullptr;
  Collector<TaskState>* task = nullptr;
  Collector<JointState>* state = nullptr;
  quor::Publisher* cmd_pub = nullptr;
  quor::Publisher* cal_pub = nullptr;
  quor::Publisher* diag_pub = nullptr;
  int serial = 0;

  fs::path imptdata() const { return root / "imptdata"; }
  fs::path config() const { return root / "install" / "etc" / "zelk_ethercat" / "config"; }

  void setUp() {
    char tmpl[] = "/tmp/zelk_ecm_test_XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(config());
    setenv("QUOR_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QUOR_ROOT", (root / "install").c_str(), 1);
    setenv("QUOR_IMPTDATA", imptdata().c_str(), 1);
    setenv("QUOR_LOG_SCREEN", "1", 1);
    ASSERT_TRUE(quor::init("zelk_ecm_test", {}, 0, "127.0.0.1", true));
    diag = new Collector<DiagnosticValue>("/diagnostics_value");
    task = new Collector<TaskState>("/topic/control/motion/state");
    state = new Collector<JointState>("RobotStatePointFoot");
    cmd_pub = new quor::Publisher("RobotCmdPointFoot", JointCmd());
    quor::nh()->advertise(*cmd_pub, false, 50);
    cal_pub = new quor::Publisher("Calibration/RobotCmdPointFoot", JointCmd());
    quor::nh()->advertise(*cal_pub, false, 50);
    diag_pub = new quor::Publisher("/diagnostics_value", DiagnosticValue());
    quor::nh()->advertise(*diag_pub, false, 50);
  }
  void tearDown() {
    quor::shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Fresh robot data and bus configuration for one master run.
  void robot(const EniOptions& o, const std::string& driveFile = kDriveFile, const std::string& sn = "PF_SORLA_0001") {
    std::error_code ec;
    fs::remove_all(imptdata(), ec);
    fs::create_directories(imptdata() / "ethercat");
    std::ofstream(imptdata() / "sn.yaml") << "sn: " << sn << "\n";
    if (!driveFile.empty()) std::ofstream(imptdata() / "ethercat" / ("ethercat_" + sn + ".yaml")) << driveFile;
    std::ofstream(config() / "ZelK_ECAT_ENI_PF.xml") << eni(o);
    diag->clear();
    task->clear();
    state->clear();
  }
  std::unique_ptr<Proc> master(const std::string& ifname, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {bin("zelk_ecm"), "-n", ifname, "-c", "1000", "-a", "-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Proc>(args, root / ("ecm_" + std::to_string(++serial) + ".log"));
  }
  bool hasDiag(const std::string& name, int code, int level, const std::string& message = "\x01") {
    for (const auto& d : diag->take())
      if (d.name == name && d.code == code && d.level == level && (message == "\x01" || d.message == message))
        return true;
    return false;
  }
  bool waitDiag(const std::string& name, int code, int level, const std::string& message = "\x01",
                std::chrono::milliseconds timeout = 10s) {
    return waitUntil([&] { return hasDiag(name, code, level, message); }, timeout);
  }
  int countDiag(const std::string& name, int code, int level) {
    int n = 0;
    for (const auto& d : diag->take()) n += d.name == name && d.code == code && d.level == level;
    return n;
  }
  bool waitTask(int s, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return waitUntil(
        [&] {
          for (const auto& t : task->take())
            if (t.state == s && t.data == text) return true;
          return false;
        },
        timeout);
  }
  void publishDiag(const std::string& name, int code) {
    DiagnosticValue d;
    d.name = name;
    d.code = code;
    diag_pub->publish(d);
  }
  static JointCmd cmd(const std::vector<float>& q, float kp, float kd, const std::vector<float>& tau = {}) {
    JointCmd c;
    c.na = uint32_t(q.size());
    c.q = q;
    c.v.assign(q.size(), 0.0f);
    c.tau = tau.empty() ? std::vector<float>(q.size(), 0.0f) : tau;
    c.kp.assign(q.size(), kp);
    c.kd.assign(q.size(), kd);
    c.mode.assign(q.size(), 0);
    return c;
  }
  // Calls a Trigger service; the answer's success, false without an answer.
  bool trigger(const std::string& service, const std::string& text, bool* answered = nullptr) {
    quor::ServiceClient<quor::ethercat::Trigger> client(service);
    quor::nh()->serviceClient(client);
    quor::ethercat::Trigger::Request q;
    q.cmd = text;
    quor::ethercat::Trigger::Response r;
    const bool ok = client.call(q, r, 10.0);
    if (answered) *answered = ok;
    return ok && r.success;
  }
  bool setBool(const std::string& service, bool on) {
    quor::ServiceClient<quor::std_srvs::SetBool> client(service);
    quor::nh()->serviceClient(client);
    quor::std_srvs::SetBool::Request q;
    q.data = on;
    quor::std_srvs::SetBool::Response r;
    return client.call(q, r, 10.0) && r.success;
  }
};

inline Env& env() {
  static Env e;
  return e;
}

class EnvSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    if (ecat_veth::unavailable().empty()) env().setUp();
  }
  void TearDown() override {
    if (ecat_veth::unavailable().empty()) env().tearDown();
  }
};

// Lines of `text` appear in this order in `out`.
inline ::testing::AssertionResult inOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const auto& l : lines) {
    const size_t p = out.find(l, pos);
    if (p == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: \"" << l << "\"";
    pos = p + l.size();
  }
  return ::testing::AssertionSuccess();
}

// Output records of the simulator's log for one motor, newest last.
inline std::vector<std::string> outRecords(const std::vector<std::string>& log, int slave, int motor) {
  std::vector<std::string> v;
  const std::string key = "\"ev\":\"out\",\"slave\":" + std::to_string(slave) + ",\"motor\":" + std::to_string(motor) + ",";
  for (const auto& l : log) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("\"record\":\"");
    if (p != std::string::npos) v.push_back(l.substr(p + 10, l.find('"', p + 10) - p - 10));
  }
  return v;
}

inline uint32_t hexField(const std::string& rec, int offset, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint32_t(std::stoul(rec.substr(size_t(offset + i) * 2, 2), nullptr, 16));
  return v;
}

}  // namespace ecm_test
