#pragma once
// The robot's side of a controllerhost under test: joint states at 500 Hz
// and IMU samples at 100 Hz on the point-foot topics, listeners for the joint
// command and the "controller" diagnostics, and the switch service call.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <controller_manager_msgs/SwitchController.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"

namespace kest1_e2e {

namespace cm = quor::controller_manager_msgs;

struct Cmd {
  uint32_t na;
  float q0, kp0, kd0;
  std::chrono::steady_clock::time_point at;
  bool damping;  // every joint: zero targets and stiffness, damping gain 6, mode 0
};

// The damping command on every one of the command's joints.
inline bool isDamping(const quor::controller_msgs::JointCmd& c) {
  const size_t n = c.na;
  if (n == 0 || c.q.size() != n || c.v.size() != n || c.tau.size() != n || c.kp.size() != n ||
      c.kd.size() != n || c.mode.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    if (c.q[i] != 0.f || c.v[i] != 0.f || c.tau[i] != 0.f || c.kp[i] != 0.f || c.kd[i] != 6.0f || c.mode[i] != 0)
      return false;
  }
  return true;
}

struct Diag {
  std::string frame;
  int code, level;
  std::string message;
};

// The robot's side of the host: joint states at 500 Hz, IMU samples at
// 100 Hz, and listeners for the joint command and the diagnostics.
class Robot {
 public:
  // Publishes joint states of the joint positions q (zero velocity and
  // torque) and a level IMU.
  explicit Robot(std::vector<float> q)
      : q_(std::move(q)),
        state_("RobotStatePointFoot", quor::controller_msgs::JointState()),
        imu_("/ImuData", quor::controller_msgs::IMUData()),
        cmd_("RobotCmdPointFoot",
             [this](const quor::controller_msgs::JointCmd& c) {
               std::lock_guard<std::mutex> lock(mutex_);
               cmds_.push_back({c.na, c.q.empty() ? 0.f : c.q[0], c.kp.empty() ? 0.f : c.kp[0],
                                c.kd.empty() ? 0.f : c.kd[0], std::chrono::steady_clock::now(), isDamping(c)});
             }),
        diag_("/diagnostics_value", [this](const quor::diagnostic_msgs::DiagnosticValue& d) {
          if (d.name != "controller") return;
          std::lock_guard<std::mutex> lock(mutex_);
          diags_.push_back({d.header.frame_id, d.code, d.level, d.message});
        }) {
    quor::nh()->advertise(state_, false, 50);
    quor::nh()->advertise(imu_, false, 50);
    quor::nh()->subscribe(cmd_, false, false, -1);
    quor::nh()->subscribe(diag_, false, true, -1);
    thread_ = std::thread([this] { loop(); });
  }
  ~Robot() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Cmd> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cmds_;
  }
  size_t commandCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cmds_.size();
  }
  bool waitDiag(const std::string& frame, int code, const std::string& message, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& d : diags_)
          if (d.frame == frame && d.code == code && d.message == message && d.level == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool waitCommand(const std::function<bool(const Cmd&)>& pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& c : commands())
        if (pred(c)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void loop() {
    quor::controller_msgs::JointState js;
    js.na = static_cast<uint32_t>(q_.size());
    js.q = q_;
    js.v.assign(q_.size(), 0.f);
    js.vd.assign(q_.size(), 0.f);
    js.tau.assign(q_.size(), 0.f);
    quor::controller_msgs::IMUData imu;
    imu.quat = {1.0, 0.0, 0.0, 0.0};
    imu.acc = {0.0, 0.0, 9.81};
    quor::Rate rate(500);
    for (int i = 0; !stop_; ++i) {
      js.header.seq = i;
      state_.publish(js);
      if (i % 5 == 0) imu_.publish(imu);
      rate.sleep();
    }
  }

  std::vector<float> q_;
  quor::Publisher state_, imu_;
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_;
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag_;
  std::mutex mutex_;
  std::vector<Cmd> cmds_;
  std::vector<Diag> diags_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline bool switchTo(const std::string& start, const std::vector<std::string>& stop) {
  quor::ServiceClient<cm::SwitchController> client("/kest1/controller_manager/switch_controller");
  quor::nh()->serviceClient(client);
  cm::SwitchControllerRequest req;
  cm::SwitchControllerResponse resp;
  req.start_controllers = {start};
  req.stop_controllers = stop;
  req.strictness = cm::SwitchControllerRequest::BEST_EFFORT;
  req.timeout = 3.0;
  return client.call(req, resp, 3.0) && resp.ok;
}

// A private install root and runtime directory for the host and this test's
// node; the test process joins the graph as `node`.
struct HostRoot {
  explicit HostRoot(const char* node) {
    std::filesystem::copy(std::getenv("KEST1_TEST_POLICIES"), root, std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(run);
    setenv("QUOR_ROOT", root.c_str(), 1);
    setenv("QUOR_RUNTIME_DIR", run.c_str(), 1);
    ok = quor::init(node, [] {}, 0, "127.0.0.1", true);
  }
  // The controllerhost with the controller file etc/<file>.
  std::unique_ptr<quortest::Proc> startHost(const std::string& file) const {
    return std::make_unique<quortest::Proc>(
        std::vector<std::string>{quortest::buildBin("controllerhost")},
        std::vector<std::string>{"QUOR_ROOT=" + root, "QUOR_RUNTIME_DIR=" + run,
                                 "QUOR_PLUGIN_PATH=" + std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib",
                                 "QUOR_CONTROLLER_FILE=" + file});
  }

  quortest::TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string run = dir.path() + "/run";
  bool ok = false;
};

}  // namespace kest1_e2e
