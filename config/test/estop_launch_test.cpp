// The emergency stop of a shipped launch configuration, with every program
// of the launch file under the real launcher: the robot is brought to
// preparing, standing, walking or sitting with the gamepad (sensor_msgs/Joy
// on "/joystick", buttons from the gamepad map), then stopped with L1+X or
// with the SDK's "request_emgy_stop" over the websocket; every joint's
// command must then be the damping command.
//
// The configuration is a test parameter: another launch file is one more
// entry of kConfigs (its robot data folder, its extra set-up and the damping
// gain of its model).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <controller_msgs/JointCmd.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <quor_msgs/Log.h>
#include <sensor_msgs/Joy.h>

#include "quor/testing/launch_harness.h"
#include "sim_gamepad.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "dorvex/testing/ws_client.h"

using namespace launch_test;

namespace {

// Before main, while the process has one thread: fixed ports (the SDK
// server's 5000, the brokers') stay private.
const bool g_net_isolated = launch_test::isolateNetwork();

// The promise: every joint damped within 1 s of the request. The bound
// leaves room for a loaded two-core machine.
constexpr double kPromiseS = 1.0;
double boundS() { return quortest::promiseBound(kPromiseS); }

struct LaunchConfig {
  std::string name;           // test name suffix
  std::string launch_file;    // under config/launch
  std::string imptdata;       // robot data folder under config/
  float damping_kd;           // the model's damping gain
  std::function<void(const SimFolders&)> prepare;  // extra set-up, may be empty
};

void PrintTo(const LaunchConfig& c, std::ostream* os) { *os << c.launch_file; }

std::vector<LaunchConfig> configs() {
  return {{"bridge", "sim.yaml", "imptdata", 6.0f, nullptr}};
}

using Clock = std::chrono::steady_clock;

struct Received {
  Clock::time_point at;
  bool damping;
  uint32_t na;
};

// The robot's joints as the test sees them: every joint command, and the
// controllers' progress reports.
class Watch {
 public:
  explicit Watch(float kd)
      : kd_(kd),
        cmd_("RobotCmdPointFoot",
             [this](const quor::controller_msgs::JointCmd& c) {
               std::lock_guard<std::mutex> lock(mutex_);
               cmds_.push_back({Clock::now(), isDamping(c), c.na});
             }),
        diag_("/diagnostics_value", [this](const quor::diagnostic_msgs::DiagnosticValue& d) {
          if (d.name != "controller") return;
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back(d.header.frame_id + " " + std::to_string(d.code));
        }) {
    quor::nh()->subscribe(cmd_, false, false, -1);
    quor::nh()->subscribe(diag_, false, true, -1);
  }

  // Every joint: zero targets, torque and stiffness, the damping gain, mode 0.
  bool isDamping(const quor::controller_msgs::JointCmd& c) const {
    const size_t n = c.na;
    if (n == 0 || c.q.size() != n || c.v.size() != n || c.tau.size() != n || c.kp.size() != n ||
        c.kd.size() != n || c.mode.size() != n)
      return false;
    for (size_t i = 0; i < n; ++i)
      if (c.q[i] != 0.f || c.v[i] != 0.f || c.tau[i] != 0.f || c.kp[i] != 0.f || c.kd[i] != kd_ || c.mode[i] != 0)
        return false;
    return true;
  }
  size_t mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_mark_ = reports_.size();
    return cmds_.size();
  }
  // A "controller" report ("walk 0") since the last mark.
  bool waitReport(const std::string& report, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = reports_mark_; i < reports_.size(); ++i)
          if (reports_[i] == report) return true;
      }
      usleep(5000);
    } while (Clock::now() < end);
    return false;
  }
  // Index of the first command from `from` on matching `pred`, or -1.
  long waitCommand(size_t from, const std::function<bool(const Received&)>& pred, double seconds) {
    const auto end = quortest::deadline(seconds);
    do {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < cmds_.size(); ++i)
          if (pred(cmds_[i])) return static_cast<long>(i);
      }
      usleep(2000);
    } while (Clock::now() < end);
    return -1;
  }
  std::vector<Received> commands(size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    to = std::min(to, cmds_.size());
    return std::vector<Received>(cmds_.begin() + static_cast<long>(std::min(from, to)),
                                 cmds_.begin() + static_cast<long>(to));
  }
  std::string lastReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (size_t i = reports_.size() > 20 ? reports_.size() - 20 : 0; i < reports_.size(); ++i)
      out += reports_[i] + "; ";
    return out;
  }

 private:
  float kd_;
  std::mutex mutex_;
  std::vector<Received> cmds_;
  std::vector<std::string> reports_;
  size_t reports_mark_ = 0;
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_;
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag_;
};

