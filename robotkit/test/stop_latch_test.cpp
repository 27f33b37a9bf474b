// The back-ends' own emergency stop, as a table of message sequences: what
// latches it, what ends it and what must never do either.
#include "robotkit/stop_latch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using robotkit::StopButtons;
using robotkit::StopLatch;
using Joy = StopLatch::Joy;

namespace {

// One step: buttons held ("L1 X"), an outside stop level ("out 2"), the
// commands in force going to damping ("damped"), or a message with only
// `n` buttons ("short n L1 X").
struct Step {
  std::string what;
  bool active_after;
};

std::vector<int32_t> buttons(const std::string& held, size_t n = 18) {
  std::vector<int32_t> b(n, 0);
  const StopButtons d;
  auto set = [&](int i) {
    if (static_cast<size_t>(i) < n) b[static_cast<size_t>(i)] = 1;
  };
  if (held.find("L1") != std::string::npos) set(d.l1);
  if (held.find("X") != std::string::npos) set(d.x);
  if (held.find("B") != std::string::npos) set(d.b);
  if (held.find("R1") != std::string::npos) set(d.r1);
  if (held.find("L2") != std::string::npos) set(d.l2);
  if (held.find("R2") != std::string::npos) set(d.r2);
  if (held.find("A") != std::string::npos) set(0);
  if (held.find("Y") != std::string::npos) set(d.y);
  return b;
}

void apply(StopLatch& s, const std::string& step) {
  if (step.rfind("out ", 0) == 0) {
    s.onOutside(std::stoi(step.substr(4)));
  } else if (step == "damped") {
    s.commandsDamped();
  } else if (step.rfind("short ", 0) == 0) {
    const size_t sp = step.find(' ', 6);
    const size_t n = std::stoul(step.substr(6, sp - 6));
    const auto b = buttons(sp == std::string::npos ? "" : step.substr(sp + 1), n);
    s.onButtons(b.data(), b.size());
  } else {
    const auto b = buttons(step);
    s.onButtons(b.data(), b.size());
  }
}

TEST(StopLatch, LatchesAndEndsOnlyOnADeliberateAction) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"L1+X latches, L1+B after damping ends it",
       {{"L1 X", true}, {"", true}, {"damped", true}, {"L1 B", false}}},
      {"the stop outlasts its buttons and other combinations",
       {{"L1 X", true}, {"", true}, {"damped", true}, {"L1 A", true}, {"L1", true}, {"", true}}},
      {"X alone or L1 alone is no stop", {{"X", false}, {"L1", false}, {"A X", false}}},
      {"L1+X wins over L1+B and L1+A pressed with it", {{"L1 B X", true}, {"L1 A X", true}}},
      {"a release held through the stop needs a fresh press",
       {{"L1 B", false}, {"L1 B X", true}, {"damped", true}, {"L1 B", true}, {"", true}, {"L1 B", false}}},
      {"no release while the controllers never damped",
       {{"L1 X", true}, {"", true}, {"L1 B", true}, {"", true}, {"damped", true}, {"L1 B", false}}},
      {"calibration start combinations end it",
       {{"L1 X", true}, {"damped", true}, {"", true}, {"L1 R1", false}, {"L1 X", true}, {"damped", true},
        {"", true}, {"L2 R2", false}}},
      {"recover ends it, stand does not",
       {{"L1 X", true}, {"damped", true}, {"", true}, {"L1 Y", true}, {"", true}, {"L2 Y", false}}},
      {"outside level 2 latches and holds against L1+B",
       {{"out 2", true}, {"damped", true}, {"L1 B", true}, {"", true}, {"out 2", true}, {"L1 B", true}}},
      {"outside level 0 lifts the hold, not the latch",
       {{"out 2", true}, {"damped", true}, {"out 0", true}, {"", true}, {"L1 B", false}}},
      {"outside level 1 changes nothing", {{"out 1", false}, {"out 2", true}, {"out 1", true}, {"L1 B", true}}},
      {"outside level 0 without a stop changes nothing", {{"out 0", false}, {"L1 B", false}}},
      {"a new latch forgets the old damping",
       {{"L1 X", true}, {"damped", true}, {"", true}, {"L1 B", false}, {"L1 X", true}, {"", true},
        {"L1 B", true}}},
      {"a short message cannot invent a stop nor end one",
       {{"short 3 L1 X", false}, {"L1 X", true}, {"damped", true}, {"", true}, {"short 4 L1 B", true}}},
      {"a message just long enough for L1+X stops", {{"short 5 L1 X", true}}},
      {"a message without R1 reads it released", {{"L1 X", true}, {"damped", true}, {"", true},
                                                    {"short 6 L1 R1", true}, {"L1 B", false}}},
  };
  for (const Case& c : cases) {
    StopLatch s;
    int i = 0;
    for (const Step& st : c.steps) {
      apply(s, st.what);
      EXPECT_EQ(s.active(), st.active_after) << c.name << ", step " << i << " \"" << st.what << "\"";
      ++i;
    }
  }
}

