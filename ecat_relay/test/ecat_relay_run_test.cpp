// A point-foot kest1a robot on the simulated board, driven over the
// middleware as the controller host and the calibration programs would:
// start-up, following joint commands, motor faults, link loss, drive
// parameter table.
#include <atomic>
#include <cmath>
#include <utility>

#include <std_srvs/SetBool.h>

#include "ecat_relay/testing/harness.h"

using namespace ecat_test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("ecat_relay_run_test"));

class PointFoot : public ::testing::Test {
 protected:
  World& w = world();
  std::unique_ptr<Proc> board;
  std::unique_ptr<Proc> relay;

  void SetUp() override {
    w.robot("PF_KEST1A_0012");
    std::ofstream(w.imptdata() / "ctrl_KEST1.yaml")
        << "PF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n  joint_limit: [0, 0, 0, 0, 0, 0]\n"
        << "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n";
  }
  void start(std::vector<std::string> board_args = {}) {
    board_args.insert(board_args.begin(), {"--foot", "pf"});
    board = w.board(board_args);
    relay = w.relay();
    ASSERT_TRUE(w.waitTask(0, "ECB start running.")) << relay->output();
    ASSERT_TRUE(w.waitTask(3, "ECB start finished.")) << relay->output();
  }
  // The calibration programs report a finished calibration: the bridge
  // follows the controller's commands from then on.
  void calibrated() {
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start calibrating")) << relay->output();
    w.publishDiag("calibration", 0);
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start save param")) << relay->output();
  }
  void expectCleanExit() {
    const int st = relay->wait(5s);
    EXPECT_TRUE(exitedNormally(st)) << st << "\n" << relay->output();
    EXPECT_TRUE(w.hasTask(2, "ECB start canceled."));
    EXPECT_TRUE(board->waitFor("stop 3", 2s)) << board->output();
  }
};

TEST_F(PointFoot, FollowsControllerCommandsAndStopsOnSigterm) {
  start({"--position", "1:1000", "--position", "5:-2000"});
  // Joint states flow before any command: motors held where they are.
  ASSERT_TRUE(waitUntil([&] { return w.state->size() > 100 && w.raw->size() > 100; }, 5s))
      << w.state->size() << " states, " << w.raw->size() << " raw states\n"
      << relay->output() << "---- board\n" << board->output();
  auto s = w.state->take().back();
  ASSERT_EQ(s.na, 6u);
  ASSERT_EQ(s.q.size(), 6u);
  EXPECT_NEAR(s.q[0], 0.1, 1e-6);
  EXPECT_NEAR(s.q[4], 0.2, 1e-6);  // direction -1 for the right hip
  EXPECT_EQ(s.header.seq, 0u);     // kest robots: header as the record holds it
  const auto r = w.raw->take().back();
  EXPECT_FLOAT_EQ(r.vd[0], 256.0f);  // enabled and healthy
  EXPECT_NEAR(r.q[4], -0.2, 1e-6);   // motor side
  calibrated();

  std::atomic<bool> run{true};
  std::thread controller([&] {
    JointCmd c;
    c.na = 6;
    c.q.assign(6, 0.3f);
    c.v.assign(6, 0.0f);
    c.tau.assign(6, 0.0f);
    c.kp.assign(6, 40.0f);
    c.kd.assign(6, 1.0f);
    c.mode.assign(6, 10);
    while (run) {
      w.publishCmd(c);
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool reached = waitUntil(
      [&] {
        const auto v = w.state->take();
        if (v.empty()) return false;
        for (float q : v.back().q)
          if (std::fabs(q - 0.3f) > 0.002f) return false;
        return true;
      },
      8s);
  run = false;
  controller.join();
  EXPECT_TRUE(reached) << relay->output();
  EXPECT_FALSE(w.hasDiag("ethercat", 0xE003, 2, "ecat relay udp live signal missing"));

  relay->signal(SIGTERM);
  expectCleanExit();
}

TEST_F(PointFoot, MotorFaultIsReportedOnceAndStopsTheBridge) {
  start();
  board->send("fault 2 0x0008 0x04");
  ASSERT_TRUE(w.waitDiag("ethercat", -1, 2, "Motor in damping mode")) << relay->output();
  ASSERT_TRUE(w.waitDiag("ethercat", 0xF010, 2, "motor = 2, 0xf010, Motor mos error."));
  expectCleanExit();
  int reports = 0;
  for (const auto& d : w.diag->take()) reports += d.code == 0xF010;
  EXPECT_EQ(reports, 1);
}

TEST_F(PointFoot, WarningIsReportedOnceAndTheBridgeRuns) {
  start();
  board->send("fault 3 0x0180 0x01");
  ASSERT_TRUE(w.waitDiag("ethercat", 0xF00B, 1, "motor = 3, 0xf00b, Motor under voltage.")) << relay->output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay->wait(0ms), -1);
  int reports = 0;
  for (const auto& d : w.diag->take()) reports += d.code == 0xF00B;
  EXPECT_EQ(reports, 1);
  relay->signal(SIGTERM);
  expectCleanExit();
}

TEST_F(PointFoot, LostBoardEndsTheBridge) {
  start();
  board->send("silent");
  ASSERT_TRUE(w.waitDiag("ethercat", 0xE003, 2, "ecat relay udp live signal missing", 3s)) << relay->output();
  expectCleanExit();
}

TEST_F(PointFoot, MotorVersionsAndParameterTable) {
  start();
  ASSERT_TRUE(w.waitDiag("motor_version", 0, 0,
                         "Left ABAD:1.2.3; Left HIP:1.2.3; Left KNEE:1.2.3; Right ABAD:1.2.3; Right HIP:1.2.3; "
                         "Right KNEE:1.2.3;"))
      << relay->output();
  EXPECT_TRUE(w.hasDiag("ecm_version", 0, 0, "1.0.11"));
  EXPECT_EQ(relay->count("'RS485 channel missing"), 0u);
  quor::ServiceClient<quor::std_srvs::SetBool> client("/srv/ethercat/parms");
  quor::nh()->serviceClient(client);
  quor::std_srvs::SetBool::Request req;
  quor::std_srvs::SetBool::Response res;
  req.data = true;
  ASSERT_TRUE(client.call(req, res, 3.0));
  EXPECT_TRUE(res.success);
  ASSERT_TRUE(relay->waitFor(" [43] 'Motor mos temperature                        ': 45", 3s)) << relay->output();
  req.data = false;
  ASSERT_TRUE(client.call(req, res, 3.0));
  // A table being printed when the switch went off still completes.
  size_t tables = relay->count("Motor6\r");
  waitUntil(
      [&] {
        std::this_thread::sleep_for(200ms);
        const size_t now = relay->count("Motor6\r");
        return std::exchange(tables, now) == now;
      },
      3s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay->count("Motor6\r"), tables);  // switched off
  relay->signal(SIGTERM);
  expectCleanExit();
  EXPECT_EQ(relay->count("Motor6\r"), tables + 1);  // once more at exit
}

}  // namespace
