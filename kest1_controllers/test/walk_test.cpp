#include <thread>

#include "support.h"

using namespace testing_pf;

TEST(Walk, StartingReportsAndDecimation) {
  PolicyTree tree;
  DiagRecorder rec;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw, "walk_ctrl"));
  c.starting(quor::Time());
  ASSERT_EQ(rec.diags.size(), 2u);
  EXPECT_EQ(rec.diags[0].frame, "walk");
  EXPECT_EQ(rec.diags[0].code, 0);
  EXPECT_EQ(rec.diags[1].code, 1);
  EXPECT_EQ(rec.diags[1].message, "walk_ctrl");

  hw.setPositions(kStandPose);
  std::vector<double> phases;
  for (int t = 0; t < 9; ++t) {
    hw.joint_cmd->kp.assign(6, -1.0f);
    tick(c);
    phases.push_back(c.runtime().gaitPhase);
    EXPECT_EQ(hw.cmd().kp[0], 45.0f) << "command written on every tick " << t;
    EXPECT_EQ(c.debugData().size(), 46u);
  }
  // decimation 4: steps on ticks 0, 4, 8
  EXPECT_NEAR(phases[0], 0.04, 1e-12);
  EXPECT_NEAR(phases[3], 0.04, 1e-12);
  EXPECT_NEAR(phases[4], 0.08, 1e-12);
  EXPECT_NEAR(phases[8], 0.12, 1e-12);
  // The first tick of a run reports contact once.
  EXPECT_EQ(rec.count("contact", 0), 1u);
}

TEST(Walk, GaitClockCyclesEvery25Steps) {
  PolicyTree tree;
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) { c["control"]["decimation"] = 1; });
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  for (int t = 1; t <= 26; ++t) {
    tick(c);
    if (t < 25) {
      EXPECT_NEAR(c.runtime().gaitPhase, 0.04 * t, 1e-9) << t;
    }
    if (t == 25) {
      EXPECT_EQ(c.runtime().gaitPhase, 0.0);
    }
    if (t == 26) {
      EXPECT_NEAR(c.runtime().gaitPhase, 0.04, 1e-12);
    }
  }
}

TEST(Walk, CommandLimitsTimeoutAndThresholds) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  c.cmdVelCallback(twist(3.0, 0.2, -7.5, 0.2));
  for (int t = 0; t < 5; ++t) tick(c);  // tick 4 runs the contact estimation
  EXPECT_EQ(c.userCommand().x, 1.0);
  EXPECT_EQ(c.userCommand().yaw, -1.0);
  EXPECT_EQ(c.userCommand().z, 0.2);
  const double f = (0.09 + 0.2) / 0.18;  // 1.6111
  EXPECT_FLOAT_EQ(c.runtime().imuAccXyThreshold, static_cast<float>(2.0 + (4.0 - 2.0) * f));
  EXPECT_FLOAT_EQ(c.runtime().kneeTorqueThreshold, static_cast<float>(2.0 - (2.0 - 6.0) * f));
  EXPECT_FLOAT_EQ(c.runtime().commands[0], 1.5f);
  EXPECT_FLOAT_EQ(c.runtime().commands[3], static_cast<float>((0.2 * 0.5 + 0.6) * 1.0));

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  tick(c);
  EXPECT_EQ(c.userCommand().x, 0.0);
  EXPECT_EQ(c.userCommand().y, 0.0);
  EXPECT_EQ(c.userCommand().yaw, 0.0);
  EXPECT_EQ(c.userCommand().z, 0.2);
  c.cmdVelCallback(twist(0.5, 0, 0, 0.2));
  tick(c);
  EXPECT_EQ(c.userCommand().x, 0.5);
}

TEST(Walk, ImuOffsetNeedsTwoValues) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  hw.setPositions(kStandPose);
  hw.setImu(1, 0, 0, 0, {0.4, 0, 0});
  c.imuOffsetCallback(offsets({0.3}));
  c.starting(quor::Time());
  tick(c);
  EXPECT_NEAR(c.runtime().observer.obs[0], 0.4 * 0.25, 1e-6);
  EXPECT_NEAR(c.runtime().observer.obs[5], -1.0, 1e-6);
  EXPECT_EQ(c.runtime().imuRollOffset, 0.0);
  c.imuOffsetCallback(offsets({0.02, -0.01, 7.0}));
  c.starting(quor::Time());
  tick(c);
  EXPECT_EQ(c.runtime().imuRollOffset, 0.02);
  EXPECT_EQ(c.runtime().imuPitchOffset, -0.01);
  // gravity rotated by the mounting pitch: x component = -sin(pitch)*(-1)
  EXPECT_NEAR(c.runtime().observer.obs[3], -std::sin(-0.01) * std::cos(0.02), 1e-6);
}

