// Wheel-foot stair controller: configuration, control cycles against numpy
// references, operator command intake, command timeout and the fall stop.
#include "foot_support.h"
#include "kest1_controllers/kest1a/wheelfoot/stair/kest1a_wheelfoot_stair.h"

using namespace testing_foot;

namespace {

const char* kStairDir = "kest1a_wheelfoot_stair";

Loaded initStair(kest1a::WheelfootStair& c, FakeHW& hw) { return initLogged(c, hw, "stair"); }

std::shared_ptr<const quor::geometry_msgs::Twist> twist(double x, double y, double wz) {
  auto t = std::make_shared<quor::geometry_msgs::Twist>();
  t->linear.x = x;
  t->linear.y = y;
  t->angular.z = wz;
  return t;
}

const std::vector<float> kStand{0.0f, 0.1f, 1.3f, 0.0f, 0.0f, -0.1f, -1.3f, 0.0f};

}  // namespace

TEST(WheelfootStairCfg, LoadsFileAndRefusesBadOnes) {
  {
    PolicyTree tree;
    tree.editParams(kStairDir, "policy_stair", [](YAML::Node c) { c["control"]["decimation"] = 10.9; });
    kest1a::WheelfootStair c;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.loadCfg(c.env()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.env().cfg.controlCfg.decimation, 10);
    ASSERT_EQ(c.cmdFilters().size(), 1u);
    EXPECT_DOUBLE_EQ(c.cmdFilters()[0].time_constant, static_cast<double>(0.9f));
    EXPECT_EQ(c.env().commands.size(), 4u);
  }
  expectRefusals<kest1a::WheelfootStair>(
      kStairDir, "policy_stair",
      {{"no yaw filter", [](YAML::Node c) { c["user_cmd_scales"].remove("lpf"); }, "lpf"},
       {"no commands_offset", [](YAML::Node c) { c.remove("commands_offset"); }, "commands_offset"},
       {"decimation 0", [](YAML::Node c) { c["control"]["decimation"] = 0; }, "decimation"}});
  {
    PolicyTree tree;
    std::filesystem::remove(tree.paramsPath(kStairDir, "policy_stair"));
    kest1a::WheelfootStair c;
    FakeHW hw;
    Loaded r = initStair(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "cfgFile: " + tree.paramsPath(kStairDir, "policy_stair") + ", no exists!")) << r.log;
    EXPECT_FALSE(contains(r.log, "ModelPath"));
  }
  {
    PolicyTree tree;
    const std::string enc = tree.policyDir(kStairDir, "policy_stair") + "/policy/encoder.onnx";
    std::filesystem::remove(enc);
    kest1a::WheelfootStair c;
    FakeHW hw;
    Loaded r = initStair(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "encoderModelPath: " + enc + ", no exists!")) << r.log;
  }
}

TEST(WheelfootStair, CyclesMatchReference) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootStair c;
  FakeHW hw;
  Loaded r = initStair(c, hw);
  ASSERT_TRUE(r.ok) << r.log;
  auto ref = footReference();
  useReferenceImu(c, hw, ref);
  c.cmdVelCallback(twist(0.3, 0, 0.3));  // while stopped: dropped by starting
  c.starting(quor::Time());
  EXPECT_EQ(diags.count("stair", 0), 1u);
  c.cmdVelCallback(twist(ref["stair"]["cmd_vel"][0], 0.5, ref["stair"]["cmd_vel"][1]));

  const auto& cycles = ref["stair"]["cycles"];
  for (size_t k = 0; k < cycles.size(); ++k) {
    setReferenceState(hw, ref, k);
    tick(c);
    const auto& want = cycles[k];
    expectCycle(c, hw, want, k, 2e-3);
    if (want.contains("commands")) {
      const auto cmds = want["commands"].get<std::vector<double>>();
      for (size_t j = 0; j < cmds.size(); ++j) EXPECT_NEAR(c.env().commands[j], cmds[j], 1e-12) << k << " cmd " << j;
      const auto sc = want["scaled_commands"].get<std::vector<double>>();
      for (size_t j = 0; j < sc.size(); ++j) EXPECT_NEAR(c.env().scaledCommands[j], sc[j], 1e-12) << j;
    }
  }
  EXPECT_FLOAT_EQ(hw.cmd().kp[0], 40.0f);
  EXPECT_FLOAT_EQ(hw.cmd().kd[0], 2.0f);
  EXPECT_FLOAT_EQ(hw.cmd().kd[3], 0.5f);
  EXPECT_EQ(c.loopCount(), static_cast<int64_t>(cycles.size()));

  // Operator silence beyond 1 s stops forward speed and turning.
  clock.advance(1.5);
  tick(c);
  EXPECT_DOUBLE_EQ(c.env().commands[0], 0.0);
  EXPECT_DOUBLE_EQ(c.env().commands[2], 0.0);
  EXPECT_DOUBLE_EQ(c.env().commands[3], 0.8);
}

TEST(WheelfootStair, FallStopsUntilStarting) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootStair c;
  FakeHW hw;
  ASSERT_TRUE(initStair(c, hw).ok);
  setAttitude(hw, 0, 0);
  c.starting(quor::Time());
  // No joint state yet: warned, nothing counted.
  testing::internal::CaptureStderr();
  tick(c, 2);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "No joint states available"));
  EXPECT_EQ(c.loopCount(), 0);
  hw.setPositions(kStand);
  tick(c, 3);
  EXPECT_EQ(c.loopCount(), 3);
  setAttitude(hw, 0.75, 0);
  tick(c);
  EXPECT_EQ(diags.count("fallover", -1), 1u);
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(8, 6.0f));
  EXPECT_EQ(hw.cmd().kp, std::vector<float>(8, 0.0f));
  EXPECT_EQ(hw.cmd().v, std::vector<float>(8, 0.0f));
  setAttitude(hw, 0, 0);
  tick(c, 3);
  EXPECT_EQ(diags.count("fallover", -1), 1u);
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(8, 6.0f));
  EXPECT_EQ(c.loopCount(), 3);
  c.starting(quor::Time());
  tick(c);
  EXPECT_FLOAT_EQ(hw.cmd().kp[0], 40.0f);
  EXPECT_EQ(c.loopCount(), 1);
}
