// Sole-foot base, recover configuration, policy cycles against numpy
// references, fall classes, side move and time budget.
#include "foot_support.h"
#include "kest1_controllers/kest1a/solefoot/recover/kest1a_solefoot_recover.h"

using namespace testing_foot;

namespace {

const char* kSoleDir = "kest1a_solefoot_recover";
using Imu = std::shared_ptr<const quor::controller_msgs::IMUData>;

Loaded initRecover(kest1a::SolefootRecover& c, FakeHW& hw) { return initLogged(c, hw, "solefoot_recover"); }

std::vector<float> standingPose() { return {0.0f, 0.6f, 1.2f, -0.7f, 0.0f, -0.6f, -1.2f, -0.7f}; }

}  // namespace

TEST(SolefootBase, AttitudeTests) {
  kest1a::SolefootRecover c;
  kest1a::SolefootBase::RuntimeEnv env;
  std::shared_ptr<kest1a::JointCmd> cmd = std::make_shared<kest1a::JointCmd>();
  std::shared_ptr<const kest1a::JointState> state = std::make_shared<kest1a::JointState>();
  struct Case {
    double pitch, roll;
    bool fallen, contact;
  } cases[] = {{0.7, 0, false, false}, {0.71, 0, true, false}, {0, -2.5, true, false},
               {0.5, 0, false, false}, {0.49, -0.49, false, true}, {0, 0.75, true, false}};
  for (const Case& k : cases) {
    Imu imu = imuAt(k.pitch, k.roll);
    EXPECT_EQ(c.fallOverCheck(env, cmd, state, imu), k.fallen) << k.pitch << " " << k.roll;
    EXPECT_EQ(c.ifAbletToSwitchContact(imu), k.contact) << k.pitch << " " << k.roll;
  }
  // The empty sample before the first IMU message reads as level; NaN as upright.
  auto zero = std::make_shared<quor::controller_msgs::IMUData>();
  Imu z = zero;
  EXPECT_FALSE(c.fallOverCheck(env, cmd, state, z));
  EXPECT_TRUE(c.ifAbletToSwitchContact(z));
  auto nan = std::make_shared<quor::controller_msgs::IMUData>();
  for (int i = 0; i < 4; ++i) nan->quat[i] = std::nan("");
  Imu n = nan;
  EXPECT_FALSE(c.fallOverCheck(env, cmd, state, n));

  Imu level = imuAt(0.1, 0.1);
  EXPECT_TRUE(c.startContactEstimationIMUCondition(level, 0.1, -0.1, 2.0f, 0.5f, 2.0f, 0.3f, 0.3f));
  EXPECT_FALSE(c.startContactEstimationIMUCondition(level, 0.1, -0.1, 1.9f, 0.5f, 2.0f, 0.3f, 0.3f));  // c < min
  EXPECT_FALSE(c.startContactEstimationIMUCondition(level, 0.5, 0.0, 2.0f, 0.5f, 2.0f, 0.3f, 0.3f));   // |a| limit
  EXPECT_FALSE(c.startContactEstimationIMUCondition(level, 0.0, 0.0, 2.0f, 0.5f, 2.0f, 0.3f, 0.05f));  // pitch
}

TEST(SolefootBase, SlidingWindow) {
  struct Case {
    std::vector<double> h;
    int n;
    double want;
  } cases[] = {{{1, 2, 3, 4}, 2, 3.5}, {{0.004, 0.02}, 5, 0.01}, {{0.004}, 3, 0.0},
               {{1, 2, 3}, 5, 2.0},     {{-0.125, -0.125}, 2, -0.13}, {{5}, 1, 5.0}};
  for (auto& k : cases) EXPECT_DOUBLE_EQ(kest1a::SolefootBase::slidingWindow(k.h, k.n), k.want) << k.n;
}

