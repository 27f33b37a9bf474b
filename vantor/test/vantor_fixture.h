#pragma once
// vantor as a process, with the test program as all of its peers: the
// gamepad on "/joystick", SDK velocity, device status and diagnostics, a
// controller manager serving list/switch under "/kest1", the peripheral
// service for the lights, and listeners on "/cmd_vel" and "/imu_offset".
// Included by one test program each (it registers the peers' environment).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/SwitchController.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <geometry_msgs/Twist.h>
#include <peripheral/PeripheralSrv.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Float64Array.h>
#include <std_msgs/UInt16Array.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"

namespace vantortest {

namespace cm = quor::controller_manager_msgs;
using quortest::Proc;
using namespace std::chrono_literals;

// Button indices of the gamepad layout.
enum { A = 0, B = 1, X = 2, Y = 3, L1 = 4, R2 = 5, L2 = 6, R1 = 7, SELECT = 8, U = 12, D = 13, L = 14, R = 15 };

class PeerEnv : public testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<quortest::TempDir>();
    run = dir_->path() + "/run";
    std::filesystem::create_directories(run);
    setenv("QUOR_ROOT", (dir_->path() + "/peers").c_str(), 1);
    setenv("QUOR_RUNTIME_DIR", run.c_str(), 1);
    ASSERT_TRUE(quor::init("vantor_test_peers", [] {}, 0, "127.0.0.1", true));
  }
  void TearDown() override {
    quor::shutdown();
    dir_.reset();
  }
  std::string run;

 private:
  std::unique_ptr<quortest::TempDir> dir_;
};
inline PeerEnv* g_env = static_cast<PeerEnv*>(testing::AddGlobalTestEnvironment(new PeerEnv));

struct SwitchCall {
  std::vector<std::string> start, stop;
  int strictness;
  bool start_asap;
  double timeout;
};

