// Wheel-foot base, recover configuration, policy cycles against numpy
// references, fall classes, side move, time budget and closing ramp.
#include "foot_support.h"
#include "kest1_controllers/kest1a/wheelfoot/recover/kest1a_wheelfoot_recover.h"

using namespace testing_foot;

namespace {

const char* kWheelDir = "kest1a_wheelfoot_recover";
using Imu = std::shared_ptr<const quor::controller_msgs::IMUData>;

Loaded initRecover(kest1a::WheelfootRecover& c, FakeHW& hw) { return initLogged(c, hw, "wheelfoot_recover"); }

std::vector<float> preparePose() { return {0.0f, 0.0f, 1.36f, 0.0f, 0.0f, 0.0f, -1.36f, 0.0f}; }

}  // namespace

TEST(WheelfootBase, FallTestWithFoldedHips) {
  kest1a::WheelfootRecover c;
  kest1a::WheelfootBase::RuntimeEnv env;
  auto cmd = std::make_shared<kest1a::JointCmd>();
  std::shared_ptr<const kest1a::JointState> state = std::make_shared<kest1a::JointState>();
  struct Case {
    double pitch, roll;
    float hipL, hipR;
    bool fallen;
  } cases[] = {{0.6999999, 0.6999999, 0, 0, false},      {0.7000001, 0, 0, 0, true}, {0, 3.0, 0, 0, true},
               {0.6, 0, 1.2f, -1.2f, true},  {-0.6, 0, 1.2f, -1.2f, true}, {0.6, 0, 1.2f, -0.9f, false},
               {0.4, 0, 1.2f, -1.2f, false}, {0.6, 0, 1.0f, -1.2f, false}};
  for (const Case& k : cases) {
    cmd->q.assign(8, 0.0f);
    cmd->q[1] = k.hipL;
    cmd->q[5] = k.hipR;
    Imu imu = imuAt(k.pitch, k.roll);
    EXPECT_EQ(c.fallOverCheck(env, cmd, state, imu), k.fallen) << k.pitch << " " << k.roll << " " << k.hipR;
  }
  Imu level = imuAt(0, 0);
  EXPECT_TRUE(c.ifAbletToSwitchContact(level));
  EXPECT_FALSE(c.ifAbleToSwitchInAir(env, level));  // limits 0
  env.inAirRollLimit = env.inAirPitchLimit = 0.3;
  EXPECT_TRUE(c.ifAbleToSwitchInAir(env, level));
  Imu tilted = imuAt(0.35, 0);
  EXPECT_FALSE(c.ifAbleToSwitchInAir(env, tilted));
  EXPECT_TRUE(c.ifAbletToSwitchContact(tilted));
}

TEST(WheelfootRecoverCfg, LoadsFileAndLogsIt) {
  PolicyTree tree;
  tree.editParams(kWheelDir, "policy_recover", [](YAML::Node cfg) {
    cfg["control"]["decimation"] = 10.9;
    cfg["normalization"]["encoder_normalize"] = "yes";
    cfg["normalization"]["obs_scales"]["dof_vel"] = 0.1;
  });
  kest1a::WheelfootRecover c;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.loadCfg(c.env()));
  std::string log = testing::internal::GetCapturedStderr();
  const auto& env = c.env();
  EXPECT_EQ(env.cfg.controlCfg.decimation, 10);
  EXPECT_TRUE(env.cfg.encoder_normalize);
  EXPECT_DOUBLE_EQ(env.cfg.obsScales.dofVel, static_cast<double>(0.1f));
  EXPECT_FLOAT_EQ(env.cfg.controlCfg.wheel_damping, 0.5f);
  EXPECT_FLOAT_EQ(env.maxBackXVelCmd, -0.5f);
  EXPECT_EQ(env.commands.size(), 5u);
  EXPECT_EQ(env.scaledCommands.size(), 5u);
  EXPECT_EQ(env.encoderInputSize, 28 * 5);
  EXPECT_EQ(env.jointNames[3], "wheel_L");
  EXPECT_DOUBLE_EQ(env.defaultJointAngles[2], 1.3);
  for (const char* line : {"policy_stair =======start ObsScales========", "policy_stair dofTor: 0.000000",
                           "policy_stair decimation: 10", "policy_stair threshold_count: 0.000000",
                           "policy_stair encoder_normalize: 1", "policy_stair encoderInputSize: 140"})
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(contains(log, "wheel_damping"));
}

