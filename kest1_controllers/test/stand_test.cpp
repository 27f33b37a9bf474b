#include <thread>

#include "quor/testing/proc.h"
#include "support.h"

using namespace testing_pf;

TEST(Stand, HandsOverAfterOneSecond) {
  PolicyTree tree;
  DiagRecorder rec;
  FakeHW hw;
  kest1a::PointfootStand c;
  ASSERT_TRUE(initController(c, hw, "stand_ctrl"));
  // The second counts from starting(), so the test's clock starts before it.
  const auto start = std::chrono::steady_clock::now();
  c.starting(quor::Time());
  ASSERT_EQ(rec.diags.size(), 1u);
  EXPECT_EQ(rec.diags[0].frame, "stand");
  EXPECT_EQ(rec.diags[0].code, 0);
  EXPECT_EQ(rec.diags[0].message, "stand_ctrl");
  hw.setPositions(kStandPose);

  int ticks = 0;
  while (!c.handedOver() && ticks < 2000) {
    tick(c);
    ++ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(c.handedOver());
  EXPECT_GT(elapsed, 1.0);
  EXPECT_LT(elapsed, 1.0 + 0.5 * quortest::timeScale());
  EXPECT_EQ(rec.count("stand", 1), 1u);
  EXPECT_EQ(&c.currentRuntime(), &c.standRuntime());
  EXPECT_EQ(c.standRuntime().gaitPhase, 0.0);

  // The stand policy's first step comes on the next multiple of its decimation.
  while (ticks % 4 != 0) {
    tick(c);
    ++ticks;
    EXPECT_EQ(c.standRuntime().gaitPhase, 0.0);
  }
  tick(c);
  EXPECT_NEAR(c.standRuntime().gaitPhase, 0.04, 1e-12);
  for (int i = 0; i < 10; ++i) tick(c);
  EXPECT_EQ(rec.count("stand", 1), 1u);  // once per start

  // A restart goes back to the pre-stand policy and reports code 0 again.
  c.starting(quor::Time());
  EXPECT_FALSE(c.handedOver());
  EXPECT_EQ(&c.currentRuntime(), &c.preStandRuntime());
  EXPECT_EQ(rec.count("stand", 0), 2u);
}

TEST(Stand, DecimationWindowAndOffsets) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootStand c;
  ASSERT_TRUE(initController(c, hw));
  c.imuOffsetCallback(offsets({0.1}));
  c.imuOffsetCallback(offsets({0.02, -0.01, 0.5}));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  const auto& env = c.preStandRuntime();
  std::vector<double> phase;
  for (int t = 0; t < 6; ++t) {
    tick(c);
    phase.push_back(env.gaitPhase);
    // Every tick's command stays within the torque window at rest.
    for (int i = 0; i < 6; ++i) {
      const double torque = 45.0 * (hw.cmd().q[i] - kStandPose[i]);
      EXPECT_LE(std::abs(torque), 20.0 + 1e-3);
      EXPECT_EQ(hw.cmd().kp[i], 45.0f);
      EXPECT_EQ(hw.cmd().mode[i], 0);
    }
  }
  EXPECT_NEAR(phase[3], 0.04, 1e-12);
  EXPECT_NEAR(phase[4], 0.08, 1e-12);
  EXPECT_EQ(env.imuRollOffset, 0.02);
  EXPECT_EQ(env.imuPitchOffset, -0.01);
  EXPECT_EQ(c.debugData().size(), 36u);
  for (double a : env.lastActions) EXPECT_LE(std::abs(a), 5.0);
}

TEST(Stand, EveryModelVariantRuns) {
  PolicyTree tree;
  std::vector<std::unique_ptr<pointfoot::StandController>> all;
  all.emplace_back(new kest1a::PointfootStand);
  all.emplace_back(new sorla::PointfootStand);
  all.emplace_back(new sorlb::PointfootStand);
  all.emplace_back(new sorlc2::PointfootStand);
  for (auto& c : all) {
    FakeHW hw;
    ASSERT_TRUE(initController(*c, hw)) << c->traits().token;
    c->starting(quor::Time());
    hw.setPositions(kStandPose);
    tick(*c);
    EXPECT_EQ(hw.cmd().kp[0], 45.0f) << c->traits().token;
  }
}