TEST(SolefootRecoverCfg, LoadsFileAndLogsIt) {
  PolicyTree tree;
  tree.editParams(kSoleDir, "policy_recover", [](YAML::Node cfg) {
    cfg["control"]["stiffness"]["KNEE"] = 45;
    // File order decides the joint order.
    YAML::Node angles;
    for (const char* j : {"ankle_L", "knee_L", "hip_L", "abad_L", "abad_R", "hip_R", "knee_R", "ankle_R"})
      angles[j] = cfg["init_state"]["default_joint_angle"][j];
    cfg["init_state"]["default_joint_angle"] = angles;
  });
  kest1a::SolefootRecover c;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.loadCfg(c.env(), "policy_recover"));
  std::string log = testing::internal::GetCapturedStderr();
  const auto& env = c.env();
  EXPECT_EQ(env.cfg.controlCfg.decimation, 2);  // 2.7 truncated
  EXPECT_DOUBLE_EQ(env.cfg.controlCfg.stiffness(2), 45.0);
  EXPECT_DOUBLE_EQ(env.cfg.controlCfg.stiffness(6), 45.0);
  EXPECT_DOUBLE_EQ(env.cfg.controlCfg.user_torque_limits(7), 3.0);
  EXPECT_DOUBLE_EQ(env.cfg.clipActions, static_cast<double>(0.9f));
  EXPECT_EQ(env.jointNames.front(), "ankle_L");
  EXPECT_DOUBLE_EQ(env.defaultJointAngles(0), -0.7);
  EXPECT_DOUBLE_EQ(env.defaultJointAngles(1), 1.2);
  EXPECT_EQ(env.lowPassFilters.size(), 8u);
  EXPECT_EQ(env.encoderInputSize, 36 * 5);
  EXPECT_EQ(env.obsHistoryCopy.size(), 180u);
  for (const char* line : {"policy_recover =======start ObsScales========", "policy_recover heigh_command: 0.580000",
                           "policy_recover action_scale_vel: 0.000000", "policy_recover stiffness: 40 45 45 20 40 45 45 20",
                           "policy_recover frequencies: 3.000000", "policy_recover safety_start_threshold: 0.000000",
                           "policy_recover encoderInputSize: 180"})
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
}

TEST(SolefootRecoverCfg, Refusals) {
  expectRefusals<kest1a::SolefootRecover>(
      kSoleDir, "policy_recover",
      {{"no lpf_enable", [](YAML::Node c) { c["control"].remove("lpf_enable"); }, "lpf_enable"},
       {"no gait", [](YAML::Node c) { c.remove("gait"); }, "gait"},
       {"decimation 0", [](YAML::Node c) { c["control"]["decimation"] = 0.5; }, "decimation"},
       {"zero stiffness", [](YAML::Node c) { c["control"]["stiffness"]["HIP"] = 0; }, "stiffness"},
       {"text angle", [](YAML::Node c) { c["init_state"]["default_joint_angle"]["hip_L"] = "x"; }, "hip_L"}});
  PolicyTree tree;
  std::filesystem::remove(tree.paramsPath(kSoleDir, "policy_recover"));
  kest1a::SolefootRecover c;
  FakeHW hw;
  Loaded r = initRecover(c, hw);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(contains(r.log, "cfgFile: " + tree.paramsPath(kSoleDir, "policy_recover") + ", no exists!")) << r.log;
}

TEST(SolefootRecoverModel, MissingOrMisfittingModels) {
  {
    PolicyTree tree;
    const std::string enc = tree.policyDir(kSoleDir, "policy_recover") + "/policy/encoder.onnx";
    std::filesystem::remove(enc);
    kest1a::SolefootRecover c;
    FakeHW hw;
    Loaded r = initRecover(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "encoderModelPath: " + enc + ", no exists!")) << r.log;
    EXPECT_FALSE(contains(r.log, "load policy from")) << r.log;
  }
  {
    // A history length that the encoder does not take is refused at init.
    PolicyTree tree;
    tree.editParams(kSoleDir, "policy_recover", [](YAML::Node c) { c["size"]["obs_history_length"] = 4; });
    kest1a::SolefootRecover c;
    FakeHW hw;
    Loaded r = initRecover(c, hw);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.log, "encoder input has 180 values, 144 configured")) << r.log;
  }
  {
    PolicyTree tree;
    kest1a::SolefootRecover c;
    FakeHW hw;
    Loaded r = initRecover(c, hw);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(c.hasTopics());
    const size_t policyLine = r.log.find("load policy from " + tree.policyDir(kSoleDir, "policy_recover") + "/policy/policy.onnx");
    const size_t encLine = r.log.find("load policy from " + tree.policyDir(kSoleDir, "policy_recover") + "/policy/encoder.onnx");
    const size_t gaitLine = r.log.find("load gait generator from");
    const size_t done = r.log.find("Load Onnx model from successfully !!!");
    EXPECT_LT(policyLine, encLine);
    EXPECT_LT(encLine, gaitLine);
    EXPECT_LT(gaitLine, done);
    EXPECT_NE(done, std::string::npos);
    EXPECT_TRUE(contains(r.log, ": Shape: [1, 53]")) << r.log;
  }
}

