// quorlaunch as a process: a node that ignores SIGTERM is killed after the
// 50 checks of 200 ms, and the log tells each node's stop.
#include <gtest/gtest.h>
#include <signal.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/launch_yaml.h"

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

  // The stop is in the launcher's log, node by node: the SIGTERM, the kill
  // of the one that did not end, the end of the other with its status and
  // time.
  int stubborn = 0, meek = 0;
  for (auto& e : ev) (e.name == "stubborn" ? stubborn : meek) = e.pid;
  const std::string log = l.log();
  for (const auto& line :
       {"Node 'stubborn' (pid " + std::to_string(stubborn) + "): SIGTERM",
        "Node 'stubborn' (pid " + std::to_string(stubborn) + ") did not end within 10000 ms of SIGTERM: SIGKILL",
        "Node 'meek' (pid " + std::to_string(meek) + "): SIGTERM",
        "Node 'meek' (pid " + std::to_string(meek) + ") ended after "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  const size_t end = log.find("Node 'meek' (pid " + std::to_string(meek) + ") ended after ");
  if (end != std::string::npos)
    EXPECT_NE(log.find(" ms: status 0", end), std::string::npos) << log.substr(end, 200);
  EXPECT_EQ(log.find("Node 'meek' (pid " + std::to_string(meek) + ") did not end"), std::string::npos);
}
