// Prepare and damping controllers of the sole-foot and wheel-foot robots.
#include "foot_support.h"
#include "kest1_controllers/kest1a/solefoot/damping/kest1a_solefoot_damping.h"
#include "kest1_controllers/kest1a/solefoot/prepare/kest1a_solefoot_prepare.h"
#include "kest1_controllers/kest1a/wheelfoot/damping/kest1a_wheelfoot_damping.h"
#include "kest1_controllers/kest1a/wheelfoot/prepare/kest1a_wheelfoot_prepare.h"

using namespace testing_foot;

namespace {

const std::vector<float> kStart{0.2f, -0.3f, 0.4f, 0.5f, -0.2f, 0.3f, -0.4f, -0.5f};

// One run of a prepare controller at 500 Hz from kStart: 1000 ramp cycles,
// the goal on the next, a fall afterwards.
template <class C>
void prepareRun(const std::vector<double>& target, float kp, float kd, bool wheels) {
  DiagRecorder rec;
  FakeHW hw;
  C c;
  ASSERT_TRUE(initController(c, hw, "prep"));
  EXPECT_TRUE(c.hasTopics());
  setAttitude(hw, 0, 0);
  hw.setPositions(kStart);
  c.starting(quor::Time());
  ASSERT_EQ(rec.count("prepare", 0), 1u);
  tick(c);
  for (size_t i = 0; i < 8; ++i) {
    const bool wheel = wheels && (i + 1) % 4 == 0;
    EXPECT_FLOAT_EQ(hw.cmd().q[i], wheel ? 0.0f : kStart[i]) << i;
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], wheel ? 0.0f : kp);
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], wheel ? 1.0f : kd);
  }
  // The start pose is measured once: later states do not move the ramp.
  hw.setPositions(std::vector<float>(8, 0.0f));
  tick(c, 998);
  EXPECT_EQ(rec.count("prepare", 1), 0u);
  for (size_t i = 0; i < 8; ++i) {
    if (wheels && (i + 1) % 4 == 0) continue;
    double s = 0;
    for (int k = 0; k < 998; ++k) s += 1.0 / 1000;
    EXPECT_FLOAT_EQ(hw.cmd().q[i], static_cast<float>((1 - s) * kStart[i] + s * target[i])) << i;
  }
  tick(c);  // the 1000th ramp cycle
  EXPECT_EQ(rec.count("prepare", 1), 0u);
  tick(c);
  EXPECT_EQ(rec.count("prepare", 1), 1u);
  EXPECT_TRUE(c.prepareDone());
  tick(c, 3);
  EXPECT_EQ(rec.count("prepare", 1), 1u);

  // A fall: damping once, reported once; righting does not end it.
  setAttitude(hw, 0, 0.9);
  tick(c, 3);
  EXPECT_EQ(rec.count("fallover", -1), 1u);
  EXPECT_EQ(rec.diags.back().level, 2);
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(8, 6.0f));
  EXPECT_EQ(hw.cmd().kp, std::vector<float>(8, 0.0f));
  setAttitude(hw, 0, 0);
  tick(c, 3);
  EXPECT_EQ(hw.cmd().kd, std::vector<float>(8, 6.0f));
  EXPECT_TRUE(c.fallen());

  // A new start ramps again from the pose measured then.
  hw.setPositions(kStart);
  c.starting(quor::Time());
  EXPECT_FALSE(c.fallen());
  tick(c);
  EXPECT_FLOAT_EQ(hw.cmd().q[0], kStart[0]);
  EXPECT_FLOAT_EQ(hw.cmd().kp[0], kp);
  EXPECT_EQ(rec.count("prepare", 0), 2u);
}

}  // namespace

TEST(FootPrepare, SolefootRampGoalAndFall) {
  prepareRun<kest1a::SolefootPrepare>({0, 0.6, 1.2, -0.7, 0, -0.6, -1.2, -0.7}, 200.0f, 1.5f, false);
}

TEST(FootPrepare, WheelfootRampGoalAndFall) {
  prepareRun<kest1a::WheelfootPrepare>({0, 0, 1.36, 0, 0, 0, -1.36, 0}, 50.0f, 6.0f, true);
}

TEST(FootPrepare, WaitsForEightJointsAndFollowsTheRate) {
  DiagRecorder rec;
  FakeHW hw;
  hw.update_rate = 250;
  kest1a::WheelfootPrepare c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(std::vector<float>(6, 0.1f));
  testing::internal::CaptureStderr();
  tick(c, 3);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "No joint states available"));
  EXPECT_DOUBLE_EQ(c.rampFraction(), 0.0);
  hw.setPositions(kStart);
  tick(c, 500);
  EXPECT_EQ(rec.count("prepare", 1), 0u);
  tick(c);
  EXPECT_EQ(rec.count("prepare", 1), 1u);
}

TEST(FootPrepare, WheelfootFoldedHipsCountAsFall) {
  // The wheel-foot fall test reads the commanded hips: a run that ends with
  // both hips folded and the body pitched 0.6 rad is a fall.
  DiagRecorder rec;
  FakeHW hw;
  hw.update_rate = 2;
  kest1a::WheelfootPrepare c;
  ASSERT_TRUE(initController(c, hw));
  setAttitude(hw, 0.6, 0);
  hw.setPositions(kStart);
  c.starting(quor::Time());
  tick(c, 6);
  ASSERT_TRUE(c.prepareDone());
  EXPECT_EQ(rec.count("fallover", -1), 0u);  // prepare pose: hips 0
  hw.joint_cmd->q[1] = 1.2f;
  hw.joint_cmd->q[5] = -1.2f;
  tick(c);
  EXPECT_EQ(rec.count("fallover", -1), 1u);
}

TEST(FootDamping, SameCommandAndCodesAsThePointFoot) {
  for (int foot = 0; foot < 2; ++foot) {
    DiagRecorder rec;
    FakeHW hw;
    std::unique_ptr<quor::robot_common::RobotController> c;
    if (foot == 0)
      c.reset(new kest1a::SolefootDamping);
    else
      c.reset(new kest1a::WheelfootDamping);
    ASSERT_TRUE(initController(*c, hw, "limp"));
    c->starting(quor::Time());
    tick(*c);  // no joint data
    hw.setState(std::vector<float>(8, 0.3f), std::vector<float>(8, 1.0f), std::vector<float>(8, 2.0f));
    tick(*c, 3);
    EXPECT_EQ(rec.count("damping", 0), 1u);
    EXPECT_EQ(rec.count("damping", 1), 1u);
    EXPECT_EQ(rec.diags.back().message, "limp");
    EXPECT_EQ(hw.cmd().kd, std::vector<float>(8, 6.0f));
    EXPECT_EQ(hw.cmd().kp, std::vector<float>(8, 0.0f));
    EXPECT_EQ(hw.cmd().q, std::vector<float>(8, 0.0f));
  }
}
