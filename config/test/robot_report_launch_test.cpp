// What the simulated robot reports, with every program of the bridge launch
// file under the real launcher, against what its joints do:
//  - the emergency stop from the SDK client twice in a row, both reported
//    reached at once;
//  - the bridge killed while the robot walks: the restarted bridge says so,
//    reports joints that hold until a calibration (a WARN and an "ethercat"
//    warning), the SDK shows it and refuses motion with the reason, the
//    joints do not move when the gamepad makes the robot sit; after a
//    calibration they follow the sit controller;
//  - the controller host restarted under a standing robot: the SDK's status
//    follows the behaviour application's state, and a new SDK connection
//    reports it in its first robot information.
// The joints are judged by the bridge's joint states: the simulated board's
// motors move only as the commands that reach them say.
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

#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <quor_msgs/Log.h>
#include <sensor_msgs/Joy.h>

#include "quor/testing/launch_harness.h"
#include "sim_gamepad.h"
#include "platform/json/json.h"
#include "quor/os/quor.h"
#include "quor/testing/proc.h"
#include "robotkit/diagnostics.h"
#include "dorvex/testing/ws_client.h"

using namespace launch_test;
namespace json = quor::json;

namespace {

const bool g_net_isolated = launch_test::isolateNetwork();

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Every wait's bound is given for a free machine and widened by the test
// time factor.
bool eventually(const std::function<bool()>& pred, double seconds) {
  return quortest::waitUntil(pred, seconds, std::chrono::milliseconds(10));
}

// Log records of every node ("/quorout") and the diagnostics, with when
// they arrived.
class Record {
 public:
  Record()
      : log_("/quorout",
             [this](const quor::quor_msgs::Log& l) {
               std::lock_guard<std::mutex> lock(mutex_);
               lines_.push_back({Clock::now(), l.level, l.name + " " + l.msg});
             }),
        diag_("/diagnostics_value",
              [this](const quor::diagnostic_msgs::DiagnosticValue& d) {
                std::lock_guard<std::mutex> lock(mutex_);
                diags_.push_back({Clock::now(), d.level,
                                  d.name + " " + d.header.frame_id + " " + std::to_string(d.code) + " " + d.message});
              }),
        state_("RobotStatePointFoot", [this](const quor::controller_msgs::JointState& s) {
          std::lock_guard<std::mutex> lock(mutex_);
          states_.push_back({Clock::now(), std::vector<float>(s.q.begin(), s.q.end())});
          if (states_.size() > 20000) states_.erase(states_.begin(), states_.begin() + 10000);
        }) {
    quor::nh()->subscribe(log_, false, true, -1);
    quor::nh()->subscribe(diag_, false, true, -1);
    quor::nh()->subscribe(state_, false, false, -1);
  }
  struct Line {
    Clock::time_point at;
    int level;
    std::string text;
  };
  // The first line (or diagnostic) holding `text` that arrived after `from`.
  bool find(bool diag, const std::string& text, Clock::time_point from, double seconds, Line* out = nullptr,
            int level = -1) {
    return eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& l : diag ? diags_ : lines_)
            if (l.at >= from && l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) {
              if (out) *out = l;
              return true;
            }
          return false;
        },
        seconds);
  }
  size_t count(const std::string& text, Clock::time_point from) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.at >= from && l.text.find(text) != std::string::npos;
    return n;
  }
  // The behaviour tree's newest state ("...=>ST_X" lines) and when it came.
  std::string treeState(Clock::time_point* at = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = lines_.size(); i > 0; --i) {
      const std::string& t = lines_[i - 1].text;
      const size_t p = t.rfind("=>ST_");
      if (p == std::string::npos) continue;
      if (at) *at = lines_[i - 1].at;
      return t.substr(p + 2);
    }
    return "";
  }
  // Largest change of any joint position between the states that arrived
  // in [from, to].
  double moved(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<float> lo, hi;
    for (const auto& s : states_) {
      if (s.at < from || s.at > to) continue;
      if (lo.empty()) lo = hi = s.q;
      for (size_t i = 0; i < s.q.size() && i < lo.size(); ++i) {
        lo[i] = std::min(lo[i], s.q[i]);
        hi[i] = std::max(hi[i], s.q[i]);
      }
    }
    double m = lo.empty() ? -1.0 : 0.0;
    for (size_t i = 0; i < lo.size(); ++i) m = std::max(m, static_cast<double>(hi[i] - lo[i]));
    return m;
  }
  // WARN and ERROR lines by class (node and text without its numbers).
  std::string classes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> n;
    for (const auto& l : lines_) {
      if (l.level < quor::quor_msgs::Log::WARN) continue;
      std::string key = l.level >= quor::quor_msgs::Log::ERROR ? "ERROR " : "WARN ";
      for (char c : l.text.substr(0, 90)) key += (c >= '0' && c <= '9') ? '#' : c;
      ++n[key];
    }
    std::string out;
    for (const auto& kv : n) out += std::to_string(kv.second) + "  " + kv.first + "\n";
    return out;
  }
  // The newest lines and diagnostics that hold `text` (what a failed step
  // of one program did).
  std::string of(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto* v : {&lines_, &diags_}) {
      std::vector<std::string> hit;
      for (const auto& l : *v)
        if (l.text.find(text) != std::string::npos) hit.push_back(l.text);
      for (size_t i = hit.size() > 15 ? hit.size() - 15 : 0; i < hit.size(); ++i) out += hit[i] + "\n";
    }
    return out;
  }
  std::string tail() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (size_t i = lines_.size() > 40 ? lines_.size() - 40 : 0; i < lines_.size(); ++i) out += lines_[i].text + "\n";
    return out;
  }

 private:
  struct State {
    Clock::time_point at;
    std::vector<float> q;
  };
  std::mutex mutex_;
  std::vector<Line> lines_, diags_;
  std::vector<State> states_;
  quor::Subscriber<quor::quor_msgs::Log> log_;
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag_;
  quor::Subscriber<quor::controller_msgs::JointState> state_;
};

