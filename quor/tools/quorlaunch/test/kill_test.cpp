// quorlaunch as a process: a node that ignores SIGTERM is killed after the
// 50 checks of 200 ms.
#include <gtest/gtest.h>
#include <signal.h>

#include "launch_harness.h"
#include "launch_yaml.h"

using namespace launch_test;

TEST(LaunchKill, NodeIgnoringSigtermIsKilledAfterTenSeconds) {
  if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
  Launcher l("quornode:\n" + fixtureNode("stubborn", "--ignore-term") + fixtureNode("meek"));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 2, 5));
  auto ev = l.events();
  long long t0 = monotonicMs();
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(20), 0);
  long long took = monotonicMs() - t0;
  EXPECT_GE(took, 9800);
  EXPECT_LT(took, 10000 + 4000 * timeScale());
  for (auto& e : ev) EXPECT_FALSE(alive(e.pid)) << e.name;
  // meek is stopped only after stubborn is gone.
  auto after = l.events();
  ASSERT_EQ(countOf(after, "term", "meek"), 1u);
  EXPECT_GE(after.back().ms - t0, 9800);
}
