// The two filter nodes as processes: imu_filter reading the simulated IMU on
// a pseudo-terminal, imu_topic_filter fed over the middleware, watched from
// this test process as the controllers and the behaviour tree would.
#include <controller_msgs/IMUData.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <estimator_msgs/EstimatorState.h>
#include <estimator_msgs/EstimatorStatus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/os/quor.h"
#include "quor/testing/proc.h"
#include "quor/testing/sanitizer.h"
#include "sim/imu_sim/frame.h"
#include "sim/imu_sim/pty_device.h"
#include "quor/testing/collector.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quor::controller_msgs::IMUData;
using quor::diagnostic_msgs::DiagnosticValue;
using quor::estimator_msgs::EstimatorState;
using quor::estimator_msgs::EstimatorStatus;

namespace {

// Bound on the node's reaction to a removed device: checked once a second.
// Sanitizer builds run several times slower.
#if defined(QUOR_TEST_TSAN) || defined(QUOR_TEST_ASAN)
const auto kExitBound = 3000ms * quortest::machineTimeScale();
#else
const auto kExitBound = 1500ms * quortest::machineTimeScale();
#endif

fs::path g_root;  // per-run temp folder: runtime dir, stub PATH, device links

std::string bin(const std::string& name) {
  const char* dir = std::getenv("QUOR_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout * quortest::timeScale());
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A child process; its standard output is collected, its standard error goes
// to a log file that failing tests print.
class Child {
 public:
  // before_exec runs in the child and may only make system calls; a
  // non-zero result ends the child with that status.
  explicit Child(const std::vector<std::string>& argv, const std::function<int()>& before_exec = {})
      : log_(g_root / ("log_" + std::to_string(++count_))) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(out[1], 1);
      if (before_exec) {
        if (const int rc = before_exec()) _exit(rc);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[1024];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(m_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    close(fd_);
  }

  // The output line that contains text, or "" after the timeout.
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(m_);
    std::string line;
    cv_.wait_for(lock, quortest::scaled(timeout.count() / 1000.0), [&] {
      const size_t pos = out_.find(text);
      if (pos == std::string::npos) return false;
      const size_t begin = out_.rfind('\n', pos);
      line = out_.substr(begin == std::string::npos ? 0 : begin + 1);
      line = line.substr(0, line.find('\n'));
      return true;
    });
    return line;
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(m_);
    return out_;
  }

  // Exit status (as waitpid gives it) or -1 while still running after timeout.
  int waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto end = quortest::deadline(timeout.count() / 1000.0);
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
        return st;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline int count_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
};

using quortest::Collector;

Collector<IMUData>* g_imu;
Collector<EstimatorState>* g_state;
Collector<EstimatorStatus>* g_status;
Collector<DiagnosticValue>* g_diag;

class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/imu_filter_test_XXXXXX";
    g_root = mkdtemp(tmpl);
    fs::create_directories(g_root / "run");
    fs::create_directories(g_root / "stubbin");
    // Never the real setserial: a stub that only records its arguments.
    const fs::path stub = g_root / "stubbin" / "setserial";
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> \"" << (g_root / "setserial.calls").string() << "\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    setenv("QUOR_RUNTIME_DIR", (g_root / "run").c_str(), 1);
    setenv("QUOR_ROOT", (g_root / "install").c_str(), 1);
    setenv("QUOR_IMPTDATA", (g_root / "imptdata").c_str(), 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((g_root / "stubbin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ASSERT_TRUE(quor::init("imu_filter_test", {}, 0, "127.0.0.1", true));
    g_imu = new Collector<IMUData>("/ImuData");
    g_state = new Collector<EstimatorState>("/EstimatorState");
    g_status = new Collector<EstimatorStatus>("/EstimatorStatus");
    g_diag = new Collector<DiagnosticValue>("/diagnostics_value");
  }
  void TearDown() override {
    quor::shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

class ImuNode : public ::testing::Test {
 protected:
  void SetUp() override {
    g_imu->clear();
    g_state->clear();
    g_status->clear();
    g_diag->clear();
  }
  std::string link(const std::string& name) { return (g_root / name).string(); }
  std::vector<DiagnosticValue> imuDiags(const std::string& message) {
    std::vector<DiagnosticValue> out;
    for (const auto& d : g_diag->take())
      if (d.name == "imu" && d.message == message) out.push_back(d);
    return out;
  }
  static std::vector<std::string> simArgs(const std::string& link, std::vector<std::string> extra) {
    std::vector<std::string> a = {bin("imu_sim"), "--link", link, "--start-delay", "300"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// "done sent=N valid=V" -> V
long validFrames(const std::string& line) {
  const size_t p = line.find("valid=");
  return p == std::string::npos ? -1 : std::atol(line.c_str() + p + 6);
}

TEST_F(ImuNode, StaticTiltGivesOneImuDataPerFrame) {
  const std::string dev = link("tilt");
  Child sim(simArgs(dev, {"--profile", "tilt", "--roll", "0.5", "--rate", "100", "--frames", "500"}));
  ASSERT_NE(sim.waitFor("ready"), "");
  Child node({bin("imu_filter"), "-d", dev});
  const std::string done = sim.waitFor("done", 15000ms);
  ASSERT_EQ(validFrames(done), 500) << sim.output();
  waitUntil([] { return g_status->size() >= 500; }, 2000ms);
  std::this_thread::sleep_for(100ms);  // nothing more may come

  const auto imu = g_imu->take();
  ASSERT_EQ(imu.size(), 500u) << node.log();
  for (size_t i = 0; i < imu.size(); ++i) {
    ASSERT_EQ(imu[i].header.frame_id, "zelk");
    ASSERT_EQ(imu[i].header.seq, i + 1);
    ASSERT_NEAR(imu[i].euler[0], 0.5, 0.01) << "message " << i;
    ASSERT_NEAR(imu[i].euler[1], 0.0, 0.01) << "message " << i;
    ASSERT_NEAR(imu[i].quat[0], std::cos(0.25), 0.01);
    ASSERT_EQ(imu[i].imustamp, 0u);
  }
  EXPECT_NEAR(imu.back().acc[1], 9.80665 * std::sin(0.5), 1e-4);  // raw acceleration passed through
  // The state topic is delivered on its own: wait for it too.
  ASSERT_TRUE(waitUntil([] { return g_state->size() >= 500; }, 2000ms));
  const auto state = g_state->take();
  ASSERT_EQ(state.size(), 500u);
  for (size_t i = 0; i < state.size(); ++i) {
    ASSERT_EQ(state[i].header.frame_id, "eskf_state");
    ASSERT_EQ(state[i].header.seq, i + 1);
    ASSERT_NEAR(state[i].mcu_time_stamp, 0.01 * i, 1e-9);  // 100 Hz sample times
    ASSERT_NEAR(state[i].xeuler[0], 0.5, 1e-5);  // the device's own quaternion
  }
  const auto status = g_status->take();
  ASSERT_EQ(status.size(), 500u);
  EXPECT_EQ(status.back().header.frame_id, "eskf_status");
  EXPECT_EQ(status.back().header.seq, 500u);
  EXPECT_EQ(status.back().in_reset, 1);  // a still IMU

  const auto ok = imuDiags("OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].code, 0);
  EXPECT_EQ(ok[0].level, 0);
}

struct Damage {
  const char* name;
  std::vector<std::string> sim_options;
};

class DamagedStream : public ImuNode, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStream, OneMessagePerValidFrame) {
  const std::string dev = link(GetParam().name);
  std::vector<std::string> opts = {"--rate", "200", "--frames", "400"};
  opts.insert(opts.end(), GetParam().sim_options.begin(), GetParam().sim_options.end());
  Child sim(simArgs(dev, opts));
  ASSERT_NE(sim.waitFor("ready"), "");
  Child node({bin("imu_filter"), "--dev", dev, "-t", "/SomeOtherTopic"});  // -t changes nothing
  const long valid = validFrames(sim.waitFor("done", 15000ms));
  ASSERT_GT(valid, 0) << sim.output();
  EXPECT_LT(valid, 400);
  waitUntil([&] { return g_imu->size() >= static_cast<size_t>(valid); }, 2000ms);
  std::this_thread::sleep_for(150ms);
  const auto imu = g_imu->take();
  EXPECT_EQ(imu.size(), static_cast<size_t>(valid)) << node.log();
  for (size_t i = 0; i < imu.size(); ++i) ASSERT_EQ(imu[i].header.seq, i + 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, DamagedStream,
                         ::testing::Values(Damage{"corrupt_10pct", {"--corrupt-every", "10"}},
                                           Damage{"corrupt_garbage_split",
                                                  {"--corrupt-every", "10", "--garbage-every", "3", "--split"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImuNode, SampleTimeWrapGivesTrueStep) {
  // 1 rad/s turn at 100 Hz: each frame turns 0.01 rad when dt is right,
  // including the frame whose sample time wraps past 2^32.
  const std::string dev = link("wrap");
  Child sim(simArgs(dev, {"--profile", "turn", "--yaw-rate", "1.0", "--rate", "100", "--frames", "40",
                          "--start-ticks", std::to_string(4294967296LL - 250)}));
  ASSERT_NE(sim.waitFor("ready"), "");
  Child node({bin("imu_filter"), "-d", dev});
  ASSERT_NE(sim.waitFor("done", 10000ms), "");
  ASSERT_TRUE(waitUntil([] { return g_imu->size() >= 40; }, 2000ms));
  const auto imu = g_imu->take();
  for (size_t i = 1; i < imu.size(); ++i) {
    double step = imu[i].euler[2] - imu[i - 1].euler[2];
    step = std::remainder(step, 2 * M_PI);
    ASSERT_NEAR(step, 0.01, 1e-3) << "frame " << i;
  }
  ASSERT_TRUE(waitUntil([] { return g_state->size() >= 4; }, 2000ms));
  const auto state = g_state->take();
  EXPECT_NEAR(state[3].mcu_time_stamp, 50 * 1e-4, 1e-9);  // wrapped: 250 ticks short, then +300
}

// Frames written straight to the line: the step of each frame comes from the
// difference of sample times (limited to [0.001, 0.02]); with a 1 rad/s turn
// the yaw grows by exactly that step.
TEST_F(ImuNode, StepFollowsSampleTimes) {
  imusim::PtyDevice dev(link("direct"));
  Child node({bin("imu_filter"), "-d", dev.linkPath()});
  ASSERT_TRUE(waitUntil([&] { return dev.readerPresent(); }, 5000ms));
  std::this_thread::sleep_for(300ms);  // let discovery link this test to the node

  auto frame = [](bool with_time, uint32_t ticks) {
    const float quat[4] = {1, 0, 0, 0}, gyro[3] = {0, 0, 1}, acc[3] = {0, 0, 9.806552f}, mag[3] = {0.25f, 0, -0.4f};
    imusim::ItemList items;
    if (with_time) items.u32(0x1060, ticks);
    items.floats(0x2010, quat, 4).floats(0x8020, gyro, 3).floats(0x4020, acc, 3).floats(0xC020, mag, 3);
    return imusim::encode_frame(0x36, items.bytes());
  };
  struct Step {
    bool with_time;
    uint32_t ticks;
    double dt;
  };
  const Step steps[] = {
      {true, 1000, 0.02},   // first frame: 1000 ticks after 0, limited
      {true, 1100, 0.01},   // 100 ticks
      {true, 1110, 0.001},  // 10 ticks
      {true, 2110, 0.02},   // 1000 ticks, limited
      {true, 2160, 0.005},  // 50 ticks
      {false, 0, 0.001},    // no sample time: 0, raised to 0.001
      {true, 2210, 0.005},  // measured from the kept 2160
  };
  double yaw = 0.0;
  std::vector<double> expected;
  std::vector<uint8_t> pending;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto f = frame(steps[i].with_time, steps[i].ticks);
    pending.insert(pending.end(), f.begin(), f.end());
    yaw += steps[i].dt;
    expected.push_back(yaw);
    if (i == 5) continue;  // the last two frames go out in one write
    ASSERT_TRUE(dev.writeAll(pending.data(), pending.size()));
    pending.clear();
    ASSERT_TRUE(waitUntil([&] { return g_imu->size() == i + 1; }, 2000ms)) << "frame " << i << node.log();
  }
  const auto imu = g_imu->take();
  ASSERT_EQ(imu.size(), expected.size());
  for (size_t i = 0; i < imu.size(); ++i) {
    EXPECT_NEAR(imu[i].euler[2], expected[i], 2e-4) << "frame " << i;
    EXPECT_EQ(imu[i].header.seq, i + 1);
  }
  ASSERT_TRUE(waitUntil([&] { return g_state->size() >= expected.size(); }, 2000ms));
  const auto state = g_state->take();
  ASSERT_EQ(state.size(), expected.size());
  EXPECT_DOUBLE_EQ(state[5].mcu_time_stamp, 0.216);  // kept from the frame before
  EXPECT_DOUBLE_EQ(state[6].mcu_time_stamp, 0.221);
}

TEST_F(ImuNode, RemovedDevicePathEndsNodeWithFailure) {
  const std::string dev = link("removed");
  Child sim(simArgs(dev, {"--rate", "100"}));
  ASSERT_NE(sim.waitFor("ready"), "");
  Child node({bin("imu_filter"), "-d", dev});
  ASSERT_TRUE(waitUntil([] { return g_imu->size() > 5; }, 5000ms)) << node.log();
  ASSERT_TRUE(fs::remove(dev));
  const auto t0 = Clock::now();
  const int st = node.waitExit(3000ms);
  const auto elapsed = Clock::now() - t0;
  ASSERT_NE(st, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_LT(elapsed, kExitBound);
  EXPECT_TRUE(imuDiags("ReceiveData error").empty());  // this path sends no diagnostic
}

TEST_F(ImuNode, MissingDeviceExits255WithDiagnostic) {
  Child node({bin("imu_filter"), "-d", link("no_such_device")});
  const int st = node.waitExit(5000ms);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 255);
  EXPECT_NE(node.log().find("is opened failed."), std::string::npos) << node.log();
  EXPECT_NE(node.log().find("Unable to open port: "), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return !imuDiags("Device opened failed").empty(); }, 1000ms));
  const auto d = imuDiags("Device opened failed");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, 1);
  EXPECT_EQ(d[0].level, 2);
  EXPECT_TRUE(imuDiags("OK").empty());
}

TEST_F(ImuNode, SigtermReportsReceiveDataErrorAndExitsZero) {
  const std::string dev = link("term");
  Child sim(simArgs(dev, {"--rate", "100"}));
  ASSERT_NE(sim.waitFor("ready"), "");
  Child node({bin("imu_filter"), "-d", dev});
  ASSERT_TRUE(waitUntil([] { return g_imu->size() > 5; }, 5000ms)) << node.log();
  node.signal(SIGTERM);
  const int st = node.waitExit(4000ms);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  const auto d = imuDiags("ReceiveData error");
  ASSERT_GE(d.size(), 1u);
  EXPECT_EQ(d[0].code, 1);
  EXPECT_EQ(d[0].level, 2);
  // The simulator sees its reader go and keeps the device for the next one.
  EXPECT_NE(sim.waitFor("paused", 2000ms), "");
}

TEST_F(ImuNode, CommandLine) {
  Child help({bin("imu_filter"), "-h"});
  ASSERT_EQ(help.waitExit(5000ms), 0);
  const std::string text = help.waitFor("--topic");
  EXPECT_NE(help.output().find("produce help message"), std::string::npos);
  EXPECT_NE(help.output().find("Devices name, default: \"/dev/ttyUSB0\""), std::string::npos);
  EXPECT_NE(help.output().find("Publisher topic, default: \"/ImuData\""), std::string::npos);
  for (const std::string prog : {"imu_filter", "imu_topic_filter"}) {
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"-x"}, {"--dev"}, {"stray"}}) {
      std::vector<std::string> argv = {bin(prog)};
      argv.insert(argv.end(), bad.begin(), bad.end());
      Child c(argv);
      const int st = c.waitExit(5000ms);
      ASSERT_TRUE(WIFEXITED(st)) << prog;
      EXPECT_EQ(WEXITSTATUS(st), 2) << prog << " " << bad[0];
      EXPECT_FALSE(c.log().empty());
    }
  }
}

// A private /dev with two USB serial ports, one whose name is shell syntax,
// and one ACM port; the stub setserial records each argument on a line.
TEST_F(ImuNode, SetserialRunsWithoutShellOnEveryUsbPort) {
  const std::string olddev = (g_root / "olddev").string();
  const std::string pts = olddev + "/pts";
  const std::string pwned = (g_root / "pwned").string();
  const std::string evil = "/dev/ttyUSB1 $(touch pwned)";  // a shell would create g_root/pwned
  const std::string cwd = g_root.string();
  std::vector<std::pair<std::string, std::string>> binds;
  for (const char* n : {"null", "zero", "urandom", "random"}) binds.emplace_back(olddev + "/" + n, std::string("/dev/") + n);
  fs::create_directories(olddev);
  fs::remove(g_root / "setserial.calls");
  auto make_private_dev = [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("/dev", olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 77;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return 77;
    mkdir("/dev/pts", 0755);
    if (mount(pts.c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) != 0) return 77;
    symlink("pts/ptmx", "/dev/ptmx");
    for (const auto& b : binds) {
      close(open(b.second.c_str(), O_CREAT | O_WRONLY, 0666));
      mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr);
    }
    for (const char* port : {"/dev/ttyUSB0", "/dev/ttyACM0"}) close(open(port, O_CREAT | O_WRONLY, 0666));
    close(open(evil.c_str(), O_CREAT | O_WRONLY, 0666));
    return chdir(cwd.c_str()) == 0 ? 0 : 77;
  };
  std::ofstream(g_root / "stubbin" / "setserial")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (g_root / "setserial.calls").string() << "\"\n";
  Child node({bin("imu_filter"), "-d", link("absent")}, make_private_dev);
  const int st = node.waitExit(5000ms);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 255) << node.log();
  std::ifstream calls(g_root / "setserial.calls");
  std::vector<std::string> lines;
  for (std::string l; std::getline(calls, l);) lines.push_back(l);
  const std::vector<std::string> expected = {"/dev/ttyUSB0", "low_latency", evil, "low_latency"};
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(pwned));
}

// ------------------------------------------------------------ topic-fed node

TEST_F(ImuNode, TopicFilterStepsOncePerMessageWithLimitedDt) {
  Child node({bin("imu_topic_filter")});
  quor::Publisher pub("/EstimatorStateTemp", EstimatorState());
  pub.advertise(quor::nh(), false, 50);
  ASSERT_TRUE(waitUntil([&] { return pub.getNumSubscribers() >= 1; }, 5000ms)) << node.log();

  // Roll rate 1 rad/s: the roll after each step is the sum of the dt so far.
  const double stamps[] = {100.0, 100.005, 99.0, 100.0};
  const double expected_dt[] = {0.001, 0.005, 0.001, 0.02};
  double roll = 0.0;
  for (int k = 0; k < 4; ++k) {
    EstimatorState in;
    in.gyr = {1.0, 0.0, 0.0};
    in.acc = {0.0, 0.0, 9.806552};
    in.mag = {0.25, 0.0, -0.4};
    in.mcu_time_stamp = stamps[k];
    in.euler = {3.0, 3.0, 3.0};  // fields other than the raw ones have no effect
    in.vel = {50.0, 50.0, 50.0};
    in.header.frame_id = "ignored";
    pub.publish(in);
    ASSERT_TRUE(waitUntil([&] { return g_imu->size() == static_cast<size_t>(k + 1); }, 2000ms)) << k << node.log();
    roll += expected_dt[k];
    const IMUData last = g_imu->take().back();
    EXPECT_NEAR(last.euler[0], roll, 2e-5) << "message " << k;
    EXPECT_EQ(last.header.frame_id, "zelk");
    EXPECT_EQ(last.header.seq, static_cast<uint32_t>(k + 1));
  }
  ASSERT_TRUE(waitUntil([] { return g_state->size() == 4 && g_status->size() == 4; }, 1000ms));
  for (const EstimatorState& s : g_state->take()) {
    EXPECT_EQ(s.header.seq, 0u);
    EXPECT_EQ(s.header.frame_id, "");
    EXPECT_EQ(s.mcu_time_stamp, 0.0);
    EXPECT_EQ(s.xeuler[0], 0.0);
    EXPECT_LT(std::fabs(s.vel[0]), 1e-3);
  }
  const auto status = g_status->take();
  EXPECT_EQ(status.back().header.frame_id, "eskf_status");
  EXPECT_EQ(status.back().header.seq, 4u);

  node.signal(SIGTERM);
  const int st = node.waitExit(4000ms);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ASSERT_FALSE(imuDiags("ReceiveData error").empty());
  EXPECT_TRUE(imuDiags("OK").empty());
}

}  // namespace