// Upright start: the policy runs from the first cycle, every second cycle
// (decimation 2), and each cycle's command matches the numpy reference.
TEST(SolefootRecover, PolicyCyclesMatchReference) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::SolefootRecover c;
  FakeHW hw;
  ASSERT_TRUE(initRecover(c, hw).ok);
  auto ref = footReference();
  useReferenceImu(c, hw, ref);
  c.starting(quor::Time());
  ASSERT_EQ(diags.diags.size(), 1u);
  EXPECT_EQ(diags.diags[0].frame, "recover");
  EXPECT_EQ(diags.diags[0].code, 0);
  EXPECT_EQ(diags.diags[0].message, "solefoot_recover");

  const auto& cycles = ref["sole"]["cycles"];
  for (size_t k = 0; k < cycles.size(); ++k) {
    setReferenceState(hw, ref, k);
    testing::internal::CaptureStderr();
    tick(c);
    std::string log = testing::internal::GetCapturedStderr();
    if (k == 0) {
      EXPECT_TRUE(contains(log, "notFall!")) << log;
      EXPECT_TRUE(c.prepared());
      EXPECT_DOUBLE_EQ(c.recoverTimeLimit(), 2.5);
    }
    const auto& want = cycles[k];
    expectCycle(c, hw, want, k, 2e-4);
    if (want.contains("commands")) {
      for (size_t j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(c.env().commands[j], want["commands"][j].get<double>()) << j;
    }
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_FLOAT_EQ(hw.cmd().kp[i], want["kp"][i].get<float>());
      EXPECT_FLOAT_EQ(hw.cmd().kd[i], want["kd"][i].get<float>());  // divisor 1.0 when not fallen
      EXPECT_EQ(hw.cmd().v[i], 0.0f);
    }
  }
  EXPECT_EQ(c.loopCount(), static_cast<int64_t>(cycles.size()));
}

TEST(SolefootRecover, FallClasses) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  struct Case {
    double pitchDeg, rollDeg;
    const char* log;
    float divisor;
    std::vector<double> pose;
  } cases[] = {
      {10, 60, "rightFall!", 0.6f, {0.15f, -0.7f, -0.5, 1.0, -0.15f, -0.7f, 0.5, -1.0}},
      {0, -90, "leftFall!", 0.8f, {0.15f, 0.7f, -0.5, 1.0, -0.15f, 0.7f, 0.5, -1.0}},
      {32, 60, "middleFall!", 0.8f, {0.5, 0.0, 1.35f, 1.0, -0.5, -0.0, -1.35f, -1.0}},
      {0, 40, "middleFall!", 0.6f, {0.5, -1.0, -0.4f, 1.0, -0.5, 1.0, 0.4f, -1.0}},
  };
  for (const Case& k : cases) {
    kest1a::SolefootRecover c;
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
    EXPECT_FLOAT_EQ(c.kdDivisor(), k.divisor);
    EXPECT_DOUBLE_EQ(c.recoverTimeLimit(), 7.0);
    EXPECT_EQ(c.recoverTargetPose(), k.pose);
    EXPECT_DOUBLE_EQ(c.prepareTicks(), 2250.0);
    // First ramp cycle: the measured pose plus, in a side fall, the abad offset.
    const bool right = k.divisor == 0.6f && k.rollDeg == 60, left = k.rollDeg == -90;
    expectFirstSideMoveCycle(hw, fall, right ? 0 : left ? 4 : -1, left ? -0.4f : 0.4f, k.log);
  }
}

