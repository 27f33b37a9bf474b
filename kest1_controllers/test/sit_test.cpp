#include "support.h"

using namespace testing_pf;

namespace {

std::shared_ptr<const quor::geometry_msgs::Twist> sitCommand(double z) {
  auto m = std::make_shared<quor::geometry_msgs::Twist>();
  m->linear.z = z;
  return m;
}

enum Phase { kNone, kPolicy, kInterp, kDamp };

struct SitRun {
  std::vector<Phase> phase;      // per tick
  std::vector<float> firstQ;     // q of each tick
  std::vector<double> progress;  // raw progress after each tick
};

// Runs a sit controller until done (or maxTicks), recording what each tick wrote.
SitRun runSit(pointfoot::SitController& c, FakeHW& hw, int maxTicks, int rawIndex) {
  SitRun r;
  for (int t = 0; t < maxTicks && !c.done(); ++t) {
    hw.joint_cmd->kp.assign(6, -1.0f);
    c.update(quor::Time(), quor::Duration());
    const auto& cmd = hw.cmd();
    Phase p = kNone;
    if (cmd.kp[0] == 45.0f) p = kPolicy;
    if (cmd.kp[0] == 190.0f) p = kInterp;
    if (cmd.kp[0] == 0.0f && cmd.kd[0] == 6.0f) p = kDamp;
    r.phase.push_back(p);
    r.firstQ.push_back(cmd.q[0]);
    r.progress.push_back(c.runtime().rawCommand[rawIndex]);
  }
  return r;
}

// First and last tick of a phase (-1 when absent).
std::pair<int, int> span(const SitRun& r, Phase p) {
  int first = -1, last = -1;
  for (int i = 0; i < static_cast<int>(r.phase.size()); ++i)
    if (r.phase[i] == p) {
      if (first < 0) first = i;
      last = i;
    }
  return {first, last};
}

}  // namespace

TEST(Sit, ScheduleForSitCommands) {
  PolicyTree tree;
  struct Case {
    double c;
    std::pair<int, int> policy, interp;
    int capture, damp;
  };
  const std::vector<float> pose{0.1f, 0.2f, 0.8f, -0.1f, -0.2f, -0.8f};
  const std::vector<float> sit{0.2f, -1.0f, 1.3f, -0.2f, 1.0f, -1.3f};
  for (const Case& k : std::vector<Case>{{0, {0, 1499}, {1501, 2700}, 1500, 2900},
                                         {1, {0, 2999}, {3001, 4200}, 3000, 4400},
                                         {-1, {-1, -1}, {1, 1200}, 0, 1400},
                                         {0.123, {0, 1684}, {1686, 2884}, 1685, 3085}}) {
    DiagRecorder rec;
    FakeHW hw;
    kest1a::PointfootSit c;
    ASSERT_TRUE(initController(c, hw, "sitter"));
    c.cmdVelCallback(sitCommand(k.c));
    c.starting(quor::Time());
    hw.setPositions(pose);
    SitRun r = runSit(c, hw, 6000, 3);
    ASSERT_TRUE(c.done()) << k.c;
    EXPECT_EQ(span(r, kPolicy), k.policy) << k.c;
    EXPECT_EQ(span(r, kInterp), k.interp) << k.c;
    EXPECT_EQ(span(r, kDamp), std::make_pair(k.damp, k.damp)) << k.c;
    EXPECT_EQ(r.phase[k.capture], kNone) << k.c;
    EXPECT_EQ(c.startPose()[2], pose[2]);
    // First interpolation command is the captured pose; the fraction grows by
    // 1/1200 a tick (a whole window ends 1/1200 short of the sit pose).
    EXPECT_FLOAT_EQ(r.firstQ[k.interp.first], pose[0]);
    const double f = (k.interp.second - k.interp.first) / 1200.0;
    EXPECT_NEAR(r.firstQ[k.interp.second], pose[0] * (1 - f) + sit[0] * f, 1e-6);
    EXPECT_EQ(hw.cmd().kd, std::vector<float>(6, 6.0f));
    EXPECT_EQ(rec.count("sit", 0), 1u);
    EXPECT_EQ(rec.count("sit", 1), 1u);
    EXPECT_EQ(rec.diags.back().message, "sitter");
    // Progress value: slope by sign of c, limited to 0.5.
    const double slope = k.c >= 0 ? 0.00025 : 0.00038;
    const int full = k.c >= 0 ? 2000 : 1316;
    if (static_cast<int>(r.progress.size()) > full) {
      EXPECT_DOUBLE_EQ(r.progress[full], 0.5) << k.c;
      EXPECT_DOUBLE_EQ(r.progress[full - 1], (full - 1) * slope) << k.c;
    }
    // After the damping step nothing changes any more.
    const int64_t n = c.tickCount();
    hw.joint_cmd->kp.assign(6, -1.0f);
    c.update(quor::Time(), quor::Duration());
    EXPECT_EQ(c.tickCount(), n);
    EXPECT_EQ(hw.cmd().kp[0], -1.0f);
  }
}

TEST(Sit, SitCommandIsLimitedAndKeptAcrossRuns) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootSit c;
  ASSERT_TRUE(initController(c, hw));
  c.cmdVelCallback(sitCommand(-2.0));  // limited to -1: capture on tick 0
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  SitRun r = runSit(c, hw, 3000, 3);
  EXPECT_EQ(r.phase.size(), 1401u);
  c.starting(quor::Time());  // new run, same c, default start pose again
  EXPECT_EQ(c.startPose()[2], 0.9);
  r = runSit(c, hw, 3000, 3);
  EXPECT_EQ(r.phase.size(), 1401u);
}

TEST(Sit, ModelSchedules) {
  PolicyTree tree;
  {
    // sorlc: fixed schedule, no operator input.
    FakeHW hw;
    sorlc::PointfootSit c;
    ASSERT_TRUE(initController(c, hw));
    c.cmdVelCallback(sitCommand(1.0));
    c.starting(quor::Time());
    hw.setPositions(kStandPose);
    SitRun r = runSit(c, hw, 6000, 3);
    EXPECT_EQ(span(r, kDamp).first, 2900);
    EXPECT_EQ(span(r, kInterp), std::make_pair(1501, 2700));
  }
  {
    // sorla: policy below 1200 ticks, then damping; third raw command falls.
    DiagRecorder rec;
    FakeHW hw;
    sorla::PointfootSit c;
    ASSERT_TRUE(initController(c, hw));
    c.starting(quor::Time());
    hw.setPositions(kStandPose);
    SitRun r = runSit(c, hw, 6000, 2);
    EXPECT_EQ(span(r, kPolicy), std::make_pair(0, 1199));
    EXPECT_EQ(span(r, kInterp).first, -1);
    EXPECT_EQ(span(r, kDamp).first, 1200);
    EXPECT_DOUBLE_EQ(r.progress[1000], 1.32 - 0.0005 * 1000);
    EXPECT_EQ(c.runtime().rawCommand[3], 0.0);
    EXPECT_EQ(rec.count("sit", 1), 1u);
  }
}

TEST(Sit, PolicyCommandsUsePositionZScales) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootSit c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  for (int t = 0; t <= 8; ++t) c.update(quor::Time(), quor::Duration());
  // Tick 8 sees the progress value of tick 7, scaled by ang_vel_yaw.
  EXPECT_FLOAT_EQ(c.runtime().commands[3], static_cast<float>(7 * 0.00025 * static_cast<double>(0.8f)));
  EXPECT_EQ(c.runtime().commands[2], 0.0);
}
