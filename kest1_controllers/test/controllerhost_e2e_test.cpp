// controllerhost with the kest1a plug-ins and generated policy folders, fed
// by this test as the joint-state and IMU publisher, switched prepare, stand,
// walk, sit and damping through the controller manager's switch service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <controller_manager_msgs/SwitchController.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>

#include "platform/quorlib/test/proc.h"
#include "quor/os/quor.h"

namespace {

namespace cm = quor::controller_manager_msgs;

struct Cmd {
  uint32_t na;
  float q0, kp0, kd0;
  std::chrono::steady_clock::time_point at;
};

struct Diag {
  std::string frame;
  int code, level;
  std::string message;
};

// The robot's side of the host: joint states at 500 Hz, IMU samples at
// 100 Hz, and listeners for the joint command and the diagnostics.
class Robot {
 public:
  Robot()
      : state_("RobotStatePointFoot", quor::controller_msgs::JointState()),
        imu_("/ImuData", quor::controller_msgs::IMUData()),
        cmd_("RobotCmdPointFoot",
             [this](const quor::controller_msgs::JointCmd& c) {
               std::lock_guard<std::mutex> lock(mutex_);
               cmds_.push_back({c.na, c.q.empty() ? 0.f : c.q[0], c.kp.empty() ? 0.f : c.kp[0],
                                c.kd.empty() ? 0.f : c.kd[0], std::chrono::steady_clock::now()});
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
  bool waitDiag(const std::string& frame, int code, const std::string& message, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
    js.na = 6;
    js.q = {0.0f, 0.1f, 0.8f, 0.0f, -0.1f, -0.8f};
    js.v.assign(6, 0.f);
    js.vd.assign(6, 0.f);
    js.tau.assign(6, 0.f);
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

  quor::Publisher state_, imu_;
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_;
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag_;
  std::mutex mutex_;
  std::vector<Cmd> cmds_;
  std::vector<Diag> diags_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool switchTo(const std::string& start, const std::vector<std::string>& stop) {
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

}  // namespace

TEST(ControllerHostE2E, Kest1aModesThroughTheSwitchService) {
  quortest::TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string run = dir.path() + "/run";
  std::filesystem::copy(std::getenv("KEST1_TEST_POLICIES"), root, std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(run);
  setenv("QUOR_ROOT", root.c_str(), 1);
  setenv("QUOR_RUNTIME_DIR", run.c_str(), 1);
  ASSERT_TRUE(quor::init("kest1_e2e_robot", [] {}, 0, "127.0.0.1", true));

  std::ofstream(root + "/etc/kest1a_pointfoot.yaml")
      << "update_rate: 500\nnamespace: kest1\ntopic_imu: /ImuData\n"
         "topic_jointstate: RobotStatePointFoot\ntopic_jointcmd: RobotCmdPointFoot\n"
         "quorcontrollers:\n"
         "  prepare:\n    type: kest1a::PointfootPrepare\n"
         "  stand:\n    type: kest1a::PointfootStand\n"
         "  walk:\n    type: kest1a::PointfootWalk\n"
         "  sit:\n    type: kest1a::PointfootSit\n"
         "  damping:\n    type: kest1a::PointfootDamping\n";
  {
    Robot robot;
    quortest::Proc host({quortest::buildBin("controllerhost")},
                        {"QUOR_ROOT=" + root, "QUOR_RUNTIME_DIR=" + run,
                         "QUOR_PLUGIN_PATH=" + std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib",
                         "QUOR_CONTROLLER_FILE=kest1a_pointfoot.yaml"});
    ASSERT_TRUE(robot.waitCommand([](const Cmd& c) { return c.na == 6; }, 15.0)) << host.text();

    // Commands at the host's rate.
    const size_t before = robot.commands().size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double hz = static_cast<double>(robot.commands().size() - before);
    EXPECT_GT(hz, 300.0);
    EXPECT_LT(hz, 600.0);

    ASSERT_TRUE(switchTo("prepare", {})) << host.text();
    EXPECT_TRUE(robot.waitDiag("prepare", 0, "prepare", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 140.0f; }, 3.0));
    EXPECT_TRUE(robot.waitDiag("prepare", 1, "prepare", 5.0)) << host.text();

    ASSERT_TRUE(switchTo("stand", {"prepare"}));
    EXPECT_TRUE(robot.waitDiag("stand", 0, "stand", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 45.0f; }, 3.0));
    EXPECT_TRUE(robot.waitDiag("stand", 1, "stand", 4.0)) << host.text();

    ASSERT_TRUE(switchTo("walk", {"stand"}));
    EXPECT_TRUE(robot.waitDiag("walk", 0, "walk", 3.0));
    EXPECT_TRUE(robot.waitDiag("walk", 1, "walk", 3.0));
    EXPECT_TRUE(robot.waitDiag("contact", 0, "walk", 3.0));

    ASSERT_TRUE(switchTo("sit", {"walk"}));
    EXPECT_TRUE(robot.waitDiag("sit", 0, "sit", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 190.0f; }, 8.0));
    EXPECT_TRUE(robot.waitDiag("sit", 1, "sit", 10.0)) << host.text();
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 0.0f && c.kd0 == 6.0f; }, 3.0));

    ASSERT_TRUE(switchTo("damping", {"sit"}));
    EXPECT_TRUE(robot.waitDiag("damping", 0, "damping", 3.0));
    EXPECT_TRUE(robot.waitDiag("damping", 1, "damping", 3.0));

    host.kill(SIGTERM);
    host.wait();
  }
  quor::shutdown();
}