TEST(SolefootRecover, RampEndChecksHipsOrFollowsTheNewSide) {
  PolicyTree tree;
  FakeClock clock;
  for (bool turned : {false, true}) {
    DiagRecorder diags;
    kest1a::SolefootRecover c;
    FakeHW hw;
    hw.update_rate = 4;  // 18 ramp cycles
    ASSERT_TRUE(initRecover(c, hw).ok);
    setAttitude(hw, 0, rad(90));
    hw.setPositions(standingPose());
    c.starting(quor::Time());
    int ramp = 0;
    while (c.prepareRatio() < 1.0 && ramp < 100) {
      tick(c);
      ++ramp;
    }
    EXPECT_NEAR(ramp, 18, 1);
    EXPECT_FALSE(c.prepared());
    // Hips 0.3 rad off their targets each.
    std::vector<float> q = standingPose();
    q[1] = static_cast<float>(c.recoverTargetPose()[1] + 0.3);
    q[5] = static_cast<float>(c.recoverTargetPose()[5] - 0.3);
    hw.setPositions(q);
    if (turned) setAttitude(hw, 0, rad(-90));
    const auto before = hw.cmd().q;
    testing::internal::CaptureStderr();
    tick(c);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.prepared());
    EXPECT_EQ(hw.cmd().q, before);  // nothing written on the ending cycle
    if (turned) {
      EXPECT_TRUE(contains(log, "\033[1m\033[34mFall pose changed, ignore angle diff\033[0m")) << log;
      EXPECT_TRUE(c.leftFall());
      EXPECT_FALSE(c.rightFall());
      EXPECT_EQ(diags.count("recover", -1), 0u);
    } else {
      EXPECT_TRUE(contains(log, "Angle diff too large, recover failed!")) << log;
      EXPECT_EQ(diags.count("recover", -1), 1u);
    }
    // The policy takes over on the next cycle.
    tick(c);
    EXPECT_FLOAT_EQ(hw.cmd().kp[3], 20.0f);
  }
}

TEST(SolefootRecover, TimeBudget) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::SolefootRecover c;
  FakeHW hw;
  ASSERT_TRUE(initRecover(c, hw).ok);
  setAttitude(hw, 0, 0);
  hw.setPositions(standingPose());
  c.starting(quor::Time());
  tick(c);
  clock.advance(2.6);
  // Still lying: limp with kd 6 and a failure report on every cycle.
  setAttitude(hw, 0, 1.2);
  for (int i = 0; i < 3; ++i) {
    testing::internal::CaptureStderr();
    tick(c);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "recover time exceeds limit!"));
  }
  EXPECT_EQ(diags.count("recover", -1), 3u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], 6.0f);
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], 0.0f);
    EXPECT_FLOAT_EQ(hw.cmd().q[i], 0.0f);
  }
  EXPECT_FALSE(c.recoverDone());
  // Upright later: one success, then nothing is written.
  setAttitude(hw, 0, 0.3);
  tick(c);
  EXPECT_EQ(diags.count("recover", 1), 1u);
  EXPECT_TRUE(c.recoverDone());
  hw.cmd();
  auto before = hw.cmd().kd;
  tick(c);
  EXPECT_EQ(diags.count("recover", 1), 1u);
  EXPECT_EQ(hw.cmd().kd, before);
}

TEST(SolefootRecover, WrongJointCountWritesNothing) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  kest1a::SolefootRecover c;
  FakeHW hw;
  ASSERT_TRUE(initRecover(c, hw).ok);
  setAttitude(hw, 0, rad(90));
  hw.setPositions({0, 0, 0, 0, 0, 0, 0});
  c.starting(quor::Time());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) tick(c);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.loopCount(), 0);
  EXPECT_FALSE(c.rightFall());
  for (float kd : hw.cmd().kd) EXPECT_EQ(kd, 0.0f);
  // Warned once within the second, after the time limit still nothing.
  size_t first = log.find("No joint states available");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("No joint states available", first + 1), std::string::npos);
  clock.advance(8);
  tick(c);
  EXPECT_EQ(diags.count("recover", -1), 0u);
}
