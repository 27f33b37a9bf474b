// Wheel-foot stair controller: configuration, control cycles against numpy
// references, operator command intake, command timeout and the fall stop.
#include "foot_support.h"
#include "kest1_controllers/kest1a/wheelfoot/stair/kest1a_wheelfoot_stair.h"

using namespace testing_foot;

namespace {

const char* kDir = "kest1a_wheelfoot_stair";

struct Loaded {
  bool ok;
  std::string log;
};

Loaded initStair(kest1a::WheelfootStair& c, FakeHW& hw) {
  testing::internal::CaptureStderr();
  bool ok = initController(c, hw, "stair");
  return {ok, testing::internal::GetCapturedStderr()};
}

std::shared_ptr<const quor::geometry_msgs::Twist> twist(double x, double y, double wz) {
  auto t = std::make_shared<quor::geometry_msgs::Twist>();
  t->linear.x = x;
  t->linear.y = y;
  t->angular.z = wz;
  return t;
}

void tick(kest1a::WheelfootStair& c, int n = 1) {
  for (int i = 0; i < n; ++i) c.update(quor::Time(), quor::Duration(0.1));
}

const std::vector<float> kStand{0.0f, 0.1f, 1.3f, 0.0f, 0.0f, -0.1f, -1.3f, 0.0f};

}  // namespace

TEST(WheelfootStairCfg, LoadsFileAndRefusesBadOnes) {
  {
    PolicyTree tree;
    tree.editParams(kDir, "policy_stair", [](YAML::Node c) { c["control"]["decimation"] = 10.9; });
    kest1a::WheelfootStair c;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.loadCfg(c.env()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.env().cfg.controlCfg.decimation, 10);
    ASSERT_EQ(c.cmdFilters().size(), 1u);
    EXPECT_DOUBLE_EQ(c.cmdFilters()[0].time_constant, static_cast<double>(0.9f));
    EXPECT_EQ(c.env().commands.size(), 4u);
  }
  struct Case {
    const char* what;
    std::function<void(YAML::Node)> edit;
    const char* text;
  } cases[] = {
      {"no yaw filter", [](YAML::Node c) { c["user_cmd_scales"].remove("lpf"); }, "lpf"},
      {"no commands_offset", [](YAML::Node c) { c.remove("commands_offset"); }, "commands_offset"},
      {"decimation 0", [](YAML::Node c) { c["control"]["decimation"] = 0; }, "decimation"},
  };
  for (const Case& k : cases) {
    PolicyTree tree;
    tree.editParams(kDir, "policy_stair", k.edit);
    kest1a::WheelfootStair c;
    FakeHW hw;
    Loaded r = initStair(c, hw);
    EXPECT_FALSE(r.ok) << k.what;
    EXPECT_TRUE(contains(r.log, "Error in the LeggedRobotCfg: ")) << k.what << r.log;
    EXPECT_TRUE(contains(r.log, k.text)) << k.what << r.log;
    EXPECT_FALSE(c.hasTopics());
  }
  {
    PolicyTree tree;
    std::filesystem::remove(tree.paramsPath(kDir, "policy_stair"));
    kest1a::WheelfootStair c;
    FakeHW hw;
    Loaded r = initStair(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "cfgFile: " + tree.paramsPath(kDir, "policy_stair") + ", no exists!")) << r.log;
    EXPECT_FALSE(contains(r.log, "ModelPath"));
  }
  {
    PolicyTree tree;
    const std::string enc = tree.policyDir(kDir, "policy_stair") + "/policy/encoder.onnx";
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
  c.imuOffsetCallback(offsetMsg({ref["offset"][0], ref["offset"][1]}));
  auto quat = ref["imu"]["quat"].get<std::vector<double>>();
  auto gyro = ref["imu"]["gyro"].get<std::vector<double>>();
  hw.setImu(quat[0], quat[1], quat[2], quat[3], {gyro[0], gyro[1], gyro[2]});
  c.cmdVelCallback(twist(0.3, 0, 0.3));  // while stopped: dropped by starting
  c.starting(quor::Time());
  EXPECT_EQ(diags.count("stair", 0), 1u);
  c.cmdVelCallback(twist(ref["stair"]["cmd_vel"][0], 0.5, ref["stair"]["cmd_vel"][1]));

  const auto& cycles = ref["stair"]["cycles"];
  for (size_t k = 0; k < cycles.size(); ++k) {
    const auto& st = ref["states"][k];
    hw.setState(st["q"].get<std::vector<float>>(), st["v"].get<std::vector<float>>(), st["tau"].get<std::vector<float>>());
    tick(c);
    const auto& want = cycles[k];
    if (want.contains("observation")) {
      const auto obs = want["observation"].get<std::vector<double>>();
      ASSERT_EQ(c.env().obsMessage.obs.size(), obs.size());
      for (size_t j = 0; j < obs.size(); ++j) EXPECT_NEAR(c.env().obsMessage.obs[j], obs[j], 1e-5) << k << " obs " << j;
      const auto cmds = want["commands"].get<std::vector<double>>();
      for (size_t j = 0; j < cmds.size(); ++j) EXPECT_NEAR(c.env().commands[j], cmds[j], 1e-12) << k << " cmd " << j;
      const auto sc = want["scaled_commands"].get<std::vector<double>>();
      for (size_t j = 0; j < sc.size(); ++j) EXPECT_NEAR(c.env().scaledCommands[j], sc[j], 1e-12) << j;
    }
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_NEAR(hw.cmd().q[i], want["q"][i].get<double>(), 2e-5) << "cycle " << k << " joint " << i;
      EXPECT_NEAR(hw.cmd().v[i], want["v"][i].get<double>(), 2e-4) << "cycle " << k << " joint " << i;
    }
    const auto dbg = want["debug"].get<std::vector<double>>();
    ASSERT_EQ(c.debugData().size(), dbg.size());
    for (size_t j = 0; j < dbg.size(); ++j) EXPECT_NEAR(c.debugData()[j], dbg[j], 2e-3) << k << " debug " << j;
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
