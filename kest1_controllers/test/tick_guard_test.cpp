// The refusal gate's log on readings that flip between good and refused:
// at most one ERROR (and one reset line) a second per controller, each ERROR
// counting the ticks held since the one before, while every tick is still
// judged on its own (refused ticks write nothing, every recovery resets).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "kest1_controllers/common/tick_guard.h"

namespace {

using Clock = quor::robot_common::FiniteGate::Clock;

const std::vector<std::string> kJoints = {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint",
                                          "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"};

quor::controller_msgs::JointState goodState() {
  quor::controller_msgs::JointState s;
  s.na = 6;
  s.q = {0.0f, 0.5f, 1.0f, 0.0f, -0.5f, -1.0f};
  s.v = std::vector<float>(6, 0.2f);
  s.vd = std::vector<float>(6, 0.0f);
  s.tau = std::vector<float>(6, 1.0f);
  return s;
}

enum class Bad { NonFinite, Impossible, Mixed };

quor::controller_msgs::JointState badState(Bad kind, int tick) {
  quor::controller_msgs::JointState s = goodState();
  const bool nonFinite = kind == Bad::NonFinite || (kind == Bad::Mixed && tick % 3 == 0);
  if (nonFinite) s.q[1] = std::numeric_limits<float>::quiet_NaN();
  else s.v[2] = 144.665f;  // a knee far beyond what it can turn at
  return s;
}

struct Pattern {
  const char* name;
  std::function<bool(int)> bad;  // tick k (2 ms each) is refused
  Bad kind;
};

// Counts of the "(N ticks held)" ERROR lines in order, and the number of
// reset lines.
struct LogLines {
  std::vector<unsigned long long> held;
  size_t resets = 0;
};
LogLines parse(const std::string& log) {
  LogLines out;
  static const std::regex error("no command written \\((\\d+) ticks held\\)");
  static const std::regex reset("inputs good again, filters and histories reset \\((\\d+) resets");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), error); it != std::sregex_iterator(); ++it)
    out.held.push_back(std::stoull((*it)[1].str()));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), reset); it != std::sregex_iterator(); ++it) ++out.resets;
  return out;
}

}  // namespace

TEST(TickGuardLog, FlippingReadingsLogAtMostOnceASecond) {
  const int ticks = 5000;  // 10 s at 500 Hz
  const std::vector<Pattern> patterns = {
      {"flips every tick", [](int k) { return k % 2 == 1; }, Bad::Impossible},
      {"flips every tick, non-finite", [](int k) { return k % 2 == 0; }, Bad::NonFinite},
      {"flips every tick, both kinds", [](int k) { return k % 2 == 0; }, Bad::Mixed},
      {"two refused, one good", [](int k) { return k % 3 != 2; }, Bad::Impossible},
      {"100 ms refused every 300 ms", [](int k) { return k % 150 < 50; }, Bad::Impossible},
      {"refused throughout", [](int) { return true; }, Bad::Impossible},
      {"one refused tick every 0.8 s", [](int k) { return k % 400 == 7; }, Bad::NonFinite},
  };
  for (const Pattern& p : patterns) {
    pointfoot::TickGuard guard;
    guard.setBounds(pointfoot::JointBounds::forJoints(kJoints, ""));
    const Clock::time_point t0 = Clock::now();
    // Reference: a line is due at a refused tick when none was written in
    // the second before; it counts the refused ticks since the last line.
    std::vector<unsigned long long> expected;
    bool anyLine = false;
    int lastLine = 0;
    unsigned long long since = 0;
    size_t recoveries = 0, refused = 0;
    bool wasBad = false;
    testing::internal::CaptureStderr();
    for (int k = 0; k < ticks; ++k) {
      const bool bad = p.bad(k);
      const Clock::time_point now = t0 + std::chrono::milliseconds(2 * k);
      const bool ok = guard.begin(bad ? badState(p.kind, k) : goodState(), nullptr, "walk", true, now);
      EXPECT_EQ(ok, !bad) << p.name << " tick " << k;
      EXPECT_EQ(guard.recovered(), !bad && wasBad) << p.name << " tick " << k;
      if (guard.recovered()) ++recoveries;
      if (bad) {
        ++refused;
        ++since;
        if (!anyLine || k - lastLine >= 500) {
          expected.push_back(since);
          since = 0;
          anyLine = true;
          lastLine = k;
        }
      }
      wasBad = bad;
    }
    const LogLines lines = parse(testing::internal::GetCapturedStderr());
    EXPECT_LE(lines.held.size(), 10u) << p.name;
    EXPECT_EQ(lines.held, expected) << p.name;
    EXPECT_LE(lines.resets, 10u) << p.name;
    EXPECT_EQ(lines.resets > 0, recoveries > 0) << p.name;
    EXPECT_EQ(guard.rejected(), refused) << p.name;
  }
}