// An SDK client that reads everything the server sends.
class Sdk {
 public:
  explicit Sdk(std::string accid) : accid_(std::move(accid)) {}
  bool connect(double seconds) {
    return eventually([&] { return ws_.connect(5000); }, seconds);
  }
  std::string send(const std::string& title) {
    const std::string guid = "g" + std::to_string(++n_);
    ws_.send("{\"accid\":\"" + accid_ + "\",\"title\":\"" + title + "\",\"guid\":\"" + guid +
             "\",\"timestamp\":1700000000000,\"data\":{}}");
    return guid;
  }
  // Reads frames until `pred` holds for one of them (its JSON object).
  bool until(const std::function<bool(const json::Object&)>& pred, double seconds, json::Object* out = nullptr) {
    const auto end = quortest::deadline(seconds);
    std::string text;
    while (Clock::now() < end) {
      if (!ws_.next(text, std::chrono::duration<double>(end - Clock::now()).count())) continue;
      json::Object o;
      try {
        json::Reader::Read(o, text);
      } catch (...) {
        continue;
      }
      note(o);
      if (pred(o)) {
        if (out) *out = o;
        return true;
      }
    }
    return false;
  }
  bool info(const std::function<bool(const json::Object&)>& pred, double seconds, json::Object* out = nullptr) {
    return until([&](const json::Object& o) { return title(o) == "notify_robot_info" && pred(data(o)); }, seconds,
                 out);
  }
  static std::string str(const json::Object& o, const char* key) {
    if (!o.has(key) || !o[key].isString()) return "";
    return static_cast<const json::String&>(o[key]).Value();
  }
  static std::string title(const json::Object& o) { return str(o, "title"); }
  static json::Object data(const json::Object& o) {
    if (!o.has("data") || !o["data"].isObject()) return json::Object();
    return static_cast<const json::Object&>(o["data"]);
  }
  std::string status() const { return status_; }

 private:
  void note(const json::Object& o) {
    if (title(o) == "notify_robot_info") status_ = str(data(o), "status");
  }
  std::string accid_;
  dorvex_test::WsClient ws_;
  int n_ = 0;
  std::string status_;
};

// The status word the SDK gives to a behaviour-tree state, where there is one.
pid_t childNamed(pid_t launcher, const std::string& name) {
  for (const auto& c : childrenOf(launcher))
    if (c.second == name) return c.first;
  return 0;
}