// Everything vantor talks to, for the whole test program.
class Peers {
 public:
  Peers()
      : light_("/srv/peripheral",
               [this](const quor::peripheral::PeripheralSrv::Request& req, quor::peripheral::PeripheralSrv::Response&) {
                 std::lock_guard<std::mutex> lock(mutex_);
                 std::vector<int> l = {req.dev_type, req.dev_cmd};
                 for (auto v : req.data) l.push_back(v);
                 lights_.push_back(l);
               }),
        joy_("/joystick", quor::sensor_msgs::Joy()),
        diag_("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue()),
        sdk_("/sdk_cmd_vel", quor::geometry_msgs::Twist()),
        status_("/device_status", quor::std_msgs::UInt16Array()),
        cmd_vel_("/cmd_vel",
                 [this](const quor::geometry_msgs::Twist& t) {
                   std::lock_guard<std::mutex> lock(mutex_);
                   cmd_vels_.push_back(t);
                 }),
        imu_offset_("/imu_offset", [this](const quor::std_msgs::Float64Array& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          imu_offsets_.push_back(m.data);
        }) {
    makeManager();
    quor::nh()->advertiseService(light_);
    quor::nh()->advertise(joy_, false, 50);
    quor::nh()->advertise(diag_, false, 50);
    quor::nh()->advertise(sdk_, false, 50);
    quor::nh()->advertise(status_, false, 50);
    quor::nh()->subscribe(cmd_vel_, false, true, 1000);
    quor::nh()->subscribe(imu_offset_, false, true, 1000);
  }

  // The fake controller manager; dropped while a real controller host serves.
  void makeManager() {
    list_ = std::make_unique<quor::ServiceServer<cm::ListControllers>>(
        "/kest1/controller_manager/list_controllers",
        [this](const cm::ListControllers::Request&, cm::ListControllers::Response& resp) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& c : controllers_) {
            cm::ControllerState s;
            s.name = c.first;
            s.state = c.second;
            resp.controller.push_back(s);
          }
        });
    switch_ = std::make_unique<quor::ServiceServer<cm::SwitchController>>(
        "/kest1/controller_manager/switch_controller",
        [this](const cm::SwitchController::Request& req, cm::SwitchController::Response& resp) {
          std::unique_lock<std::mutex> lock(mutex_);
          switches_.push_back({req.start_controllers, req.stop_controllers, req.strictness, req.start_asap,
                               req.timeout});
          if (switch_hang_) {
            // Answers only after the caller's 3 s have passed, and does nothing.
            lock.unlock();
            std::this_thread::sleep_for(3500ms);
            resp.ok = false;
            return;
          }
          resp.ok = switch_ok_;
          if (!switch_ok_) return;
          for (auto& c : controllers_) {
            for (const auto& s : req.stop_controllers)
              if (c.first == s) c.second = "stopped";
            for (const auto& s : req.start_controllers)
              if (c.first == s) c.second = "running";
          }
          if (report_on_switch_) {
            // As a controller that reaches its goal at once (damping on its
            // second cycle): the result is out before the switch answers.
            lock.unlock();
            for (const auto& s : req.start_controllers) {
              diag("controller", s, 0, 0, s);
              diag("controller", s, 0, 1, s);
            }
            std::this_thread::sleep_for(200ms);
          }
        });
    quor::nh()->advertiseService(*list_);
    quor::nh()->advertiseService(*switch_);
  }
  void dropManager() {
    list_.reset();
    switch_.reset();
  }

  void reset(std::vector<std::pair<std::string, std::string>> controllers) {
    if (!list_) makeManager();
    std::lock_guard<std::mutex> lock(mutex_);
    controllers_ = std::move(controllers);
    switches_.clear();
    lights_.clear();
    cmd_vels_.clear();
    imu_offsets_.clear();
    switch_ok_ = true;
    switch_hang_ = false;
    report_on_switch_ = false;
  }
  void setSwitchOk(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch_ok_ = ok;
  }
  void setReportOnSwitch(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_on_switch_ = on;
  }
  void setSwitchHang(bool hang) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch_hang_ = hang;
  }
  void setState(const std::string& name, const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : controllers_)
      if (c.first == name) c.second = state;
  }
  std::vector<SwitchCall> switches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
  }
  std::vector<std::vector<int>> lights() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lights_;
  }
  std::vector<quor::geometry_msgs::Twist> cmdVels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cmd_vels_;
  }
  std::vector<std::vector<double>> imuOffsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return imu_offsets_;
  }
  std::string stateOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : controllers_)
      if (c.first == name) return c.second;
    return "";
  }

  // A gamepad message with these buttons pressed.
  void joy(std::set<int> buttons, std::vector<float> axes = {0, 0, 0, 0}, size_t count = 18) {
    quor::sensor_msgs::Joy j;
    j.buttons.assign(count, 0);
    for (int b : buttons)
      if (static_cast<size_t>(b) < count) j.buttons[b] = 1;
    j.axes = axes;
    joy_.publish(j);
    std::this_thread::sleep_for(30ms);
  }
  // Press and release.
  void tap(std::set<int> buttons) {
    joy(buttons);
    joy({});
  }
  void diag(const std::string& name, const std::string& frame, int level, int code, const std::string& message = "") {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.name = name;
    d.header.frame_id = frame;
    d.level = level;
    d.code = code;
    d.message = message;
    diag_.publish(d);
  }
  void sdk(double x, double y, double z, double yaw) {
    quor::geometry_msgs::Twist t;
    t.linear.x = x;
    t.linear.y = y;
    t.linear.z = z;
    t.angular.z = yaw;
    sdk_.publish(t);
  }
  void deviceStatus(std::vector<uint16_t> data) {
    quor::std_msgs::UInt16Array m;
    m.data = std::move(data);
    status_.publish(m);
  }
  bool vantorListening(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
    while (joy_.getNumSubscribers() < 1 || diag_.getNumSubscribers() < 1 || sdk_.getNumSubscribers() < 1 ||
           status_.getNumSubscribers() < 1) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> controllers_;
  std::vector<SwitchCall> switches_;
  std::vector<std::vector<int>> lights_;
  std::vector<quor::geometry_msgs::Twist> cmd_vels_;
  std::vector<std::vector<double>> imu_offsets_;
  bool switch_ok_ = true;
  bool switch_hang_ = false;
  bool report_on_switch_ = false;
  std::unique_ptr<quor::ServiceServer<cm::ListControllers>> list_;
  std::unique_ptr<quor::ServiceServer<cm::SwitchController>> switch_;
  quor::ServiceServer<quor::peripheral::PeripheralSrv> light_;
  quor::Publisher joy_, diag_, sdk_, status_;
  quor::Subscriber<quor::geometry_msgs::Twist> cmd_vel_;
  quor::Subscriber<quor::std_msgs::Float64Array> imu_offset_;
};