TEST(Walk, UnusableJointDataSkipsTheTick) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  tick(c);  // no joint state yet: na 0
  EXPECT_EQ(c.tickCount(), 0);
  EXPECT_TRUE(hw.cmd().q.empty());

  hw.setState(std::vector<float>(7, 0.1f), std::vector<float>(7, 0.0f), std::vector<float>(7, 0.0f));
  tick(c);  // more joints than the policy has
  EXPECT_EQ(c.tickCount(), 0);
  EXPECT_EQ(hw.cmd().q, std::vector<float>(7, 0.0f));

  hw.setState(std::vector<float>(6, 0.1f), std::vector<float>(3, 0.0f), std::vector<float>(6, 0.0f), 6);
  tick(c);  // velocity array shorter than na
  EXPECT_EQ(c.tickCount(), 0);

  hw.setPositions(kStandPose);
  tick(c);
  EXPECT_EQ(c.tickCount(), 1);
}

TEST(Walk, TorqueWindowHoldsTheLimit) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  // A fast joint: the window, not the policy, decides its target.
  std::vector<float> v{0, 0, 0, 0, 0, -60.0f};
  hw.setState(kStandPose, v, std::vector<float>(6, 0.0f));
  for (int t = 0; t < 3; ++t) {
    tick(c);
    for (int i = 0; i < 6; ++i) {
      const double torque = 45.0 * (hw.cmd().q[i] - kStandPose[i]) - 1.5 * v[i];
      EXPECT_LE(std::abs(torque), 20.0 + 1e-3) << i;
    }
    EXPECT_NEAR(45.0 * (hw.cmd().q[5] - kStandPose[5]) - 1.5 * v[5], 20.0, 1e-3);
  }
}

TEST(Walk, ContactEstimationStateMachine) {
  PolicyTree tree;
  // The echo contact network returns the oldest contact observation, whose
  // first value is q[0]: the test steers the contact probability with it.
  tree.useModel("echo_contact.onnx", "kest1a_pointfoot_walk", "policy_walk", "one_hot_encoder.onnx");
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) { c["control"]["decimation"] = 1; });
  DiagRecorder rec;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw, "walker"));
  c.starting(quor::Time());
  auto& env = c.runtime();
  std::vector<float> q = kStandPose;
  q[0] = 0.9f;
  hw.setPositions(q);

  std::vector<pointfoot::ContactDetectionMode> modes;
  for (int t = 0; t <= 5; ++t) {
    tick(c);
    modes.push_back(env.contactDetectionMode);
  }
  using M = pointfoot::ContactDetectionMode;
  EXPECT_EQ(modes, (std::vector<M>{pointfoot::DONT_DETECT, pointfoot::PRE_DETECT, pointfoot::PRE_DETECT,
                                   pointfoot::DETECT, pointfoot::IN_AIR, pointfoot::IN_AIR}));
  // The step after entering IN_AIR sets inAir: soft fixed pose from that tick.
  EXPECT_TRUE(env.inAir);
  const std::vector<float> pose{0, -0.4f, -0.8f, 0, 0.4f, 0.8f};
  EXPECT_EQ(hw.cmd().q, pose);
  EXPECT_EQ(hw.cmd().kp, std::vector<float>(6, 5.0f));
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(6, 1.5f));
  ASSERT_EQ(rec.count("contact", -1), 1u);
  for (const auto& d : rec.diags)
    if (d.code == -1) {
      EXPECT_EQ(d.level, 2);
      EXPECT_EQ(d.message, "walker");
    }

  // Feet back on the ground: three low probabilities end IN_AIR.
  q[0] = 0.1f;
  hw.setPositions(q);
  int t = 6;
  while (env.contactDetectionMode == pointfoot::IN_AIR && t < 20) {
    tick(c);
    ++t;
  }
  EXPECT_EQ(t, 12);  // the low value reaches the oldest slot on tick 9; counts 9, 10, 11
  EXPECT_FALSE(env.inAir);
  EXPECT_EQ(hw.cmd().kp[0], 45.0f);
  EXPECT_EQ(rec.count("contact", 0), 2u);
  EXPECT_EQ(rec.count("contact", -1), 1u);
  // Debug trailer: contact probability, thresholds, extremes.
  const auto& d = c.debugData();
  ASSERT_EQ(d.size(), 46u);
  EXPECT_FLOAT_EQ(d[36], static_cast<float>(env.contactProbability[0]));
  EXPECT_EQ(d[37], 0.0f);
  EXPECT_FLOAT_EQ(d[38], 0.8f);
  EXPECT_FLOAT_EQ(d[39], 0.3f);
  EXPECT_FLOAT_EQ(d[42], env.minImuAccZ);
  EXPECT_FLOAT_EQ(d[45], env.kneeTorqueThreshold);
}

