#pragma once
// The real signaling program as a process of a test, with the test program
// as every peer it has on the middleware: collectors on "/joystick",
// "/sdk_cmd_vel" and "/stair_mode", the peripheral service, and publishers
// of diagnostics, "/ImuData" and "/odom". The dorvex harness puts the test
// program in its own network and mount namespaces, so port 5000 is private.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <peripheral/PeripheralSrv.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Bool.h>

#include "dorvex/testing/harness.h"
#include "platform/json/json.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "dorvex/testing/ws_client.h"

namespace sigtest {

using namespace std::chrono_literals;
namespace json = quor::json;
using Srv = quor::peripheral::PeripheralSrv;

constexpr const char* kSn = "WF_KEST1A_0007";

// The machine's factor times the build's (see cmake/QuorTesting.cmake).
inline double timeScale() {
  auto factor = [](const char* name) {
    const char* v = std::getenv(name);
    const double s = v ? std::atof(v) : 1.0;
    return s > 1.0 ? s : 1.0;
  };
  return factor("QUOR_TEST_TIME_SCALE") * factor("QUOR_TEST_BUILD_SCALE");
}

// The peripheral service; answers unless told not to (then the caller's
// call times out).
class Peripheral : public quor::ServiceServer<Srv> {
 public:
  Peripheral()
      : quor::ServiceServer<Srv>("/srv/peripheral", [this](const Srv::Request& q, Srv::Response& r) {
          std::lock_guard<std::mutex> lock(mutex_);
          calls_.push_back(q);
          r.result = 0;
        }) {}
  void callback(uint8_t* buffer, int length) override {
    if (answer.load()) {
      quor::ServiceServer<Srv>::callback(buffer, length);
      return;
    }
    Srv::Request q;
    q.deserialize(buffer + quor::CALLER_ID_SIZE, length - quor::CALLER_ID_SIZE);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(q);
  }
  std::vector<Srv::Request> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = calls_;
    calls_.clear();
    return out;
  }
  std::atomic<bool> answer{true};

 private:
  std::mutex mutex_;
  std::vector<Srv::Request> calls_;
};

struct Peers {
  Peers()
      : joy("/joystick"),
        twist("/sdk_cmd_vel"),
        stair("/stair_mode"),
        diag_pub("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue()),
        imu_pub("/ImuData", quor::controller_msgs::IMUData()),
        odom_pub("/odom", quor::nav_msgs::Odometry()) {
    quor::nh()->advertiseService(peripheral);
    quor::nh()->advertise(diag_pub, false, 1000);
    quor::nh()->advertise(imu_pub, false, 1000);
    quor::nh()->advertise(odom_pub, false, 1000);
  }
  void diag(const std::string& name, const std::string& frame, int level, int code, const std::string& msg = "m") {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.name = name;
    d.header.frame_id = frame;
    d.level = static_cast<int8_t>(level);
    d.code = code;
    d.message = msg;
    diag_pub.publish(d);
  }
  quortest::Collector<quor::sensor_msgs::Joy> joy;
  quortest::Collector<quor::geometry_msgs::Twist> twist;
  quortest::Collector<quor::std_msgs::Bool> stair;
  Peripheral peripheral;
  quor::Publisher diag_pub, imu_pub, odom_pub;
};

// Identity data, runtime folder and the test's own node, once per program.
class World : public testing::Environment {
 public:
  void SetUp() override {
    if (!dorvex_test::skipReason().empty()) return;
    env = std::make_unique<dorvex_test::Env>();
    dorvex_test::writeFile(env->data + "/sn.yaml", std::string("sn: ") + kSn + "\n");
    ASSERT_TRUE(quor::init("signaling_test_peers", [] {}, 0, "127.0.0.1", true));
    peers = std::make_unique<Peers>();
  }
  void TearDown() override {
    peers.reset();
    if (env) quor::shutdown();
    env.reset();
  }
  std::unique_ptr<dorvex_test::Env> env;
  std::unique_ptr<Peers> peers;
};
inline World* g_world = static_cast<World*>(testing::AddGlobalTestEnvironment(new World));
inline Peers& peers() { return *g_world->peers; }

#define SIG_SKIP_UNLESS_ISOLATED()                                      \
  do {                                                                  \
    const std::string why = ::dorvex_test::skipReason();                \
    if (!why.empty() || !::sigtest::g_world->peers) GTEST_SKIP() << why; \
  } while (0)

using Vars = std::map<std::string, std::string>;

// The program under test.
class SigProc {
 public:
  explicit SigProc(const std::map<std::string, std::string>& extra = {}) {
    auto vars = g_world->env->vars;
    vars["QUOR_LOG_SCREEN"] = "1";
    vars["QUOR_LOG_LEVEL"] = "1";
    vars.erase("IS_SIM");
    ::unsetenv("IS_SIM");
    for (const auto& kv : extra) vars[kv.first] = kv.second;
    child_ = std::make_unique<launch_test::Child>(std::vector<std::string>{launch_test::binDir() + "/signaling"},
                                                  vars);
  }
  bool ready(double timeout_s = 10) { return dorvex_test::waitPort(5000, timeout_s); }
  pid_t pid() const { return child_->pid(); }
  std::string out() const { return child_->out() + child_->err(); }
  void signal(int sig) { child_->signal(sig); }
  int waitExit(double timeout_s) { return child_->waitExit(timeout_s); }
  bool waitOut(const std::string& text, double timeout_s) const {
    const long long end = dorvex_test::nowMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
    do {
      if (out().find(text) != std::string::npos) return true;
      usleep(20000);
    } while (dorvex_test::nowMs() < end);
    return false;
  }
  long threads() const { return statusField("Threads:"); }
  long rssKiB() const { return statusField("VmRSS:"); }
  long fds() const {
    std::string out;
    launch_test::runCommand("ls /proc/" + std::to_string(pid()) + "/fd | wc -l", &out, nullptr, 10);
    return std::atol(out.c_str());
  }

