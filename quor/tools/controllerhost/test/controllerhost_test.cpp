// controllerhost as a process, with this test as its peers: joint states at
// 500 Hz on "RobotStatePointFoot", IMU data on "/ImuData", the EtherCAT
// diagnostics, the command listener and the controller-manager client.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/SwitchController.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"

namespace {

namespace cm = quor::controller_manager_msgs;
using quortest::Proc;

// One temp tree for the test program: install root, runtime dir, peers node.
class PeerEnv : public testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<quortest::TempDir>();
    root = dir_->path() + "/root";
    run = dir_->path() + "/run";
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(run);
    setenv("QUOR_ROOT", root.c_str(), 1);
    setenv("QUOR_RUNTIME_DIR", run.c_str(), 1);
    ASSERT_TRUE(quor::init("controllerhost_test_peers", [] {}, 0, "127.0.0.1", true));
  }
  void TearDown() override {
    quor::shutdown();
    dir_.reset();
  }
  std::vector<std::string> hostEnv() const {
    return {"QUOR_ROOT=" + root, "QUOR_RUNTIME_DIR=" + run,
            "QUOR_PLUGIN_PATH=" + std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib", "QUOR_CONTROLLER_FILE="};
  }
  std::string root, run;

 private:
  std::unique_ptr<quortest::TempDir> dir_;
};
PeerEnv* g_env = static_cast<PeerEnv*>(testing::AddGlobalTestEnvironment(new PeerEnv));

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `seconds` for the process to end; then reaps it.
bool endsWithin(Proc& p, double seconds, int* status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    siginfo_t info{};
    if (waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid()) {
      *status = p.wait();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool aborted(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

struct CmdRecord {
  uint32_t seq, na;
  size_t q_size;
  float q0, kp0, kd0;
};

class Peers {
 public:
  Peers()
      : joint_state_("RobotStatePointFoot", quor::controller_msgs::JointState()),
        imu_("/ImuData", quor::controller_msgs::IMUData()),
        diag_("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue()),
        cmd_("RobotCmdPointFoot", [this](const quor::controller_msgs::JointCmd& c) {
          std::lock_guard<std::mutex> lock(mutex_);
          cmds_.push_back({c.header.seq, c.na, c.q.size(), c.q.empty() ? 0.f : c.q[0],
                           c.kp.empty() ? 0.f : c.kp[0], c.kd.empty() ? 0.f : c.kd[0]});
        }) {
    quor::nh()->advertise(joint_state_, false, 50);
    quor::nh()->advertise(imu_, false, 50);
    quor::nh()->advertise(diag_, false, 1);
    quor::nh()->subscribe(cmd_, false, false, -1);
    thread_ = std::thread([this] { publishLoop(); });
  }
  ~Peers() {
    stop_ = true;
    thread_.join();
  }

  std::vector<CmdRecord> takeCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CmdRecord> out;
    out.swap(cmds_);
    return out;
  }
  void diag(const std::string& name, int level) {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.name = name;
    d.level = level;
    d.message = "test";
    diag_.publish(d);
  }
  // True once a controller host listens to the diagnostics.
  bool hostWatching(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (diag_.getNumSubscribers() < 1) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void publishLoop() {
    quor::controller_msgs::JointState js;
    js.na = 6;
    js.q.assign(6, 0.1f);
    js.v.assign(6, 0.f);
    js.vd.assign(6, 0.f);
    js.tau.assign(6, 0.f);
    quor::controller_msgs::IMUData imu;
    imu.quat[0] = 1.0;
    quor::Rate rate(500);
    for (int i = 0; !stop_; ++i) {
      js.header.seq = i;
      joint_state_.publish(js);
      if (i % 5 == 0) imu_.publish(imu);
      rate.sleep();
    }
  }

  quor::Publisher joint_state_, imu_, diag_;
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_;
  std::mutex mutex_;
  std::vector<CmdRecord> cmds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string writeControllerFile(const std::string& name, const std::string& text) {
  const std::string path = g_env->root + "/etc/" + name;
  std::ofstream(path) << text;
  return path;
}

const char* kTopics =
    "namespace: kest1\n"
    "topic_imu: /ImuData\n"
    "topic_jointstate: RobotStatePointFoot\n"
    "topic_jointcmd: RobotCmdPointFoot\n";

bool listControllers(cm::ListControllersResponse& resp, const std::string& ns = "/kest1") {
  quor::ServiceClient<cm::ListControllers> client(ns + "/controller_manager/list_controllers");
  quor::nh()->serviceClient(client);
  cm::ListControllersRequest req;
  return client.call(req, resp, 3.0);
}

std::string stateOf(const std::string& name) {
  cm::ListControllersResponse resp;
  if (!listControllers(resp)) return "(no answer)";
  for (const auto& c : resp.controller) {
    if (c.name == name) return c.state;
  }
  return "(not listed)";
}

bool switchControllers(const std::vector<std::string>& start, const std::vector<std::string>& stop) {
  quor::ServiceClient<cm::SwitchController> client("/kest1/controller_manager/switch_controller");
  quor::nh()->serviceClient(client);
  cm::SwitchControllerRequest req;
  cm::SwitchControllerResponse resp;
  req.start_controllers = start;
  req.stop_controllers = stop;
  req.strictness = cm::SwitchControllerRequest::BEST_EFFORT;
  req.start_asap = false;
  req.timeout = 3.0;
  return client.call(req, resp, 3.0) && resp.ok;
}

bool waitForCommands(Peers& peers, const std::function<bool(const CmdRecord&)>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (const CmdRecord& c : peers.takeCommands()) {
      if (pred(c)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Cpus_allowed_list of the process's thread with that name ("" if none).
std::string cpusOfThread(pid_t pid, const std::string& name) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
    std::string comm = readFile(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    std::istringstream status(readFile(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        return line.substr(line.find_first_not_of(" \t", 18));
      }
    }
  }
  return "";
}

// Cpus_allowed_list of this process.
std::string ownCpus() {
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  return "";
}

TEST(ControllerHost, RunsSwitchesAndEndsOnSigterm) {
  Peers peers;
  const std::string marker = g_env->root + "/marker";
  writeControllerFile("host_run.yaml", std::string("update_rate: 200.9\ncpu_affinity: 1\n") + kTopics +
                                           "quorcontrollers:\n"
                                           "  test_ctl:\n"
                                           "    type: quortest::TestController\n"
                                           "    marker_file: " + marker + "\n");
  // A relative file name is taken under the install's etc directory.
  auto env = g_env->hostEnv();
  env.back() = "QUOR_CONTROLLER_FILE=host_run.yaml";
  Proc host({quortest::buildBin("controllerhost")}, env);

  ASSERT_TRUE(waitForCommands(peers, [](const CmdRecord& c) { return c.na == 6; }, 10.0)) << host.text();
  EXPECT_EQ(stateOf("test_ctl"), "initialized");
  // Pinned to CPU 1 where the host may run (started on CPUs without it, by
  // taskset, the loop stays on those).
  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  if (CPU_ISSET(1, &mine)) EXPECT_EQ(cpusOfThread(host.pid(), "hardware_update"), "1");
  else EXPECT_EQ(cpusOfThread(host.pid(), "hardware_update"), ownCpus());

  // Commands follow the file's rate (200 Hz), one sequence number each.
  peers.takeCommands();
  std::vector<CmdRecord> cmds;
  auto taken = [&] {
    for (auto& c : peers.takeCommands()) cmds.push_back(c);
    return cmds.size();
  };
  // A starved loop drops cycles (bench_controllerhost measures the period).
  const double hz = quortest::tickRate(taken, 200, "controllerhost command rate", 240.0);
  EXPECT_GT(hz, quortest::rateFloor(200));
  EXPECT_LT(hz, 240.0);
  for (size_t i = 1; i < cmds.size(); ++i) {
    EXPECT_GT(cmds[i].seq, cmds[i - 1].seq);
    EXPECT_EQ(cmds[i].q_size, 6u);
  }

  ASSERT_TRUE(switchControllers({"test_ctl"}, {}));
  EXPECT_EQ(stateOf("test_ctl"), "running");
  // The controller writes: q counts its updates, kp the rate it read in
  // starting (the loop's), kd the rate it read in init (still 500).
  EXPECT_TRUE(waitForCommands(
      peers, [](const CmdRecord& c) { return c.q0 > 1.f && c.kp0 == 200.f && c.kd0 == 500.f; }, 5.0));

  // A warning of the EtherCAT back-end does not stop the host.
  peers.diag("ethercat", 1);
  peers.diag("imu", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_FALSE(endsWithin(host, 0.1, &status));

  host.kill(SIGTERM);
  ASSERT_TRUE(endsWithin(host, 10.0, &status)) << host.text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host.text();
  const std::string log = readFile(marker);
  EXPECT_NE(log.find("init test_ctl"), std::string::npos) << log;
  EXPECT_NE(log.find("starting test_ctl hardware_update"), std::string::npos) << log;
  EXPECT_NE(log.find("destroyed test_ctl"), std::string::npos) << log;
}

// Controllers that fail to load are reported and left out; the host serves
// the others. Bad entries: an unknown class, an init that fails, no type;
// and no "damping" entry at all (the emergency stop could not go soft).
TEST(ControllerHost, FailedControllersAreReportedAndTheRestServed) {
  Peers peers;
  std::mutex mutex;
  std::map<std::string, std::string> reported;  // controller -> message
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag(
      "/diagnostics_value", [&](const quor::diagnostic_msgs::DiagnosticValue& d) {
        if (d.name != "controllerhost" || d.level != 2) return;
        std::lock_guard<std::mutex> lock(mutex);
        reported[d.header.frame_id] = d.message;
      });
  quor::nh()->subscribe(diag, true, true, -1);
  const std::string file = writeControllerFile("host_partial.yaml", std::string(kTopics) +
                                                                        "quorcontrollers:\n"
                                                                        "  unknown:\n"
                                                                        "    type: quortest::NoSuchController\n"
                                                                        "  refuses:\n"
                                                                        "    type: quortest::TestController\n"
                                                                        "    fail_init: true\n"
                                                                        "  untyped: 3\n"
                                                                        "  good:\n"
                                                                        "    type: quortest::TestController\n");
  Proc host({quortest::buildBin("controllerhost"), "-f", file}, g_env->hostEnv());
  ASSERT_TRUE(waitForCommands(peers, [](const CmdRecord& c) { return c.na == 6; }, 10.0)) << host.text();

  struct Case {
    const char* controller;
    const char* why;
  } cases[] = {
      {"unknown", "controller type 'quortest::NoSuchController' does not exist"},
      {"refuses", "init returned false"},
      {"untyped", "its type is not given"},
      {"damping", "names no \"damping\" controller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    EXPECT_TRUE(host.waitLine(
        [&](const std::string& l) { return l.find("[ERROR]") != std::string::npos && l.find(c.why) != std::string::npos; },
        5.0))
        << host.text();
    std::string message;
    quortest::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          if (reported.count(c.controller)) message = reported[c.controller];
          return !message.empty();
        },
        12, std::chrono::milliseconds(20));
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
  }
  // Only the one that loaded is listed; a switch naming a failed one is
  // refused as a whole, even best effort.
  cm::ListControllersResponse resp;
  ASSERT_TRUE(listControllers(resp));
  ASSERT_EQ(resp.controller.size(), 1u);
  EXPECT_EQ(resp.controller[0].name, "good");
  EXPECT_FALSE(switchControllers({"good", "refuses"}, {}));
  EXPECT_EQ(stateOf("good"), "initialized");
  ASSERT_TRUE(switchControllers({"good"}, {}));
  EXPECT_EQ(stateOf("good"), "running");
  EXPECT_FALSE(switchControllers({"unknown"}, {"good"}));
  EXPECT_EQ(stateOf("good"), "running");

  int status = 0;
  EXPECT_FALSE(endsWithin(host, 0.0, &status));
  host.kill(SIGTERM);
  ASSERT_TRUE(endsWithin(host, 10.0, &status)) << host.text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ControllerHost, EthercatErrorInTheStartWindowAbortsAtTheReplay) {
  Peers peers;
  const std::string file = writeControllerFile("host_empty.yaml", "quorcontrollers: {}\n");
  Proc host({quortest::buildBin("controllerhost"), "-f", file}, g_env->hostEnv());
  ASSERT_TRUE(peers.hostWatching(10.0)) << host.text();
  peers.diag("ethercat", 2);
  // Namespace "/" (the default): the services have no prefix.
  cm::ListControllersResponse resp;
  EXPECT_TRUE(listControllers(resp, ""));
  EXPECT_TRUE(resp.controller.empty());
  int status = 0;
  EXPECT_FALSE(endsWithin(host, 1.5, &status)) << host.text();
  ASSERT_TRUE(endsWithin(host, 6.0, &status)) << host.text();
  EXPECT_TRUE(aborted(status)) << status;
}

TEST(ControllerHost, EthercatErrorAfterTheWindowAbortsAtOnce) {
  Peers peers;
  const std::string file = writeControllerFile("host_empty2.yaml", "");
  Proc host({quortest::buildBin("controllerhost"), "--file", file}, g_env->hostEnv());
  ASSERT_TRUE(peers.hostWatching(10.0)) << host.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  peers.diag("ethercat", 1);
  peers.diag("battery", 2);
  int status = 0;
  EXPECT_FALSE(endsWithin(host, 0.5, &status)) << host.text();
  peers.diag("ethercat", 2);
  ASSERT_TRUE(endsWithin(host, 3.0, &status)) << host.text();
  EXPECT_TRUE(aborted(status)) << status;
}

TEST(ControllerHost, ControllerExceptionIsLoggedAndAborts) {
  Peers peers;
  const std::string file = writeControllerFile("host_throw.yaml", std::string(kTopics) +
                                                                      "quorcontrollers:\n"
                                                                      "  thrower:\n"
                                                                      "    type: quortest::TestController\n"
                                                                      "    throw_after: 10\n");
  Proc host({quortest::buildBin("controllerhost"), "-f", file}, g_env->hostEnv());
  ASSERT_TRUE(peers.hostWatching(10.0)) << host.text();
  switchControllers({"thrower"}, {});
  int status = 0;
  ASSERT_TRUE(endsWithin(host, 5.0, &status)) << host.text();
  EXPECT_TRUE(aborted(status)) << status;
  EXPECT_TRUE(host.waitLine(
      [](const std::string& l) { return l.find("Controller update failed: test controller gave up") != std::string::npos; },
      1.0))
      << host.text();
}

TEST(ControllerHost, StartFailures) {
  const std::string missing_rel = g_env->root + "/etc/not_here.yaml";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string env_file;
    std::string text;
    int status;
    std::string log;
  } cases[] = {
      {"no file", {}, "", "", 1, "Controller file not exist: "},
      {"option beats environment", {"-f", "not_here.yaml"}, "/tmp/x.yaml", "", 1,
       "Controller file not exist: " + missing_rel},
      {"sequence of names", {}, "seq.yaml", "quorcontrollers: [a, b]\n", 1, "Load controllers failed: "},
      {"unknown controller", {}, "unknown.yaml", "quorcontrollers:\n  nope:\n    type: quortest::Nope\n", 1,
       "Load controller \"nope\" failed!"},
      {"root without quorcontrollers", {}, "rootkeys.yaml", "update_rate: 300\n", 1,
       "Load controller \"update_rate\" failed!"},
      {"rate below 1 Hz", {}, "slow.yaml", "update_rate: 0.5\n", 1, "Invalid update_rate"},
      {"help", {"-h"}, "", "", 0, "Show help message."},
      {"bad option", {"--bogus"}, "", "", 1, "bogus"},
  };
  std::vector<std::unique_ptr<Proc>> procs;
  int n = 0;
  for (const Case& c : cases) {
    auto env = g_env->hostEnv();
    // Separate graphs: these hosts must not meet each other.
    const std::string run = g_env->root + "/run" + std::to_string(n++);
    std::filesystem::create_directories(run);
    env[1] = "QUOR_RUNTIME_DIR=" + run;
    if (!c.text.empty()) writeControllerFile(c.env_file, c.text);
    env.back() = "QUOR_CONTROLLER_FILE=" + c.env_file;
    std::vector<std::string> args{quortest::buildBin("controllerhost")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    procs.push_back(std::make_unique<Proc>(args, env));
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    int status = 0;
    ASSERT_TRUE(endsWithin(*procs[i], 10.0, &status)) << procs[i]->text();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), cases[i].status) << procs[i]->text();
    const std::string log = cases[i].log;
    EXPECT_TRUE(procs[i]->waitLine([&](const std::string& l) { return l.find(log) != std::string::npos; }, 1.0))
        << procs[i]->text();
  }
}

}  // namespace
