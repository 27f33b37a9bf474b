// The simulated robot's launch file under the real launcher: the operator
// stops and disables controllerhost and enables mpc_controller; then
// "RobotCmdPointFoot" comes from "pointfoot_ctrl" at about 1 kHz and its
// estimate carries the level attitude that imu_filter reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <controller_msgs/EstimatedDataPointFoot.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

// Before main, while the process has one thread: loopback of our own for
// the nodes' fixed ports.
const bool g_net_isolated = launch_test::isolateNetwork();

std::string quornode(const std::string& args) {
  std::string out, err;
  runCommand(binDir() + "/quornode " + args, &out, &err, 20);
  return out + err;
}

TEST(SimulatedRobot, OperatorSwitchesToTheModelBasedController) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  const std::string src = std::getenv("QUOR_SOURCE_DIR");

  // Install root and robot data as scripts/run.sh lays them out.
  const SimFolders f = makeSimFolders();
  ASSERT_EQ(chdir(f.work.c_str()), 0);

  Launcher l(readFile(src + "/config/launch/sim.yaml"), f.env(), f.work);
  ASSERT_TRUE(l.start());

  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  ASSERT_TRUE(quor::init("sim_launch_test", [] {}, 0, "127.0.0.1", true));
  std::mutex m;
  long fromCtrl = 0, fromOthers = 0;
  std::atomic<bool> counting{false};
  quor::Subscriber<quor::controller_msgs::JointCmd> cmds(
      "RobotCmdPointFoot", [&](const std::shared_ptr<const quor::controller_msgs::JointCmd>& c) {
        if (!counting) return;
        std::lock_guard<std::mutex> lock(m);
        (c->caller_id == "pointfoot_ctrl" ? fromCtrl : fromOthers)++;
      });
  quor::controller_msgs::EstimatedDataPointFoot est;
  long estimates = 0;
  quor::Subscriber<quor::controller_msgs::EstimatedDataPointFoot> estSub(
      "EstimatedDataPointFoot", [&](const quor::controller_msgs::EstimatedDataPointFoot& e) {
        std::lock_guard<std::mutex> lock(m);
        est = e;
        ++estimates;
      });
  quor::controller_msgs::IMUData imu;
  long imus = 0;
  quor::Subscriber<quor::controller_msgs::IMUData> imuSub("/ImuData", [&](const quor::controller_msgs::IMUData& i) {
    std::lock_guard<std::mutex> lock(m);
    imu = i;
    ++imus;
  });
  quor::nh()->subscribe(cmds, false, false, -1);
  quor::nh()->subscribe(estSub, false, false, -1);
  quor::nh()->subscribe(imuSub, false, false, -1);

  // The operator's switch, once the launcher has started controllerhost.
  long long end = monotonicMs() + static_cast<long long>(15000 * quortest::timeScale());
  while (quornode("status controllerhost").find("state: running") == std::string::npos && monotonicMs() < end)
    usleep(200000);
  ASSERT_LT(monotonicMs(), end) << l.log();
  EXPECT_NE(quornode("stop controllerhost").find("Control result"), std::string::npos);
  quornode("disable controllerhost");
  quornode("enable mpc_controller");
  quornode("start mpc_controller");
  EXPECT_NE(quornode("status mpc_controller").find("state: running"), std::string::npos) << l.log();

  // Commands from pointfoot_ctrl alone, at about 1 kHz.
  end = monotonicMs() + static_cast<long long>(10000 * quortest::timeScale());
  counting = true;
  auto ctrlCount = [&] {
    std::lock_guard<std::mutex> lock(m);
    return fromCtrl;
  };
  while (ctrlCount() < 100 && monotonicMs() < end) usleep(20000);
  ASSERT_GE(ctrlCount(), 100) << l.log();
  {
    std::lock_guard<std::mutex> lock(m);
    fromCtrl = fromOthers = 0;
  }
  // About 1 kHz: the whole simulated robot shares the machine with other
  // tests here, and a loop at normal priority loses ticks under load.
  const double rate = quortest::tickRate(ctrlCount, 1000, "pointfoot_ctrl command rate", 1100.0);
  EXPECT_GT(rate, quortest::rateFloor(1000));
  EXPECT_LT(rate, 1100.0);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(fromOthers, 0);
    // The level attitude of imu_filter, in the estimate.
    ASSERT_GT(imus, 0);
    ASSERT_GT(estimates, 0);
    EXPECT_NEAR(std::abs(imu.quat[0]), 1.0, 0.01);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(est.rpyBase[i], 0.0, 0.02) << i;
    EXPECT_GT(est.posBase[2], 0.3);
  }
  quor::shutdown();
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(25), 0) << l.log();
}

}  // namespace
