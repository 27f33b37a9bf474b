#include "support.h"

using namespace testing_pf;

namespace {
const std::vector<float> kTarget{0.0f, 0.0f, 0.9f, 0.0f, 0.0f, -0.9f};
}  // namespace

TEST(Prepare, TwoSecondRampThenGoal) {
  DiagRecorder rec;
  FakeHW hw;
  hw.update_rate = 500.0;
  kest1a::PointfootPrepare c;
  ASSERT_TRUE(initController(c, hw, "prep"));
  c.starting(quor::Time());
  ASSERT_EQ(rec.count("prepare", 0), 1u);

  tick(c);  // no joint data: nothing written, ramp does not move
  EXPECT_EQ(c.fraction(), 0.0);
  EXPECT_TRUE(hw.cmd().q.empty());

  const std::vector<float> start{0.3f, -0.2f, 0.1f, -0.3f, 0.2f, -0.1f};
  hw.setPositions(start);
  int writes = 0;
  for (int t = 0; t < 1001; ++t) {
    hw.joint_cmd->kp.assign(6, -1.0f);
    tick(c);
    if (hw.cmd().kp[0] == 140.0f) {
      ++writes;
      if (t == 0) {
        EXPECT_EQ(hw.cmd().q, start);
      }
      EXPECT_EQ(hw.cmd().kd, std::vector<float>(6, 4.0f));
      EXPECT_EQ(hw.cmd().v, std::vector<float>(6, 0.0f));
    }
    if (t < 1000) {
      EXPECT_EQ(rec.count("prepare", 1), 0u) << t;
    }
    // the joints have moved elsewhere: the start pose is not re-read
    if (t == 10) hw.setPositions(kTarget);
  }
  EXPECT_EQ(writes, 1000);
  EXPECT_EQ(rec.count("prepare", 1), 1u);
  EXPECT_NEAR(hw.cmd().q[0], 0.3 * 0.001, 1e-6);  // last ramp tick at f = 0.999
  for (int t = 0; t < 5; ++t) tick(c);
  EXPECT_EQ(rec.count("prepare", 1), 1u);

  // Restart mid-ramp: new start pose, code 0 and later code 1 again.
  c.starting(quor::Time());
  tick(c);
  EXPECT_EQ(hw.cmd().q, kTarget);
  for (int t = 0; t < 999; ++t) tick(c);
  EXPECT_EQ(rec.count("prepare", 1), 1u);
  tick(c);
  EXPECT_EQ(rec.count("prepare", 0), 2u);
  EXPECT_EQ(rec.count("prepare", 1), 2u);
}

TEST(Prepare, RampFollowsTheRateAndSkipsOddStates) {
  DiagRecorder rec;
  FakeHW hw;
  hw.update_rate = 100.0;  // 200 ticks
  sorlb::PointfootPrepare c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(std::vector<float>(8, 0.0f));  // more joints than the pose
  tick(c);
  EXPECT_EQ(c.fraction(), 0.0);
  hw.setPositions(kTarget);
  for (int t = 0; t < 201; ++t) tick(c);
  EXPECT_EQ(rec.count("prepare", 1), 1u);
}

TEST(Damping, CodesAndCommand) {
  DiagRecorder rec;
  FakeHW hw;
  kest1a::PointfootDamping c;
  ASSERT_TRUE(initController(c, hw, "limp"));
  c.starting(quor::Time());
  ASSERT_EQ(rec.diags.size(), 1u);
  EXPECT_EQ(rec.diags[0].frame, "damping");
  EXPECT_EQ(rec.diags[0].code, 0);

  testing::internal::CaptureStderr();
  tick(c);  // no joint data
  tick(c);
  std::string log = testing::internal::GetCapturedStderr();
  size_t first = log.find("No joint states available");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("No joint states available", first + 1), std::string::npos) << "one warning a second";
  EXPECT_EQ(rec.count("damping", 1), 0u);

  hw.setState(std::vector<float>(8, 0.3f), std::vector<float>(8, 1.0f), std::vector<float>(8, 2.0f));
  tick(c);
  EXPECT_EQ(rec.count("damping", 1), 0u);
  tick(c);  // the second tick with data
  EXPECT_EQ(rec.count("damping", 1), 1u);
  EXPECT_EQ(rec.diags.back().message, "limp");
  tick(c);
  EXPECT_EQ(rec.count("damping", 1), 1u);
  const auto& cmd = hw.cmd();
  EXPECT_EQ(cmd.kp, std::vector<float>(8, 0.0f));
  EXPECT_EQ(cmd.kd, std::vector<float>(8, 6.0f));
  EXPECT_EQ(cmd.q, std::vector<float>(8, 0.0f));
  EXPECT_EQ(cmd.mode, std::vector<uint8_t>(8, 0));

  c.stopping(quor::Time());
  c.starting(quor::Time());
  tick(c);
  tick(c);
  EXPECT_EQ(rec.count("damping", 0), 2u);
  EXPECT_EQ(rec.count("damping", 1), 2u);
}

TEST(Damping, CommandOfAnotherSizeIsLeftAlone) {
  FakeHW hw;
  sorlc2::PointfootDamping c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(std::vector<float>(6, 0.0f));
  // A newer state with more joints than the command holds.
  auto s = std::make_shared<quor::controller_msgs::JointState>();
  s->na = 8;
  s->q.assign(8, 0.0f);
  hw.joint_state_buffer.writeNonRT(std::shared_ptr<const quor::controller_msgs::JointState>(s));
  tick(c);
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(6, 0.0f));
}
