// mpc_controller as a process with this test as the robot: joint states and
// IMU at 1 kHz, odometry, joystick, high-level commands and diagnostics;
// it records the command, the estimate and the state markers.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <controller_msgs/EstimatedDataPointFoot.h>
#include <controller_msgs/JointCmd.h>
#include <visualization_msgs/MarkerArray.h>

#include "harness.h"
#include "peers.h"
#include "quor/testing/collector.h"

namespace {

using mpctest::eventually;
using mpctest::RobotRoot;
using quortest::Collector;
using quortest::timeScale;
using Cmd = quor::controller_msgs::JointCmd;
using Est = quor::controller_msgs::EstimatedDataPointFoot;
using Markers = quor::visualization_msgs::MarkerArray;

mpctest::PeerEnv* g_env =
    static_cast<mpctest::PeerEnv*>(testing::AddGlobalTestEnvironment(new mpctest::PeerEnv("mpc_node_test_peers")));

// A posture of both legs well inside the joint limits.
const std::vector<float> kPosture = {0.08f, 0.45f, 0.9f, -0.05f, 0.5f, 1.0f};

class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = std::make_unique<RobotRoot>();
    r_->setParam("Kp_stance", "[30.0, 40.0, 50.0]");
    r_->setParam("Kd_stance", "[1.0, 1.5, 2.0]");
  }
  void start() {
    p_ = mpctest::startController(*r_, g_env->runtime);
    ASSERT_TRUE(p_->waitFor("SRGB_MPC_IMPL::start()", 10)) << p_->text();
  }
  void TearDown() override {
    if (p_) {
      p_->kill(SIGTERM);
      p_->waitExit(5);
    }
  }
  std::unique_ptr<RobotRoot> r_;
  std::unique_ptr<quortest::Proc> p_;
};

// The calibration gate with ctrl_mode 1, and what the commands carry.
TEST_F(Node, GateAndCommand) {
  r_->setParam("ctrl_mode", "1");
  mpctest::Peers peers;
  peers.setJoints(kPosture);
  Collector<Cmd> cmds("RobotCmdPointFoot");
  Collector<Est> est("EstimatedDataPointFoot");
  start();
  ASSERT_TRUE(peers.diagnosticsWatched(5 * timeScale()));
  ASSERT_TRUE(eventually([&] { return est.size() > 100; }, 5 * timeScale()));
  // Closed: two seconds without a command while the estimate flows.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(cmds.size(), 0u);
  EXPECT_TRUE(eventually([&] { return est.size() > 1500; }, 5 * timeScale()));

  // "imu" code 0 opens nothing; "calibration" code 0 does (after the
  // diagnostics start-up window, which holds the first values for 3 s).
  peers.diag("imu", 0, 0);
  peers.diag("calibration", 0, 0);
  ASSERT_TRUE(eventually([&] { return cmds.size() > 0; }, 6 * timeScale()));
  // 1 kHz; a starved loop drops cycles (bench_mpc_controller measures the loop).
  const double rate = quortest::tickRate([&] { return cmds.size(); }, 1000, "mpc_controller command rate", 1100.0);
  EXPECT_GT(rate, quortest::rateFloor(1000));
  EXPECT_LT(rate, 1100.0);

  // The command: six joints, the stand posture, the stance gains, mode 1.
  const Cmd c = cmds.take().back();
  EXPECT_EQ(c.na, 6u);
  ASSERT_EQ(c.q.size(), 6u);
  ASSERT_EQ(c.tau.size(), 6u);
  ASSERT_EQ(c.mode.size(), 6u);
  const float kp[6] = {30, 40, 50, 30, 40, 50}, kd[6] = {1.0f, 1.5f, 2.0f, 1.0f, 1.5f, 2.0f};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(c.kp[j], kp[j]) << j;
    EXPECT_EQ(c.kd[j], kd[j]) << j;
    EXPECT_EQ(c.v[j], 0.f) << j;
    EXPECT_EQ(c.mode[j], 1) << j;
    EXPECT_TRUE(std::isfinite(c.tau[j])) << j;
  }
  // Stand posture: each foot body_height (0.52) below the base, straight
  // under where it hangs at the zero posture.
  std::vector<double> q(c.q.begin(), c.q.end());
  const auto ref = mpctest::reference({q, {0, 0, 0, 0, 0, 0}});
  for (int leg = 0; leg < 2; ++leg) {
    EXPECT_NEAR(ref[0].feet[3 * leg + 0], 0.0, 1e-4) << leg;  // under the base origin
    EXPECT_NEAR(ref[0].feet[3 * leg + 1], ref[1].feet[3 * leg + 1], 1e-4) << leg;
    EXPECT_NEAR(ref[0].feet[3 * leg + 2], -0.52, 1e-4) << leg;
  }

  // "calibration" code 1 closes the gate; "imu" code 0 does not reopen it.
  // The node says nothing when the gate closes, so closed is a second
  // without a command (times the factor: a starved loop, which may run at a
  // fifth of its rate, pauses for a moment but not for that long).
  peers.diag("calibration", 1, 1);
  const auto quiet = std::chrono::milliseconds(static_cast<int>(1000 * timeScale()));
  ASSERT_TRUE(eventually(
      [&] {
        const size_t a = cmds.size();
        std::this_thread::sleep_for(quiet);
        return cmds.size() == a;
      },
      10 * timeScale()));
  cmds.clear();
  peers.diag("imu", 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cmds.size(), 0u);
}