// An SDK client on the websocket server (port 5000), speaking the envelope.
class SdkClient {
 public:
  explicit SdkClient(std::string accid) : accid_(std::move(accid)) {}
  bool connect(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
      if (ws_.connect(5000)) return true;
      usleep(100000);
    } while (Clock::now() < end);
    return false;
  }
  void send(const std::string& title) {
    ws_.send("{\"accid\":\"" + accid_ + "\",\"title\":\"" + title + "\",\"guid\":\"g" + std::to_string(++n_) +
             "\",\"timestamp\":1700000000000,\"data\":{}}");
  }
  // Replies are read off so the server never holds them for us.
  void drain() { ws_.drain(0.0); }

 private:
  std::string accid_;
  dorvex_test::WsClient ws_;
  int n_ = 0;
};

// The nodes' log records ("/quorout"): the behaviour tree logs every state
// it moves to ("...=>ST_PREPARED"), which is when it takes the next request.
class TreeLog {
 public:
  TreeLog()
      : sub_("/quorout", [this](const quor::quor_msgs::Log& l) {
          const bool error = l.level >= quor::quor_msgs::Log::ERROR;
          if (!error && l.msg.find("=>ST_") == std::string::npos && l.msg.find("kest bt starting") == std::string::npos)
            return;
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(error ? l.name + " ERROR " + l.msg : l.msg);
        }) {
    quor::nh()->subscribe(sub_, false, true, -1);
  }
  void mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    from_ = lines_.size();
  }
  bool waitFor(const std::string& text, double seconds) {
    const auto end = quortest::deadline(seconds);
    do {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from_; i < lines_.size(); ++i)
          if (lines_[i].find(text) != std::string::npos) return true;
      }
      usleep(5000);
    } while (Clock::now() < end);
    return false;
  }
  // Lines seen so far that hold `text`.
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool waitCount(const std::string& text, size_t n, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (count(text) < n) {
      if (Clock::now() > end) return false;
      usleep(10000);
    }
    return true;
  }
  // A line holding `after` follows the last line holding `last`, or no line
  // holds `last`.
  bool followsLast(const std::string& last, const std::string& after) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t i = lines_.size();
    while (i > 0 && lines_[i - 1].find(last) == std::string::npos) --i;
    if (i == 0) return true;
    for (; i < lines_.size(); ++i)
      if (lines_[i].find(after) != std::string::npos) return true;
    return false;
  }
  std::string tail() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (size_t i = lines_.size() > 30 ? lines_.size() - 30 : 0; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  size_t from_ = 0;
  quor::Subscriber<quor::quor_msgs::Log> sub_;
};

class EstopLaunch : public testing::TestWithParam<LaunchConfig> {};