 private:
  long statusField(const char* key) const {
    const std::string s = dorvex_test::readFile("/proc/" + std::to_string(pid()) + "/status");
    const size_t p = s.find(key);
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + std::strlen(key));
  }
  std::unique_ptr<launch_test::Child> child_;
};

inline std::string str(const json::Object& o, const char* key) {
  if (!o.has(key) || !o[key].isString()) return std::string();
  return static_cast<const json::String&>(o[key]).Value();
}

// An SDK client speaking the envelope; frames kept until asked for.
class Sdk {
 public:
  bool connect(int rcvbuf = 0) { return ws_.connect(5000, "", "", rcvbuf); }

  std::string send(const std::string& title, const std::string& data = "{}", const std::string& accid = kSn) {
    const std::string guid = "g" + std::to_string(++n_);
    ws_.send("{\"accid\":\"" + accid + "\",\"title\":\"" + title + "\",\"guid\":\"" + guid +
             "\",\"timestamp\":1700000000000,\"data\":" + data + "}");
    return guid;
  }
  void sendRaw(const std::string& text) { ws_.send(text); }

  // The next frame whose title is `title` (other frames kept aside unless
  // they are robot information), or an empty object after `timeout_s`. Every
  // wait of the fixture is widened by the test factor.
  json::Object waitTitle(const std::string& title, double timeout_s, std::string* raw = nullptr) {
    return waitFor([&](const json::Object& o) { return str(o, "title") == title; }, timeout_s, raw);
  }
  json::Object waitGuid(const std::string& guid, double timeout_s = 5) {
    return waitFor([&](const json::Object& o) { return str(o, "guid") == guid; }, timeout_s);
  }
  // Reply result of a request (empty when no reply came). Motion requests
  // are paced as a well-behaved client does: the server takes at most 5 a
  // second from one connection.
  std::string call(const std::string& title, const std::string& data = "{}", const std::string& accid = kSn,
                   double timeout_s = 5) {
    if (title == "request_stand_mode" || title == "request_walk_mode" || title == "request_sitdown" ||
        title == "request_recover" || title == "request_base_height") {
      if (motion_.size() == 5) {
        std::this_thread::sleep_until(motion_.front() + std::chrono::milliseconds(1100));
        motion_.erase(motion_.begin());
      }
      motion_.push_back(std::chrono::steady_clock::now());
    }
    const json::Object r = waitGuid(send(title, data, accid), timeout_s);
    if (!r.has("data") || !r["data"].isObject()) return std::string();
    return str(static_cast<const json::Object&>(r["data"]), "result");
  }
  // Robot information whose data satisfies `pred`.
  json::Object waitInfo(const std::function<bool(const json::Object&)>& pred, double timeout_s) {
    return waitFor(
        [&](const json::Object& o) {
          return str(o, "title") == "notify_robot_info" && pred(static_cast<const json::Object&>(o["data"]));
        },
        timeout_s);
  }
  json::Object waitFor(const std::function<bool(const json::Object&)>& pred, double timeout_s,
                       std::string* raw = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s * timeScale());
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (pred(kept_[i].first)) {
        json::Object o = kept_[i].first;
        if (raw) *raw = kept_[i].second;
        kept_.erase(kept_.begin() + static_cast<long>(i));
        return o;
      }
    }
    std::string text;
    for (;;) {
      const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ws_.next(text, left)) return json::Object();
      json::Object o;
      try {
        json::Reader::Read(o, text);
      } catch (...) {
        continue;
      }
      if (pred(o)) {
        if (raw) *raw = text;
        return o;
      }
      if (str(o, "title") != "notify_robot_info") kept_.emplace_back(o, text);
    }
  }
  // Frames (not robot information) that arrive within `timeout_s`.
  std::vector<std::string> others(double timeout_s) {
    std::vector<std::string> out;
    for (auto& k : kept_) out.push_back(k.second);
    kept_.clear();
    waitFor(
        [&](const json::Object& o) {
          return false && o.empty();
        },
        timeout_s);
    for (auto& k : kept_) out.push_back(k.second);
    kept_.clear();
    return out;
  }
  bool next(std::string& text, double timeout_s) { return ws_.next(text, timeout_s); }
  bool peerClosed() const { return ws_.peerClosed(); }
  void close() { ws_.close(); }

 private:
  dorvex_test::WsClient ws_;
  std::vector<std::pair<json::Object, std::string>> kept_;
  std::vector<std::chrono::steady_clock::time_point> motion_;
  int n_ = 0;
};

inline std::vector<int> pressed(const quor::sensor_msgs::Joy& j) {
  std::vector<int> out;
  for (size_t i = 0; i < j.buttons.size(); ++i)
    if (j.buttons[i]) out.push_back(static_cast<int>(i));
  return out;
}

template <class F>
bool eventually(F f, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s * timeScale());
  do {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return f();
}

}  // namespace sigtest