TEST(WheelfootRecoverCfg, Refusals) {
  expectRefusals<kest1a::WheelfootRecover>(
      kWheelDir, "policy_recover",
      {{"no commands_offset", [](YAML::Node c) { c.remove("commands_offset"); }, "commands_offset"},
       {"no max_back_x_vel_cmd", [](YAML::Node c) { c["max_back_x_vel_cmd"].remove("x"); }, "max_back_x_vel_cmd"},
       {"decimation 101", [](YAML::Node c) { c["control"]["decimation"] = 101; }, "decimation"},
       {"commands 3", [](YAML::Node c) { c["size"]["commands_size"] = 3; }, "commands_size"},
       {"wheel damping 0", [](YAML::Node c) { c["control"]["wheel_joint_damping"] = 0; }, "wheel_joint_damping"},
       {"angles a list", [](YAML::Node c) { c["init_state"]["default_joint_angle"] = YAML::Load("[1, 2]"); },
        "default_joint_angle"}});
  {
    PolicyTree tree;
    const std::string gait = tree.policyDir(kWheelDir, "policy_recover") + "/policy/gait_generator.onnx";
    std::filesystem::remove(gait);
    kest1a::WheelfootRecover c;
    FakeHW hw;
    Loaded r = initRecover(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "gaitGeneratorModelPath: " + gait + ", no exists!")) << r.log;
    EXPECT_FALSE(c.hasTopics());
  }
  {
    // A command count the gait generator does not take.
    PolicyTree tree;
    tree.editParams(kWheelDir, "policy_recover", [](YAML::Node c) { c["size"]["commands_size"] = 4; });
    kest1a::WheelfootRecover c;
    FakeHW hw;
    Loaded r = initRecover(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "gait generator input has 145 values, 144 configured")) << r.log;
  }
}

// Upright start, not in the prepare pose: the policy runs from the first
// cycle with the heading hold; each cycle matches the numpy reference.
TEST(WheelfootRecover, PolicyCyclesMatchReference) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootRecover c;
  FakeHW hw;
  Loaded r = initRecover(c, hw);
  ASSERT_TRUE(r.ok) << r.log;
  auto ref = footReference();
  useReferenceImu(c, hw, ref);
  c.starting(quor::Time());
  EXPECT_DOUBLE_EQ(c.env().commands[3], 0.65);
  EXPECT_DOUBLE_EQ(c.finalRampTicks(), 1000.0);
  ASSERT_EQ(diags.count("recover", 0), 1u);

  const auto& cycles = ref["wheel"]["cycles"];
  for (size_t k = 0; k < cycles.size(); ++k) {
    setReferenceState(hw, ref, k);
    testing::internal::CaptureStderr();
    tick(c);
    std::string log = testing::internal::GetCapturedStderr();
    if (k == 0) {
      EXPECT_TRUE(contains(log, "headTop!")) << log;
      EXPECT_DOUBLE_EQ(c.recoverTimeLimit(), 2.5);
      EXPECT_TRUE(c.policyRan());
    }
    const auto& want = cycles[k];
    expectCycle(c, hw, want, k, 2e-3);
    if (want.contains("scaled_commands")) {
      const auto sc = want["scaled_commands"].get<std::vector<double>>();
      for (size_t j = 0; j < sc.size(); ++j) EXPECT_NEAR(c.env().scaledCommands[j], sc[j], 1e-12) << j;
      EXPECT_NEAR(c.env().headingYawRate, want["heading_yaw_rate"].get<double>(), 1e-12);
    }
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_FLOAT_EQ(hw.cmd().kp[i], want["kp"][i].get<float>());
      EXPECT_FLOAT_EQ(hw.cmd().kd[i], want["kd"][i].get<float>());
    }
  }
  // The stored commands stay; the heading target stays 0 without "/cmd_vel".
  EXPECT_DOUBLE_EQ(c.env().commands[2], 0.0);
  EXPECT_DOUBLE_EQ(c.env().headingTarget, 0.0);
}