TEST_P(EstopLaunch, GamepadAndSdkStopDampEveryJointFromEveryMotion) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const LaunchConfig& cfg = GetParam();
  const std::string src = std::getenv("QUOR_SOURCE_DIR");
  const SimFolders f = makeSimFolders(cfg.imptdata);
  if (cfg.prepare) cfg.prepare(f);
  ASSERT_EQ(chdir(f.work.c_str()), 0);  // relative paths of the launch file land here

  Launcher l(readFile(src + "/config/launch/" + cfg.launch_file), f.env(), f.work);
  ASSERT_TRUE(l.start());
  const std::string apps_log = f.work + "/log/quor_apps.log";

  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  ASSERT_TRUE(quor::init("estop_launch_test", [] {}, 0, "127.0.0.1", true));
  {
    TreeLog tree;
    auto logTail = [&] { return tree.tail(); };
    Watch watch(cfg.damping_kd);
    Gamepad pad(f.root + "/etc/kest/joystick_map.yaml");
    SdkClient sdk(YAML::LoadFile(f.imptdata + "/sn.yaml")["sn"].as<std::string>());

    // Everything is up: the behaviour tree runs, the host publishes joint
    // commands for the robot's joints, the SDK server takes connections.
    auto treeRuns = [&] {
      return tree.count("kest bt starting") > 0 || tree.count("=>ST_") > 0 ||
             readFile(apps_log).find("kest bt starting") != std::string::npos;
    };
    const long long end = monotonicMs() + static_cast<long long>(60000 * timeScale());
    while (!treeRuns() && monotonicMs() < end) usleep(100000);
    ASSERT_TRUE(treeRuns()) << l.log();
    ASSERT_GE(watch.waitCommand(0, [](const Received& r) { return r.na > 0; }, 30.0), 0) << logTail();
    ASSERT_TRUE(pad.ready(10.0));
    ASSERT_TRUE(sdk.connect(20.0));

    const double slow = 10.0 * timeScale();  // motions that are no promise
    // Brings the robot into `state` from rest (damping or idle), each
    // request once the tree has reached the state that takes it.
    auto reach = [&](const std::string& state) {
      watch.mark();
      tree.mark();
      pad.press("L1", "B");  // prepare
      if (!watch.waitReport("prepare 0", slow) || !tree.waitFor("=>ST_PREPARING", slow)) return false;
      if (state == "preparing") return true;
      if (!tree.waitFor("=>ST_PREPARED", slow)) return false;
      watch.mark();
      tree.mark();
      pad.press("L1", "Y");  // stand
      if (!watch.waitReport("stand 0", slow) || !tree.waitFor("=>ST_STANDING", slow)) return false;
      if (state == "standing") return true;
      // Once stood, the tree hands over to walking by itself.
      if (!watch.waitReport("walk 0", slow) || !tree.waitFor("=>ST_WALKING", slow)) return false;
      if (state == "walking") return true;
      watch.mark();
      tree.mark();
      pad.press("L1", "A");  // sit
      return watch.waitReport("sit 0", slow) && tree.waitFor("=>ST_SITTING", slow);
    };

    struct Case {
      const char* state;
      bool by_sdk;
    } cases[] = {
        {"walking", false}, {"walking", true},  {"standing", false}, {"standing", true},
        {"sitting", false}, {"sitting", true},  {"preparing", false}, {"preparing", true},
    };
    // The simulated board's link can drop out on a loaded machine (the
    // bridge then reports an "ethercat" error, the host restarts, the tree
    // waits in ST_ECM_UNREADY): the e-stop is not under test then, and a case
    // during which, or before which, it dropped is tried again once the link
    // is back (the tree left ST_ECM_UNREADY after the last error and
    // commands flow).
    auto linkBack = [&] {
      const auto end = Clock::now() + std::chrono::duration<double>(60.0 * timeScale());
      while (!tree.followsLast("ecm exp msg", "ST_ECM_UNREADY=>ST_IDLE")) {
        if (Clock::now() > end) return false;
        usleep(10000);
      }
      const auto now = Clock::now();
      return watch.waitCommand(0, [&](const Received& r) { return r.at > now && r.na > 0; }, 30.0 * timeScale()) >= 0;
    };
    size_t handled_link_errors = 0;  // those before the last case that passed
    for (const Case& c : cases) {
      const std::string what = std::string(c.by_sdk ? "SDK stop" : "L1+X") + " while " + c.state;
      SCOPED_TRACE(what);
      for (int attempt = 1;; ++attempt) {
        auto retry = [&] {
          if (tree.count("ecm exp msg") == handled_link_errors || attempt >= 3) return false;
          std::printf("%s: the board's link dropped out, again (attempt %d)\n", what.c_str(), attempt + 1);
          handled_link_errors = tree.count("ecm exp msg");
          return linkBack();
        };
        if (!reach(c.state)) {
          if (retry()) continue;
          FAIL() << watch.lastReports() << "\n" << logTail();
        }
        // The joints are driven by a motion now, not damped.
        const size_t from = watch.mark();
        const long moving = watch.waitCommand(from, [](const Received& r) { return !r.damping && r.na > 0; }, slow);
        ASSERT_GE(moving, 0) << logTail();

        const size_t before = watch.mark();
        tree.mark();
        const auto t0 = Clock::now();
        if (c.by_sdk) sdk.send("request_emgy_stop");
        else pad.press("L1", "X");
        const long first = watch.waitCommand(
            before, [&](const Received& r) { return r.damping && r.at >= t0; }, boundS() + 5.0);
        if (first < 0 && retry()) continue;
        ASSERT_GE(first, 0) << "no damping command: " << watch.lastReports() << "\n" << logTail();
        const double took = std::chrono::duration<double>(watch.commands(first, first + 1)[0].at - t0).count();
        std::printf("%s: every joint damped after %.0f ms\n", what.c_str(), took * 1000.0);
        if (took >= boundS() && retry()) continue;
        EXPECT_LT(took, boundS()) << "promise " << kPromiseS << " s";

        // And it stays so: the next commands are damping ones too.
        const long later = watch.waitCommand(static_cast<size_t>(first) + 100,
                                             [](const Received&) { return true; }, slow);
        ASSERT_GE(later, 0);
        bool all_damping = true;
        for (const Received& r : watch.commands(static_cast<size_t>(first), static_cast<size_t>(later)))
          all_damping = all_damping && r.damping;
        if (!all_damping && retry()) continue;
        ASSERT_TRUE(all_damping) << "a command after the stop is not damping";
        ASSERT_TRUE(watch.waitReport("damping 1", slow)) << watch.lastReports();
        ASSERT_TRUE(tree.waitFor("=>ST_DAMPING", slow)) << logTail();
        sdk.drain();
        handled_link_errors = tree.count("ecm exp msg");
        break;
      }
    }
  }
  quor::shutdown();
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(60), 0) << l.log();
}

INSTANTIATE_TEST_SUITE_P(ShippedLaunchFiles, EstopLaunch, testing::ValuesIn(configs()),
                         [](const testing::TestParamInfo<LaunchConfig>& i) { return i.param.name; });

}  // namespace