inline Peers& peers() {
  static Peers* p = new Peers();
  return *p;
}

inline const std::vector<std::pair<std::string, std::string>> kControllers = {
    {"damping", "running"}, {"prepare", "stopped"}, {"stand", "stopped"},   {"walk", "stopped"},
    {"stair", "stopped"},   {"sit", "stopped"},     {"recover", "stopped"}, {"marktime", "stopped"}};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `pred` holds: what vantor publishes or writes follows an input
// on its own threads, so a check waits for it rather than for a time. False
// after `seconds` (times the machine's factor).
inline bool eventually(const std::function<bool()>& pred, double seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool near(double a, double b, double tol = 1e-9) { return std::fabs(a - b) <= tol; }

// The newest velocity command satisfies `pred`.
inline bool lastCmdVel(const std::function<bool(const quor::geometry_msgs::Twist&)>& pred) {
  const auto cv = peers().cmdVels();
  return !cv.empty() && pred(cv.back());
}

// The number of velocity commands once none came for 300 ms: everything an
// input set off has arrived.
inline size_t settledCmdVelCount() {
  size_t n = peers().cmdVels().size();
  auto last = std::chrono::steady_clock::now();
  const auto end = last + std::chrono::duration<double>(5 * quortest::timeScale());
  while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(300) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t m = peers().cmdVels().size();
    if (m != n) {
      n = m;
      last = std::chrono::steady_clock::now();
    }
  }
  return n;
}

struct Options {
  std::string sn = "WF_KEST1A_0042";
  std::string is_sim = "1";
  std::string tree;    // replaces the installed tree file when set
  std::string config;  // replaces config.yaml when set
  std::string store;   // ctrl_KEST1.yaml of the robot data folder when set
};

// One vantor with its own install and robot data folders.
class Vantor {
 public:
  explicit Vantor(const Options& o = Options()) {
    root_ = dir_.path() + "/root";
    imptdata_ = dir_.path() + "/imptdata";
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(imptdata_);
    std::filesystem::copy(std::string(std::getenv("QUOR_SOURCE_DIR")) + "/config/etc/kest", root_ + "/etc/kest",
                          std::filesystem::copy_options::recursive);
    if (!o.tree.empty()) std::ofstream(root_ + "/etc/kest/kest_bt.xml") << o.tree;
    if (!o.config.empty()) std::ofstream(root_ + "/etc/kest/config.yaml") << o.config;
    if (!o.sn.empty()) std::ofstream(imptdata_ + "/sn.yaml") << "sn: " << o.sn << "\n";
    if (!o.store.empty()) std::ofstream(storePath()) << o.store;
    proc_ = std::make_unique<Proc>(std::vector<std::string>{quortest::buildBin("vantor")},
                                   std::vector<std::string>{"QUOR_ROOT=" + root_, "QUOR_IMPTDATA=" + imptdata_,
                                                            "QUOR_RUNTIME_DIR=" + g_env->run, "QUOR_LOG_SCREEN=1",
                                                            "QUOR_LOG_LEVEL=1", "IS_SIM=" + o.is_sim});
  }
  ~Vantor() {
    proc_->kill(SIGTERM);
    int status;
    if (!endsWithin(3.0, &status)) proc_->kill(SIGKILL);
    // In a sanitizer build vantor itself is instrumented: its reports fail the test.
    EXPECT_EQ(count("Sanitizer"), 0u) << text();
  }

