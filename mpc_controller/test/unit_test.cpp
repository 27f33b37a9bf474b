// Tables of the loop's small rules: contact from the gait, joystick axes,
// loop time, usable joint states.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "data_sets.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct ContactCase {
  double timeLeft, duration;
  double phase;  // NaN: not a number expected
  int contact, state;
};

TEST(Contact, DerivedFromGait) {
  const ContactCase cases[] = {
      {0.0, 0.2, 1.0, 1, 1},     // no time left: in contact
      {0.0, 0.0, kNaN, 1, 1},    // no duration: 0/0, counts as contact
      {0.1, 0.2, 0.5, 0, 0},     // half way
      {0.2, 0.2, 0.0, 0, 0},     // phase start
      {0.15, 0.2, 0.25, 0, 0},
      {0.05, 0.0, -kInf, 0, 1},  // not finite: contact state 1, no undefined conversion
      {kNaN, 0.2, kNaN, 1, 1},
      {-0.2, 0.2, 2.0, 1, 2},    // past the end: truncated toward zero
      {0.3, 0.2, -0.5, 0, 0},
      {0.7, 0.2, -2.5, 0, -2},
      {-1e300, 1e-300, kInf, 1, 1},
  };
  for (const auto& c : cases) {
    const LegContact r = deriveContact(c.timeLeft, c.duration);
    if (std::isnan(c.phase))
      EXPECT_TRUE(std::isnan(r.phase)) << c.timeLeft << "/" << c.duration;
    else
      EXPECT_DOUBLE_EQ(r.phase, c.phase) << c.timeLeft << "/" << c.duration;
    EXPECT_EQ(r.contact, c.contact) << c.timeLeft << "/" << c.duration;
    EXPECT_EQ(r.state, c.state) << c.timeLeft << "/" << c.duration;
  }
}

TEST(Joystick, MissingOrNonFiniteAxesCountAsZero) {
  quor::sensor_msgs::Joy joy;
  joy.axes = {0.25f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_DOUBLE_EQ(joyAxis(joy, 0), 0.25);
  EXPECT_DOUBLE_EQ(joyAxis(joy, 1), -1.0);
  EXPECT_DOUBLE_EQ(joyAxis(joy, 2), 0.0);
  EXPECT_DOUBLE_EQ(joyAxis(joy, 3), 0.0);
  joy.axes.clear();
  EXPECT_DOUBLE_EQ(joyAxis(joy, 0), 0.0);
}

TEST(LoopTime, MillisecondsInSigned64Bit) {
  struct Case {
    time_t rs;
    long rn;
    time_t ns;
    long nn;
    double ms;
  } cases[] = {
      {10, 999999999, 11, 1, 2e-6},
      {10, 0, 10, 1000000, 1.0},
      {0, 0, 3000000000, 500000, 3000000000000.5},  // beyond 32-bit seconds x 1e9
      {5, 500, 4, 0, -1000.0005},
      {7, 0, 7, 0, 0.0},
  };
  for (const auto& c : cases) {
    struct timespec ref {c.rs, c.rn}, now {c.ns, c.nn};
    EXPECT_NEAR(millisecondsSince(ref, now), c.ms, std::abs(c.ms) * 1e-15 + 1e-12) << c.rs << "." << c.rn;
  }
}

TEST(JointState, UsableNeedsSixFiniteEntries) {
  struct Case {
    size_t q, v, tau;
    float bad;
    bool usable;
  } cases[] = {
      {6, 6, 6, 0.f, true},   {12, 6, 8, 0.f, true},  {3, 3, 3, 0.f, false}, {6, 5, 6, 0.f, false},
      {6, 6, 0, 0.f, false},  {5, 6, 6, 0.f, false},  {6, 6, 6, NAN, false}, {6, 6, 6, INFINITY, false},
  };
  for (const auto& c : cases) {
    auto s = sixJointState();
    s.q.assign(c.q, 0.1f);
    s.v.assign(c.v, 0.f);
    s.tau.assign(c.tau, 0.f);
    if (c.bad != 0.f || std::isnan(c.bad)) s.v[5] = c.bad;
    EXPECT_EQ(usableJointState(s), c.usable) << c.q << " " << c.v << " " << c.tau << " " << c.bad;
  }
}

TEST(DataSets, StartValues) {
  DataSets ds;
  EXPECT_EQ(ds.measuredState.jointState.na, 6u);
  EXPECT_EQ(ds.measuredState.jointState.q.size(), 6u);
  EXPECT_EQ(ds.measuredState.jointState.vd.size(), 6u);
  EXPECT_EQ(ds.userCmd.mode, 2);
  EXPECT_EQ(ds.jointCmd.na, 6u);
  for (auto* v : {&ds.jointCmd.q, &ds.jointCmd.v, &ds.jointCmd.tau, &ds.jointCmd.kp, &ds.jointCmd.kd})
    EXPECT_EQ(*v, std::vector<float>(6, 0.f));
  EXPECT_EQ(ds.jointCmd.mode, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(ds.estimatedState.contactPhase[0], 0.0);
  EXPECT_EQ(ds.gaitData.phaseDuration[1], 0.0);
  // Both buffers start with a default message in their real-time slot.
  EXPECT_FALSE(ds.mpcData.mpc_input.readFromRT()->updated);
  EXPECT_FALSE(ds.mpcData.mpc_output.readFromRT()->updated);
}

}  // namespace
