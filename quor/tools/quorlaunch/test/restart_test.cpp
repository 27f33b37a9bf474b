// quorlaunch as a process: automatic restarts, one-shot, autostart,
// disabled and required nodes.
#include <gtest/gtest.h>
#include <signal.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/launch_yaml.h"

using namespace launch_test;

namespace {

std::vector<Event> only(const std::vector<Event>& ev, const std::string& name) {
  std::vector<Event> out;
  for (auto& e : ev)
    if (e.name == name) out.push_back(e);
  return out;
}

TEST(LaunchRestart, RestartRulesOneshotAutostartDisabled) {
  if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
  Launcher l("quornode:\n" + fixtureNode("crash", "--exit-after 1 --status 3") +
             fixtureNode("long", "--exit-after 5.5") +
             fixtureNode("once", "--exit-after 0.2", "    oneshot: true\n") +
             fixtureNode("off", "", "    autostart: false\n") +
             fixtureNode("dis", "", "    disabled: true\n") +
             "  missing:\n    path: @DIR@/no-such-program\n");
  ASSERT_TRUE(l.start());
  // crash: starts at 0, exits at 1, again at 5 (from its start), exits at 6.
  ASSERT_TRUE(l.waitLog("Node start 'crash' ok", 5));
  usleep(7500 * 1000);
  // A loaded machine may be behind that schedule: wait for the events.
  for (long long end = monotonicMs() + static_cast<long long>(10000 * timeScale());
       monotonicMs() < end && (only(l.events(), "crash").size() < 4 || only(l.events(), "long").size() < 3);)
    usleep(50 * 1000);
  auto ev = l.events();

  auto crash = only(ev, "crash");
  ASSERT_GE(crash.size(), 4u);
  EXPECT_EQ(crash[0].what, "start");
  EXPECT_EQ(crash[1].what, "exit");
  EXPECT_EQ(crash[2].what, "start");
  long long gap = crash[2].ms - crash[0].ms;
  EXPECT_GE(gap, 5000);
  EXPECT_LT(gap, 5000 + 1500 * timeScale());
  EXPECT_NE(l.log().find("'crash' exited with status: 3."), std::string::npos);

  // Ran 5 s or more: restarted right after its exit was handled.
  auto lng = only(ev, "long");
  ASSERT_GE(lng.size(), 3u);
  EXPECT_EQ(lng[1].what, "exit");
  EXPECT_EQ(lng[2].what, "start");
  EXPECT_LT(lng[2].ms - lng[1].ms, 1000 * timeScale());

  EXPECT_EQ(countOf(ev, "start", "once"), 1u);
  EXPECT_NE(l.log().find("Node 'once' disabled - oneshot!"), std::string::npos);
  EXPECT_NE(l.log().find("Node 'once' disabled!"), std::string::npos);
  EXPECT_EQ(countOf(ev, "start", "off"), 0u);
  EXPECT_NE(l.log().find("Node 'off' is not autostart"), std::string::npos);
  EXPECT_EQ(countOf(ev, "start", "dis"), 0u);
  EXPECT_NE(l.log().find("Can't find file: " + l.dir() + "/no-such-program"), std::string::npos);
}

TEST(LaunchRestart, RequiredNodesRestartBeforeTheNodeItself) {
  if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
  Launcher l("quornode:\n" + fixtureNode("a", "--exit-after 1", "    required: [b, a, ghost, c]\n") +
             fixtureNode("b") + fixtureNode("c"));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 3, 5));
  long long t0 = monotonicMs();
  ASSERT_TRUE(l.waitEvents("start", 6, 9));
  ASSERT_GE(monotonicMs() - t0, 4000);
  // The children write their start lines on their own time; the launcher's
  // log has the order in which it acted.
  std::string log = l.log();
  size_t exited = log.find("'a' exited with status: 0.");
  ASSERT_NE(exited, std::string::npos);
  size_t pb = log.find("Node start 'b' ok", exited);
  size_t pc = log.find("Node start 'c' ok", exited);
  size_t pa = log.find("Node start 'a' ok", exited);
  ASSERT_NE(pb, std::string::npos);
  ASSERT_NE(pc, std::string::npos);
  ASSERT_NE(pa, std::string::npos);
  EXPECT_LT(pb, pc);
  EXPECT_LT(pc, pa);
  auto ev = l.events();
  auto b = only(ev, "b");
  auto c = only(ev, "c");
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(b[1].what, "term");
  EXPECT_EQ(b[2].what, "start");
  EXPECT_LT(b[1].ms, c[1].ms);
  // 200 ms pause between the stop and the start of a required node.
  EXPECT_GE(b[2].ms - b[1].ms, 200);
}

}  // namespace