// The estimate: x and y from "/Odometry", height and feet by forward
// kinematics of the joint state; a short joint state keeps the last one.
TEST_F(Node, EstimateAndShortJointState) {
  mpctest::Peers peers;
  peers.setJoints(kPosture);
  peers.setOdometry(1.5, -0.7);
  Collector<Est> est("EstimatedDataPointFoot");
  start();
  auto latest = [&] { return est.take().back(); };
  ASSERT_TRUE(eventually(
      [&] { return est.size() > 0 && std::abs(latest().posBase[0] - 1.5f) < 1e-6; }, 5 * timeScale()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Est e = latest();
  std::vector<double> q(kPosture.begin(), kPosture.end());
  const auto ref = mpctest::reference({q});
  const double base[3] = {1.5, -0.7, ref[0].height};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(e.posBase[i], base[i], 1e-5) << i;
    EXPECT_NEAR(e.rpyBase[i], 0.0, 1e-6) << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(e.posFoot[i], base[i % 3] + ref[0].feet[i], 1e-5) << i;
  EXPECT_EQ(e.contactState[0], 1);
  EXPECT_EQ(e.contactState[1], 1);

  // Attitude from the IMU quaternion: rolled by 0.1 rad, the feet turn with
  // the base and the height is measured along the world vertical.
  const double roll = 0.1;
  peers.setImuQuat(std::cos(roll / 2), std::sin(roll / 2), 0, 0);
  ASSERT_TRUE(eventually([&] { return std::abs(latest().rpyBase[0] - roll) < 1e-5; }, 3 * timeScale()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Est er = latest();
  double world[6];
  for (int leg = 0; leg < 2; ++leg) {
    const double* f = &ref[0].feet[3 * leg];
    world[3 * leg + 0] = f[0];
    world[3 * leg + 1] = std::cos(roll) * f[1] - std::sin(roll) * f[2];
    world[3 * leg + 2] = std::sin(roll) * f[1] + std::cos(roll) * f[2];
  }
  const double h = -(world[2] + world[5]) / 2;
  EXPECT_NEAR(er.posBase[2], h, 1e-5);
  EXPECT_NEAR(er.rpyBase[1], 0.0, 1e-6);
  EXPECT_NEAR(er.rpyBase[2], 0.0, 1e-6);
  const double rbase[3] = {1.5, -0.7, h};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(er.posFoot[i], rbase[i % 3] + world[i], 1e-5) << i;
  peers.setImuQuat(1, 0, 0, 0);
  ASSERT_TRUE(eventually([&] { return std::abs(latest().rpyBase[0]) < 1e-6; }, 3 * timeScale()));

  // Three entries: kept out, the program runs on with the last state.
  peers.setJoints({0.3f, 0.3f, 0.3f});
  ASSERT_TRUE(p_->waitLine(
      [](const std::string& l) { return l.find("keeping the last joint state") != std::string::npos; },
      3 * timeScale()))
      << p_->text();
  est.clear();
  ASSERT_TRUE(eventually([&] { return est.size() > 200; }, 3 * timeScale()));
  const Est e2 = latest();
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(e2.posFoot[i], e.posFoot[i]) << i;
  EXPECT_FALSE(p_->waitExit(0.01));
}

// Markers: nine per array in table order, one stamp, frame "odom", traces of
// at most 31 and 21 points, 25 Hz; the command arrow follows the smoothed
// joystick (length 3 (1 - 0.99^n) after n cycles of axis 1 at 1.0) and
// has no vertical part even with a yaw command.
TEST_F(Node, MarkersAndSmoothing) {
  mpctest::Peers peers;
  peers.setJoints(kPosture);
  Collector<Markers> markers("VisualizeStatePointFoot");
  start();
  ASSERT_TRUE(eventually([&] { return markers.size() > 5; }, 5 * timeScale()));
  peers.setJoy({0.f, 1.f, 1.f, 0.f});
  peers.setHighLevel(0.5f, 0.5f, 0.f);  // not subscribed outside ctrl_mode 2: no effect
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  markers.clear();
  // 25 Hz of the loop's ticks.
  const double rate = quortest::tickRate([&] { return markers.size(); }, 25, "mpc_controller marker rate", 27.5);
  EXPECT_GT(rate, quortest::rateFloor(25));
  EXPECT_LT(rate, 27.5);
  auto arrays = markers.take();
  // The traces fill up after 31 arrays; a starved loop has published fewer
  // by the end of the window, so the arrays that follow are taken as well
  // (take() gives every array since clear()).
  const size_t maxPts[3] = {31, 21, 21};
  const int traceIdx[3] = {0, 2, 3};
  auto traces_full = [&] {
    if (arrays.empty() || arrays.back().markers.size() != 9) return false;
    for (int t = 0; t < 3; ++t)
      if (arrays.back().markers[traceIdx[t]].points.size() < maxPts[t]) return false;
    return true;
  };
  eventually(
      [&] {
        if (traces_full()) return true;
        arrays = markers.take();
        return traces_full();
      },
      10 * timeScale());

  const char* ns[9] = {"base_Pos",        "base_Vel",         "left_foot_traj", "right_foot_traj", "user_cmd",
                       "leftFootContact", "rightFootContact", "leftFootForce",  "rightFootForce"};
  std::vector<double> lengths;
  for (const auto& a : arrays) {
    ASSERT_EQ(a.markers.size(), 9u);
    for (int i = 0; i < 9; ++i) {
      const auto& m = a.markers[i];
      EXPECT_EQ(m.id, i);
      EXPECT_EQ(m.ns, ns[i]);
      EXPECT_EQ(m.header.frame_id, "odom");
      EXPECT_EQ(m.header.stamp, a.markers[0].header.stamp);
    }
    const auto& u = a.markers[4];
    ASSERT_EQ(u.points.size(), 2u);
    EXPECT_EQ(u.points[1].z, u.points[0].z);
    EXPECT_NEAR(u.points[1].y - u.points[0].y, 0.0, 1e-12);  // axis 0 is 0
    lengths.push_back(u.points[1].x - u.points[0].x);
  }
  // Traces grow by one point per array up to 31 (base) and 21 (feet), then
  // drop their oldest point.
  for (size_t i = 1; i < arrays.size(); ++i)
    for (int t = 0; t < 3; ++t) {
      const auto& prev = arrays[i - 1].markers[traceIdx[t]].points;
      const auto& cur = arrays[i].markers[traceIdx[t]].points;
      EXPECT_EQ(cur.size(), std::min(prev.size() + 1, maxPts[t])) << i << " " << t;
      const size_t drop = prev.size() + 1 > maxPts[t] ? 1 : 0;
      for (size_t k = 0; k + drop < prev.size() && k < cur.size(); ++k)
        EXPECT_EQ(cur[k].z, prev[k + drop].z) << i << " " << t << " " << k;
    }
  for (int t = 0; t < 3; ++t) EXPECT_EQ(arrays.back().markers[traceIdx[t]].points.size(), maxPts[t]);
  // Consecutive arrays are 40 cycles apart: 3 - L shrinks by 0.99^40 each.
  const double step = std::pow(0.99, 40);
  int matched = 0, pairs = 0;
  for (size_t i = 1; i < lengths.size(); ++i) {
    ASSERT_GT(lengths[i], 0.0);
    ASSERT_LE(lengths[i], 3.0);
    if (3 - lengths[i] < 1e-3) break;  // converged: the ratio carries no digits any more
    ++pairs;
    const double k = std::log((3 - lengths[i]) / (3 - lengths[i - 1])) / std::log(step);
    EXPECT_NEAR(k, std::round(k), 1e-4) << i;  // a whole number of 40-cycle steps
    matched += std::abs(k - 1) < 1e-4;
  }
  EXPECT_GT(pairs, 5);
  EXPECT_GT(matched, pairs - 3);
  // Converged (a starved loop runs fewer cycles in the window: wait for them).
  double last = lengths.back();
  eventually(
      [&] {
        for (const auto& a : markers.take())
          if (a.markers.size() == 9 && a.markers[4].points.size() == 2)
            last = a.markers[4].points[1].x - a.markers[4].points[0].x;
        return std::abs(last - 3.0) < 1e-6;
      },
      5 * timeScale());
  EXPECT_NEAR(last, 3.0, 1e-6);
  // And from the first arrays after the joystick: n = log(1 - L/3) / log(0.99) is a whole number.
  const double n = std::log(1 - lengths[0] / 3) / std::log(0.99);
  EXPECT_NEAR(n, std::round(n), 1e-4);
}

// ctrl_mode 2: the high-level command sets the velocity whatever the joystick.
TEST_F(Node, HighLevelCommandWins) {
  r_->setParam("ctrl_mode", "2");
  mpctest::Peers peers;
  peers.setJoints(kPosture);
  peers.setJoy({1.f, 1.f, 0.5f, 0.f});
  peers.setHighLevel(0.5f, -0.2f, 0.3f);
  Collector<Markers> markers("VisualizeStatePointFoot");
  start();
  ASSERT_TRUE(eventually([&] { return markers.size() > 10; }, 5 * timeScale()));
  markers.clear();
  ASSERT_TRUE(eventually([&] { return markers.size() > 10; }, 5 * timeScale()));
  for (const auto& a : markers.take()) {
    const auto& u = a.markers[4];
    ASSERT_EQ(u.points.size(), 2u);
    EXPECT_NEAR(u.points[1].x - u.points[0].x, 1.5, 1e-6);
    EXPECT_NEAR(u.points[1].y - u.points[0].y, 3 * -0.2f, 1e-6);
    EXPECT_EQ(u.points[1].z, u.points[0].z);
  }
}

TEST_F(Node, UnsupportedModeEndsAfterOneCycle) {
  r_->setParam("ctrl_mode", "7");
  p_ = mpctest::startController(*r_, g_env->runtime);
  ASSERT_TRUE(p_->waitExit(10)) << p_->text();
  ASSERT_TRUE(WIFEXITED(p_->status()));
  EXPECT_EQ(WEXITSTATUS(p_->status()), 0);
  p_->waitFor("SRGB_MPC_IMPL::stop end.", 2);
  int n = 0;
  for (const auto& l : p_->lines()) n += l == "CTRL_MODE is not setup !!!";
  EXPECT_EQ(n, 6) << p_->text();
  p_.reset();
}

}  // namespace