  // Loop running, inputs connected and the diagnostics hold-back (3 s
  // after subscribing) over, so that every later input acts at once.
  bool ready() {
    if (!log("kest bt starting....", 10)) return false;
    // The input stage is built (its diagnostics window opened) once this is logged.
    if (!log("get height_offset:", 10)) return false;
    const auto built = std::chrono::steady_clock::now();
    if (!peers().vantorListening(10)) return false;
    std::this_thread::sleep_until(built + 3300ms);
    return true;
  }

  // Waits for a log line holding `text` (at or after line `from`).
  bool log(const std::string& text, double seconds = 5, size_t from = 0) {
    return proc_->waitLine([&](const std::string& l) { return l.find(text) != std::string::npos; },
                           seconds * quortest::timeScale(), from);
  }
  size_t mark() { return proc_->lineCount(); }
  std::vector<std::string> lines() { return proc_->lines(); }
  bool waitCount(const std::string& text, size_t n, double seconds, size_t from) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
    while (count(text, from) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  size_t count(const std::string& text, size_t from = 0) {
    auto lines = proc_->lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) ++n;
    return n;
  }
  // Event texts posted since `from`, in order.
  std::vector<std::string> posted(size_t from) {
    std::vector<std::string> out;
    const std::string key = ">>>post event:";
    auto lines = proc_->lines();
    for (size_t i = from; i < lines.size(); ++i) {
      auto p = lines[i].find(key);
      if (p == std::string::npos) continue;
      std::string ev = lines[i].substr(p + key.size());
      ev = ev.substr(0, ev.find('\x1b'));
      out.push_back(ev);
    }
    return out;
  }
  bool endsWithin(double seconds, int* status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
    while (std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      if (waitid(P_PID, proc_->pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == proc_->pid()) {
        *status = proc_->wait();
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  YAML::Node store() { return YAML::LoadFile(storePath()); }
  // The store once `pred` holds for it (vantor replaces the file whole, after
  // logging the update); the last one read when it never does.
  YAML::Node storeWhen(const std::function<bool(const YAML::Node&)>& pred, double seconds = 5) {
    YAML::Node last;
    eventually(
        [&] {
          try {
            last = store();
            return pred(last);
          } catch (const YAML::Exception&) {
            return false;
          }
        },
        seconds);
    return last;
  }
  std::string storePath() const { return imptdata_ + "/ctrl_KEST1.yaml"; }
  std::string text() { return proc_->text(); }

 private:
  quortest::TempDir dir_;
  std::string root_, imptdata_;
  std::unique_ptr<Proc> proc_;
};

inline std::string after(const std::string& event, const std::string& from, const std::string& to) {
  return ">>>>>]after handle event:" + event + " state:" + from + "=>" + to;
}

class VantorTest : public ::testing::Test {
 protected:
  void SetUp() override { peers().reset(kControllers); }

  // IDLE -> PREPARING -> PREPARED -> STANDING -> WALKING with the
  // controllers' reports given by the test.
  void driveToWalking(Vantor& v) {
    peers().tap({L1, B});
    ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_PREPARING")));
    peers().diag("controller", "prepare", 0, 1, "prepare");
    ASSERT_TRUE(v.log(after("EV_ACTION_SUCCESS", "ST_PREPARING", "ST_PREPARED")));
    peers().tap({L1, Y});
    ASSERT_TRUE(v.log(after("EV_STAND", "ST_PREPARED", "ST_STANDING")));
    peers().diag("controller", "stand", 0, 1, "stand");
    ASSERT_TRUE(v.log(after("EV_STAND_SUCCESS", "ST_STANDING", "ST_WALKING")));
  }
};

}  // namespace vantortest