TEST(StopLatch, RefusalsSayWhy) {
  StopLatch s;
  const auto stop = buttons("L1 X"), none = buttons(""), release = buttons("L1 B");
  EXPECT_EQ(s.onButtons(stop.data(), stop.size()), Joy::kStop);
  EXPECT_EQ(s.onButtons(none.data(), none.size()), Joy::kNone);
  EXPECT_EQ(s.onButtons(release.data(), release.size()), Joy::kUndamped);
  s.onOutside(2);
  s.commandsDamped();
  EXPECT_EQ(s.onButtons(none.data(), none.size()), Joy::kNone);
  EXPECT_EQ(s.onButtons(release.data(), release.size()), Joy::kHeld);
  EXPECT_EQ(s.onOutside(0), StopLatch::Outside::kReleased);
  EXPECT_EQ(s.onButtons(none.data(), none.size()), Joy::kNone);
  EXPECT_EQ(s.onButtons(release.data(), release.size()), Joy::kRelease);
  EXPECT_EQ(s.onButtons(stop.data(), 3), Joy::kShort);
  EXPECT_EQ(s.onButtons(nullptr, 0), Joy::kShort);
}

TEST(StopLatch, ButtonsFromTheMap) {
  StopButtons b;
  std::string why;
  ASSERT_TRUE(StopButtons::fromMap({{"L1", 10}, {"X", 11}, {"B", 12}}, &b, &why));
  EXPECT_EQ(b.l1, 10);
  EXPECT_EQ(b.x, 11);
  EXPECT_EQ(b.b, 12);
  EXPECT_EQ(b.r1, StopButtons().r1);  // missing: built in
  EXPECT_EQ(b.stopNeeds(), 12);
  StopButtons kept;
  EXPECT_FALSE(StopButtons::fromMap({{"L1", 10}}, &kept, &why));
  EXPECT_NE(why.find("\"X\""), std::string::npos) << why;
  EXPECT_EQ(kept.x, StopButtons().x);
  EXPECT_FALSE(StopButtons::fromMap({{"L1", 4}, {"X", -1}}, &kept, &why));
  EXPECT_EQ(kept.l1, StopButtons().l1);

  // A moved X: the old index no longer stops.
  StopButtons moved;
  ASSERT_TRUE(StopButtons::fromMap({{"L1", 4}, {"X", 9}}, &moved, &why));
  StopLatch s(moved);
  std::vector<int32_t> m(18, 0);
  m[4] = 1;
  m[2] = 1;
  s.onButtons(m.data(), m.size());
  EXPECT_FALSE(s.active());
  m[9] = 1;
  s.onButtons(m.data(), m.size());
  EXPECT_TRUE(s.active());
}

}  // namespace