TEST(WheelfootRecover, FallClasses) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  const double a = 0.15f, h = 0.7f, k2 = 0.2f;
  struct Case {
    double pitchDeg, rollDeg;
    const char* log;
    float divisor;
    std::vector<double> pose;
  } cases[] = {
      {0, 90, "rightFall!", 0.8f, {a, -h, -0.5, 0, -a, -h, 0.5, 0}},
      {0, -90, "leftFall!", 1.0f, {a, h, -0.5, 0, -a, h, 0.5, 0}},
      {0, 120, "middleFall!", 2.0f, {0.5, -1.0, -k2, 0, -0.5, 1.0, k2, 0}},
      {31, 90, "middleFall!", 0.9f, {0.5, 0, -k2, 0, -0.5, 0, k2, 0}},
      {0, 37, "middleFall!", 2.0f, {0.5, -1.0, -k2, 0, -0.5, 1.0, k2, 0}},
  };
  for (const Case& k : cases) {
    kest1a::WheelfootRecover c;
    FakeHW hw;
    ASSERT_TRUE(initRecover(c, hw).ok);
    setAttitude(hw, rad(k.pitchDeg), rad(k.rollDeg));
    std::vector<float> fall = {0.3f, 0.2f, 0.1f, 0.4f, -0.3f, -0.2f, -0.1f, -0.4f};
    hw.setPositions(fall);
    c.starting(quor::Time());
    testing::internal::CaptureStderr();
    tick(c);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, k.log)) << k.pitchDeg << " " << k.rollDeg << log;
    EXPECT_FLOAT_EQ(c.kdDivisor(), k.divisor) << k.rollDeg;
    EXPECT_DOUBLE_EQ(c.recoverTimeLimit(), 7.0);
    EXPECT_EQ(c.recoverTargetPose(), k.pose) << k.rollDeg;
    const bool right = k.rollDeg == 90 && k.pitchDeg == 0, left = k.rollDeg == -90;
    expectFirstSideMoveCycle(hw, fall, right ? 0 : left ? 4 : -1, left ? -0.6f : 0.4f, k.log);
  }
}

TEST(WheelfootRecover, UprightInPreparePoseReportsSuccessEveryCycle) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootRecover c;
  FakeHW hw;
  ASSERT_TRUE(initRecover(c, hw).ok);
  setAttitude(hw, 0.05, 0.05);
  hw.setPositions(preparePose());
  c.starting(quor::Time());
  clock.advance(10);
  tick(c, 3);
  EXPECT_EQ(diags.count("recover", 1), 3u);
  EXPECT_EQ(c.loopCount(), 0);
  for (float kd : hw.cmd().kd) EXPECT_EQ(kd, 0.0f);
}

// Side move to its end with update_rate 4, policy, budget end: the closing
// ramp to the prepare pose, then success; a later cycle writes nothing.
TEST(WheelfootRecover, SideMoveThenClosingRamp) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootRecover c;
  FakeHW hw;
  hw.update_rate = 4;  // 18 side-move cycles, 8 closing-ramp cycles
  ASSERT_TRUE(initRecover(c, hw).ok);
  setAttitude(hw, 0, rad(90));
  std::vector<float> lying = {0.1f, -0.6f, -0.4f, 0.0f, -0.1f, -0.6f, 0.4f, 0.0f};
  hw.setPositions(lying);
  c.starting(quor::Time());
  int n = 0;
  while (!c.prepared() && n < 100) {
    tick(c);
    ++n;
  }
  EXPECT_NEAR(n, 19, 1);  // 18 ramp cycles and the ending one
  EXPECT_EQ(diags.count("recover", -1), 0u);  // hips on target
  tick(c, 3);  // policy
  EXPECT_FLOAT_EQ(hw.cmd().kd[0], 2.0f / 0.8f);
  EXPECT_FLOAT_EQ(hw.cmd().kd[3], 0.5f);

  clock.advance(7.1);
  setAttitude(hw, 0, 0);
  hw.setPositions(lying);
  testing::internal::CaptureStderr();
  tick(c);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "fall recover success, start prepare!"));
  for (size_t i = 0; i < 8; ++i) {
    const bool wheel = (i + 1) % 4 == 0;
    EXPECT_FLOAT_EQ(hw.cmd().q[i], wheel ? 0.0f : lying[i]) << i;
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], wheel ? 1.0f : 6.0f);
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], wheel ? 0.0f : 50.0f);
  }
  tick(c, 7);
  EXPECT_EQ(diags.count("recover", 1), 0u);
  EXPECT_NEAR(hw.cmd().q[2], 0.125 * -0.4 + 0.875 * 1.36, 1e-5);
  tick(c);
  EXPECT_EQ(diags.count("recover", 1), 1u);
  EXPECT_TRUE(c.recoverDone());
  const auto q = hw.cmd().q;
  tick(c);
  EXPECT_EQ(hw.cmd().q, q);
}

TEST(WheelfootRecover, FallenAtBudgetEndGoesLimpOnce) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::WheelfootRecover c;
  FakeHW hw;
  ASSERT_TRUE(initRecover(c, hw).ok);
  setAttitude(hw, 0.1, 0.1);
  hw.setPositions({0.1f, 0.2f, 0.3f, 0.0f, -0.1f, -0.2f, -0.3f, 0.0f});
  c.starting(quor::Time());
  tick(c);
  clock.advance(2.6);
  setAttitude(hw, 0, 1.2);
  tick(c, 3);
  EXPECT_EQ(diags.count("recover", -1), 1u);
  EXPECT_TRUE(c.recoverDone());
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], 6.0f);
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], 0.0f);
  }
}
