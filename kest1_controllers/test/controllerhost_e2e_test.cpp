// controllerhost with the kest1a plug-ins and generated policy folders, fed
// by this test as the joint-state and IMU publisher, switched prepare, stand,
// walk, sit and damping through the controller manager's switch service.
#include <fstream>

#include "controllerhost_robot.h"

using namespace kest1_e2e;

TEST(ControllerHostE2E, Kest1aModesThroughTheSwitchService) {
  HostRoot env("kest1_e2e_robot");
  ASSERT_TRUE(env.ok);
  const std::string& root = env.root;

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
    Robot robot({0.0f, 0.1f, 0.8f, 0.0f, -0.1f, -0.8f});
    auto hostProc = env.startHost("kest1a_pointfoot.yaml");
    quortest::Proc& host = *hostProc;
    ASSERT_TRUE(robot.waitCommand([](const Cmd& c) { return c.na == 6; }, 15.0)) << host.text();

    // Commands at the host's rate (bench_controllerhost measures the period).
    const double hz = quortest::tickRate([&] { return robot.commandCount(); }, 500, "controllerhost command rate", 600.0);
    EXPECT_GT(hz, quortest::rateFloor(500));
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
