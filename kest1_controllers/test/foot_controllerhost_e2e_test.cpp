// controllerhost with the sole-foot and wheel-foot plug-ins side by side in
// one process, fed by this test as an eight-joint robot standing in the
// wheel-foot prepare pose, switched through the controller manager's service.
#include <fstream>

#include "controllerhost_robot.h"

using namespace kest1_e2e;

TEST(FootControllerHostE2E, SoleAndWheelFootModesInOneHost) {
  HostRoot env("kest1_foot_e2e_robot");
  ASSERT_TRUE(env.ok);
  const std::string& root = env.root;

  std::ofstream(root + "/etc/kest1a_foot.yaml")
      << "update_rate: 500\nnamespace: kest1\ntopic_imu: /ImuData\n"
         "topic_jointstate: RobotStatePointFoot\ntopic_jointcmd: RobotCmdPointFoot\n"
         "quorcontrollers:\n"
         "  wheel_prepare:\n    type: kest1a::WheelfootPrepare\n"
         "  wheel_recover:\n    type: kest1a::WheelfootRecover\n"
         "  stair:\n    type: kest1a::WheelfootStair\n"
         "  wheel_damping:\n    type: kest1a::WheelfootDamping\n"
         "  sole_prepare:\n    type: kest1a::SolefootPrepare\n"
         "  sole_recover:\n    type: kest1a::SolefootRecover\n"
         "  sole_damping:\n    type: kest1a::SolefootDamping\n";
  {
    Robot robot({0.0f, 0.0f, 1.36f, 0.0f, 0.0f, 0.0f, -1.36f, 0.0f});
    auto hostProc = env.startHost("kest1a_foot.yaml");
    quortest::Proc& host = *hostProc;
    ASSERT_TRUE(robot.waitCommand([](const Cmd& c) { return c.na == 8; }, 15.0)) << host.text();

    ASSERT_TRUE(switchTo("wheel_prepare", {})) << host.text();
    EXPECT_TRUE(robot.waitDiag("prepare", 0, "wheel_prepare", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 50.0f && c.kd0 == 6.0f; }, 3.0));
    EXPECT_TRUE(robot.waitDiag("prepare", 1, "wheel_prepare", 5.0)) << host.text();

    // Upright in the prepare pose: the recover controller reports success at once.
    ASSERT_TRUE(switchTo("wheel_recover", {"wheel_prepare"}));
    EXPECT_TRUE(robot.waitDiag("recover", 0, "wheel_recover", 3.0));
    EXPECT_TRUE(robot.waitDiag("recover", 1, "wheel_recover", 3.0)) << host.text();

    ASSERT_TRUE(switchTo("stair", {"wheel_recover"}));
    EXPECT_TRUE(robot.waitDiag("stair", 0, "stair", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 40.0f && c.kd0 == 2.0f; }, 3.0))
        << host.text();

    // The sole-foot policy runs beside the wheel-foot ones; upright after its
    // 2.5 s budget it reports success.
    ASSERT_TRUE(switchTo("sole_recover", {"stair"}));
    EXPECT_TRUE(robot.waitDiag("recover", 0, "sole_recover", 3.0));
    EXPECT_TRUE(robot.waitDiag("recover", 1, "sole_recover", 5.0)) << host.text();

    ASSERT_TRUE(switchTo("sole_damping", {"sole_recover"}));
    EXPECT_TRUE(robot.waitDiag("damping", 1, "sole_damping", 3.0));
    EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 0.0f && c.kd0 == 6.0f; }, 3.0));

    host.kill(SIGTERM);
    host.wait();
  }
  quor::shutdown();
}
