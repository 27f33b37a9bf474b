#pragma once
// End-to-end harness of the bridge tests: the test process moves into its
// own network namespace (loopback only, so the fixed ports 7890/7891 never
// collide and nothing leaves 127.0.0.0/8), gets a private runtime, install
// and robot data folder, stubs for ping and reboot first in PATH, and starts
// ecat_relay and master_board_sim as child processes whose output goes to
// log files that the tests search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <task_state_msgs/TaskState.h>

#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "quor/testing/netns.h"
#include "quor/testing/proc.h"

namespace ecat_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;
using quor::diagnostic_msgs::DiagnosticValue;
using quor::task_state_msgs::TaskState;

inline std::string bin(const std::string& name) {
  const char* dir = std::getenv("QUOR_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Time limits are widened by quortest::timeScale().
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout * quortest::timeScale();
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A child process; stdout and stderr go to a log file, stdin is a pipe.
// `hardware`: the process stands for a device, which a loaded test machine
// must not starve (the bridge drops a board silent for 10 cycles), so it runs
// at a low real-time priority where the system allows it.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& log, bool hardware = false) : log_(log) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(fd, 1);
      dup2(fd, 2);
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);  // the bridge aborts on fatal faults
      if (hardware) {
        sched_param sp{};
        sp.sched_priority = 10;
        (void)sched_setscheduler(0, SCHED_FIFO, &sp);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~Proc() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  void send(const std::string& line) {
    if (in_ >= 0) (void)!::write(in_, (line + "\n").data(), line.size() + 1);
  }
  std::string output() const { return readFile(log_); }
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
  }
  size_t count(const std::string& text) const {
    const std::string out = output();
    size_t n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Raw waitpid status, or -1 while still running after the timeout.
  int wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto end = Clock::now() + timeout * quortest::timeScale();
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
        return st;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
};

using quortest::Collector;

// Per-binary environment: namespace, folders, stubs, the test node and its
// collectors.
struct World {
  fs::path root;
  Collector<DiagnosticValue>* diag = nullptr;
  Collector<TaskState>* task = nullptr;
  Collector<JointState>* state = nullptr;
  Collector<JointState>* raw = nullptr;
  Collector<JointState>* wheel = nullptr;
  quor::Publisher* cmd_pub = nullptr;
  quor::Publisher* diag_pub = nullptr;
  int serial = 0;

  fs::path imptdata() const { return root / "imptdata"; }
  fs::path etc() const { return root / "install" / "etc"; }

  void setUp(const char* name) {
    ASSERT_TRUE(quortest::privateNetwork()) << "needs root for a private network namespace";
    char tmpl[] = "/tmp/ecat_relay_test_XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"run", "stub", "imptdata", "install/etc/ecat_relay/config", "install/etc/mcu"})
      fs::create_directories(root / d);
    const char* src = std::getenv("QUOR_SOURCE_DIR");
    const fs::path source = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
    for (const auto& e : fs::directory_iterator(source / "ecat_relay" / "config"))
      fs::copy_file(e.path(), etc() / "ecat_relay" / "config" / e.path().filename());
    // Never the real ping or reboot: stubs that record their calls.
    const fs::path calls = root / "calls";
    std::ofstream(root / "stub" / "ping")
        << "#!/bin/sh\necho \"ping $*\" >> " << calls << "\n[ -f " << (root / "ping_fails") << " ] && exit 1\nexit 0\n";
    std::ofstream(root / "stub" / "reboot") << "#!/bin/sh\necho reboot >> " << calls << "\n";
    fs::permissions(root / "stub" / "ping", fs::perms::owner_all);
    fs::permissions(root / "stub" / "reboot", fs::perms::owner_all);
    setenv("QUOR_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QUOR_ROOT", (root / "install").c_str(), 1);
    setenv("QUOR_IMPTDATA", imptdata().c_str(), 1);
    setenv("ECAT_RELAY_LOCAL_ADDR", "127.0.0.1", 1);
    setenv("ECAT_RELAY_BOARD_ADDR", "127.0.0.2", 1);
    setenv("QUOR_LOG_SCREEN", "1", 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((root / "stub").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ASSERT_TRUE(quor::init(name, {}, 0, "127.0.0.1", true));
    diag = new Collector<DiagnosticValue>("/diagnostics_value");
    task = new Collector<TaskState>("/topic/control/motion/state");
    state = new Collector<JointState>("RobotStatePointFoot");
    raw = new Collector<JointState>("RobotStateRaw");
    wheel = new Collector<JointState>("RobotStateWheel");
    cmd_pub = new quor::Publisher("RobotCmdPointFoot", JointCmd());
    quor::nh()->advertise(*cmd_pub, false, 50);
    diag_pub = new quor::Publisher("/diagnostics_value", DiagnosticValue());
    quor::nh()->advertise(*diag_pub, false, 50);
  }
  void tearDown() {
    quor::shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Fresh robot data for one test.
  void robot(const std::string& sn) {
    std::error_code ec;
    fs::remove_all(imptdata(), ec);
    fs::remove(root / "calls", ec);
    fs::remove(root / "ping_fails", ec);
    fs::create_directories(imptdata());
    std::ofstream(imptdata() / "sn.yaml") << "sn: " << sn << "\n";
    diag->clear();
    task->clear();
    state->clear();
    raw->clear();
    wheel->clear();
  }
  std::string calls() const { return readFile(root / "calls"); }

  std::unique_ptr<Proc> board(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("master_board_sim"), "--addr", "127.0.0.2"});
    auto p = std::make_unique<Proc>(args, root / ("board_" + std::to_string(++serial) + ".log"), true);
    EXPECT_TRUE(p->waitFor("ready", 5s)) << p->output();
    return p;
  }
  std::unique_ptr<Proc> relay() {
    return std::make_unique<Proc>(std::vector<std::string>{bin("ecat_relay")},
                                  root / ("relay_" + std::to_string(++serial) + ".log"));
  }

  bool hasDiag(const std::string& name, int code, int level, const std::string& message) {
    for (const auto& d : diag->take())
      if (d.name == name && d.code == code && d.level == level && d.message == message) return true;
    return false;
  }
  bool waitDiag(const std::string& name, int code, int level, const std::string& message,
                std::chrono::milliseconds timeout = 10s) {
    return waitUntil([&] { return hasDiag(name, code, level, message); }, timeout);
  }
  bool hasTask(int state_value, const std::string& text) {
    for (const auto& t : task->take())
      if (t.state == state_value && t.data == text) return true;
    return false;
  }
  bool waitTask(int state_value, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return waitUntil([&] { return hasTask(state_value, text); }, timeout);
  }
  void publishDiag(const std::string& name, int code) {
    DiagnosticValue d;
    d.name = name;
    d.code = code;
    diag_pub->publish(d);
  }
  void publishCmd(const JointCmd& c) { cmd_pub->publish(c); }
};

inline World& world() {
  static World w;
  return w;
}

// Installs the world for a test binary.
class WorldEnvironment : public ::testing::Environment {
 public:
  explicit WorldEnvironment(const char* name) : name_(name) {}
  void SetUp() override { world().setUp(name_); }
  void TearDown() override { world().tearDown(); }

 private:
  const char* name_;
};

inline bool exitedNormally(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
inline bool aborted(int status) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

}  // namespace ecat_test