TEST(Walk, DetectLeavesOnCommandPreDetectDoesNot) {
  PolicyTree tree;
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) {
    c["control"]["decimation"] = 1;
    c["estimation"]["no_command_count"] = 3;
    c["estimation"]["start_threshold"] = 2.0;  // never IN_AIR
  });
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  tick(c);
  tick(c);
  ASSERT_EQ(c.runtime().contactDetectionMode, pointfoot::PRE_DETECT);
  c.cmdVelCallback(twist(0.5, 0, 0, 0));
  tick(c);
  EXPECT_EQ(c.runtime().contactDetectionMode, pointfoot::PRE_DETECT);  // PRE_DETECT ignores commands
  c.cmdVelCallback(twist(0, 0, 0, 0));
  tick(c);
  tick(c);
  ASSERT_EQ(c.runtime().contactDetectionMode, pointfoot::DETECT);
  c.cmdVelCallback(twist(0.5, 0, 0, 0));
  tick(c);
  EXPECT_EQ(c.runtime().contactDetectionMode, pointfoot::DONT_DETECT);
}

TEST(Walk, OpenEstimationOffStaysDontDetect) {
  PolicyTree tree;
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) {
    c["control"]["decimation"] = 1;
    c["estimation"]["open_estimation"] = 0;
  });
  DiagRecorder rec;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  for (int t = 0; t < 20; ++t) tick(c);
  EXPECT_EQ(c.runtime().contactDetectionMode, pointfoot::DONT_DETECT);
  EXPECT_EQ(rec.count("contact", 0), 1u);
}

TEST(Walk, ModelVariants) {
  PolicyTree tree;
  {
    // sorlc: no vertical-acceleration term; the trailer shows the xy threshold.
    FakeHW hw;
    sorlc::PointfootWalk c;
    ASSERT_TRUE(initController(c, hw));
    c.starting(quor::Time());
    hw.setPositions(kStandPose);
    for (int t = 0; t < 5; ++t) tick(c);
    EXPECT_EQ(c.runtime().minImuAccZ, 0.0f);
    EXPECT_FLOAT_EQ(c.debugData()[42], c.runtime().imuAccXyThreshold);
    EXPECT_FLOAT_EQ(c.runtime().imuAccXyThreshold, 3.0f);
  }
  {
    // sorla: stand-type walk, three commands, no contact estimation.
    DiagRecorder rec;
    FakeHW hw;
    sorla::PointfootWalk c;
    ASSERT_TRUE(initController(c, hw));
    c.starting(quor::Time());
    c.cmdVelCallback(twist(0.4, 0.2, -0.5, 0.7));
    hw.setPositions(kStandPose);
    tick(c);
    EXPECT_EQ(c.runtime().commands.size(), 3u);
    EXPECT_FLOAT_EQ(c.runtime().commands[0], static_cast<float>(0.4 * 1.5));
    EXPECT_FLOAT_EQ(c.runtime().commands[2], static_cast<float>(-0.5 * static_cast<double>(0.8f)));
    EXPECT_EQ(c.userCommand().z, 0.0);
    EXPECT_EQ(c.debugData().size(), 36u);
    EXPECT_EQ(rec.count("contact", 0), 0u);
    EXPECT_EQ(rec.count("walk", 1), 1u);
  }
}

TEST(Walk, LeavingInAirTiltedKeepsThePose) {
  PolicyTree tree;
  tree.useModel("echo_contact.onnx", "kest1a_pointfoot_walk", "policy_walk", "one_hot_encoder.onnx");
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) { c["control"]["decimation"] = 1; });
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  std::vector<float> q = kStandPose;
  q[0] = 0.9f;
  hw.setPositions(q);
  for (int t = 0; t <= 5; ++t) tick(c);
  ASSERT_TRUE(c.runtime().inAir);
  // Put down on a slope: pitch 0.6 rad fails the level test.
  const double h = 0.3;
  hw.setImu(std::cos(h), 0, std::sin(h), 0);
  q[0] = 0.1f;
  hw.setPositions(q);
  for (int t = 6; t < 12; ++t) tick(c);
  EXPECT_EQ(c.runtime().contactDetectionMode, pointfoot::DONT_DETECT);
  EXPECT_TRUE(c.runtime().inAir);
  EXPECT_EQ(hw.cmd().kp[0], 5.0f);
}