TEST(RobotReportLaunch, StopTwiceUncalibratedBridgeAndHostRestart) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string src = std::getenv("QUOR_SOURCE_DIR");
  const SimFolders f = makeSimFolders("imptdata");
  // Joint parameters as a finished calibration leaves them.
  writeFile(f.imptdata + "/ctrl_KEST1.yaml",
            "PF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n  joint_limit: [0, 0, 0, 0, 0, 0]\n"
            "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n");
  ASSERT_EQ(chdir(f.work.c_str()), 0);
  Launcher l(readFile(src + "/config/launch/sim.yaml"), f.env(), f.work);
  ASSERT_TRUE(l.start());
  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  ASSERT_TRUE(quor::init("robot_report_launch_test", [] {}, 0, "127.0.0.1", true));
  const double scale = timeScale();
  const double slow = 15.0;  // motions and starts, no promise
  // The promise: 2 s; measured durations are held to promiseBound, waits
  // for what it promises to the same bound (before the time factor).
  const double promise = quortest::promiseBound(2.0);
  const double promise_wait = promise / scale;
  {
    Record rec;
    Gamepad pad(f.root + "/etc/kest/joystick_map.yaml");
    const std::string sn = YAML::LoadFile(f.imptdata + "/sn.yaml")["sn"].as<std::string>();
    quor::Publisher calib("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
    quor::nh()->advertise(calib, false, 50);
    // What a calibration program sends when it has stored the offsets, sent
    // until the bridge says its joints follow again (a bridge that has just
    // started may not be linked to this publisher yet, which keeps nothing
    // for late listeners: a latched one would calibrate every restart).
    auto calibrate = [&] {
      const auto from = Clock::now();
      return eventually(
          [&] {
            quor::diagnostic_msgs::DiagnosticValue d;
            d.name = "calibration";
            d.code = 0;
            d.message = "OK";
            calib.publish(d);
            // The bridge's WARN line, or its OK "ethercat" value sent with it
            // (a log record can be missed under load; the value is latched).
            return rec.find(false, "joints calibrated: robot commands are followed again", from, 0.5) ||
                   rec.find(true, "ethercat  0 ", from, 0.01);
          },
          slow);
    };
    const auto t0 = Clock::now();

    ASSERT_TRUE(rec.find(false, "kest bt starting", t0, 60)) << l.log();
    ASSERT_TRUE(pad.ready(slow));
    Sdk watch(sn);
    ASSERT_TRUE(watch.connect(slow));

    // A fresh robot: the controller host commands the joints, which hold
    // until a calibration; the bridge says so and the SDK shows it.
    ASSERT_TRUE(rec.find(true, "ethercat  " + std::to_string(robotkit::kEthercatUncalibrated), t0, slow))
        << rec.tail();
    ASSERT_TRUE(rec.find(false, robotkit::kEthercatUncalibratedText, t0, slow, nullptr, quor::quor_msgs::Log::WARN));
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "motor").rfind("UNCALIBRATED(", 0) == 0; },
                           slow))
        << rec.tail();

    // The emergency stop twice from the SDK client: each exits 0 within 3 s
    // (the second finds the robot damped already).
    const std::string client = std::string(std::getenv("QUOR_BUILD_DIR")) + "/bin/sdk_client";
    for (int i = 0; i < 2; ++i) {
      std::string out, err;
      const auto t = Clock::now();
      const int rc = runCommand(client + " --accid " + sn + " stop", &out, &err, static_cast<int>(30 * scale));
      const double took = since(t);
      EXPECT_EQ(rc, 0) << "stop " << i + 1 << ": " << out << err << rec.tail();
      EXPECT_LT(took, quortest::promiseBound(3.0)) << "stop " << i + 1 << ": " << out;
      EXPECT_NE(out.find("state: DAMPING"), std::string::npos) << out;
    }
    ASSERT_TRUE(eventually([&] { return rec.treeState() == "ST_DAMPING"; }, slow)) << rec.tail();

    // Calibrated: the bridge says the joints follow again.
    ASSERT_TRUE(calibrate()) << rec.of("ecat_relay") << rec.of("ethercat");
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "motor") == "OK"; }, slow));

    // Prepare, stand, walk: the joints move.
    auto reach = [&](const std::string& a, const std::string& b, const std::string& state) {
      const auto from = Clock::now();
      pad.press(a, b);
      return eventually([&] { return rec.treeState() == state; }, slow) ? from : Clock::time_point{};
    };
    const auto prep = reach("L1", "B", "ST_PREPARED");
    ASSERT_NE(prep, Clock::time_point{}) << rec.tail();
    EXPECT_GT(rec.moved(prep, Clock::now()), 0.05) << "the prepare controller moved no joint";
    ASSERT_NE(reach("L1", "Y", "ST_WALKING"), Clock::time_point{}) << rec.tail();
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "status") == "WALK"; }, slow));

    // The bridge is killed while the robot walks.
    const pid_t bridge = childNamed(l.pid(), "ecat_relay");
    ASSERT_GT(bridge, 0);
    auto t = Clock::now();
    ASSERT_EQ(kill(bridge, SIGKILL), 0);
    Record::Line again, warn, diag;
    ASSERT_TRUE(rec.find(false, "ecat_relay started again: the last run (pid " + std::to_string(bridge) +
                                    ") ended without saying why",
                         t, slow, &again, quor::quor_msgs::Log::WARN))
        << rec.tail();
    ASSERT_TRUE(rec.find(true, "ethercat  " + std::to_string(robotkit::kEthercatUncalibrated), again.at, slow, &diag));
    ASSERT_TRUE(
        rec.find(false, robotkit::kEthercatUncalibratedText, again.at, slow, &warn, quor::quor_msgs::Log::WARN));
    const double diag_after = std::chrono::duration<double>(diag.at - again.at).count();
    const double warn_after = std::chrono::duration<double>(warn.at - again.at).count();
    std::printf("restarted bridge: diagnostic %.0f ms, WARN %.0f ms after its start line\n", diag_after * 1000,
                warn_after * 1000);
    EXPECT_LT(diag_after, promise);
    EXPECT_LT(warn_after, promise);
    // One WARN a second while the commands keep coming.
    const auto w0 = Clock::now();
    ASSERT_TRUE(eventually([&] { return rec.count(robotkit::kEthercatUncalibratedText, w0) >= 2; }, 5));
    EXPECT_LE(rec.count(robotkit::kEthercatUncalibratedText, w0), static_cast<size_t>(std::ceil(since(w0))) + 1);

    // The SDK shows it and refuses motion with the reason; the joints hold.
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "motor").rfind("UNCALIBRATED(", 0) == 0; },
                           promise_wait));
    const std::string guid = watch.send("request_walk_mode");
    json::Object reply;
    ASSERT_TRUE(watch.until([&](const json::Object& o) { return Sdk::str(o, "guid") == guid; }, 5, &reply));
    EXPECT_EQ(Sdk::str(Sdk::data(reply), "result"), "fail_motor");
    EXPECT_EQ(Sdk::str(Sdk::data(reply), "reason"), robotkit::kEthercatUncalibratedText);
    // The gamepad still reaches the controllers: sitting down is commanded,
    // and the joints stay where they are.
    const auto hold0 = reach("L1", "A", "ST_SITTING");
    ASSERT_NE(hold0, Clock::time_point{}) << rec.tail();
    usleep(static_cast<useconds_t>(1500000 * scale));
    EXPECT_LT(rec.moved(hold0, Clock::now()), 1e-3) << "the joints moved while they should hold";

    // After a calibration the joints follow the sit controller.
    ASSERT_TRUE(calibrate()) << rec.of("ecat_relay") << rec.of("ethercat");
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "motor") == "OK"; }, promise_wait));
    const auto follow0 = Clock::now();
    ASSERT_TRUE(eventually([&] { return rec.moved(follow0, Clock::now()) > 0.05; }, 5))
        << "the joints do not follow after the calibration";

    // Standing (prepared), then the controller host is restarted. The sit
    // ends seated, or in damping when its time ran out while the joints held.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string st = rec.treeState();
          return st == "ST_SEATED" || st == "ST_DAMPING";
        },
        slow))
        << rec.treeState();
    ASSERT_NE(reach("L1", "B", "ST_PREPARED"), Clock::time_point{}) << rec.tail();
    ASSERT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "status") == "STAND"; }, slow));
    const pid_t host = childNamed(l.pid(), "controllerhost");
    ASSERT_GT(host, 0);
    t = Clock::now();
    ASSERT_EQ(kill(host, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return childNamed(l.pid(), "controllerhost") > 0; }, slow));
    ASSERT_TRUE(rec.find(false, "Controller host running", t, slow)) << rec.tail();
    // The restarted host damps the joints and the tree follows into damping;
    // the SDK's status follows the tree within 2 s. (Waiting on the tree's
    // change first: the state from before the kill is old enough to look
    // settled.)
    ASSERT_TRUE(eventually([&] { return rec.treeState() == "ST_DAMPING"; }, slow)) << rec.treeState() << rec.tail();
    EXPECT_TRUE(watch.info([](const json::Object& d) { return Sdk::str(d, "status") == "DAMPING"; }, promise_wait))
        << "the tree is in damping but the SDK says " << watch.status();
    std::printf("after the host restart: tree %s, SDK %s\n", rec.treeState().c_str(), watch.status().c_str());
    // A new connection reports it in its first robot information.
    Sdk late(sn);
    ASSERT_TRUE(late.connect(5));
    json::Object first;
    ASSERT_TRUE(late.info([](const json::Object&) { return true; }, 1.0, &first));
    EXPECT_EQ(Sdk::str(Sdk::data(first), "status"), "DAMPING");
    // The joints stayed calibrated through the host's restart: the operator
    // stands the robot again.
    EXPECT_EQ(Sdk::str(Sdk::data(first), "motor"), "OK");
    const std::string stand = late.send("request_stand_mode");
    ASSERT_TRUE(late.until([&](const json::Object& o) { return Sdk::str(o, "guid") == stand; }, 5, &reply));
    EXPECT_EQ(Sdk::str(Sdk::data(reply), "result"), "success") << Sdk::str(Sdk::data(reply), "reason");
    EXPECT_TRUE(eventually([&] { return rec.treeState() == "ST_PREPARED"; }, slow)) << rec.tail();
    EXPECT_NE(watch.status(), "UNKNOW");
    std::printf("WARN and ERROR lines of the run, by class:\n%s", rec.classes().c_str());
  }
  quor::shutdown();
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(60), 0) << l.log();
}

}  // namespace
