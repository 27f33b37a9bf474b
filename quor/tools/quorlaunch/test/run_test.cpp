// quorlaunch as a process: command line, environment and umask of the
// children, shutdown by SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/launch_yaml.h"

using namespace launch_test;

namespace {

class LaunchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
  }
};

TEST_F(LaunchRun, WrongArgumentCountPrintsUsage) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a.yaml", "b.yaml"}}) {
    Launcher l("");
    // An empty argument list means "the launch file"; pass the count directly.
    std::string out;
    std::string cmd = binDir() + "/quorlaunch";
    for (auto& a : args) cmd += " " + a;
    EXPECT_EQ(runCommand(cmd, &out, nullptr), 1);
    EXPECT_EQ(out, "Usage: \n  quorlaunch launch.yaml\n\n\n");
  }
}

TEST_F(LaunchRun, MissingOrMalformedLaunchFileFailsBeforeAnyNode) {
  Launcher missing("");
  ASSERT_TRUE(missing.start({missing.dir() + "/nope.yaml"}));
  EXPECT_EQ(missing.waitExit(5), 1);
  EXPECT_NE(missing.log().find("No launch file exists: " + missing.dir() + "/nope.yaml"), std::string::npos);

  // The first node is fine; the second one's value is no boolean.
  Launcher bad("quornode:\n" + fixtureNode("good") + fixtureNode("bad", "", "    oneshot: perhaps\n"));
  ASSERT_TRUE(bad.start());
  EXPECT_EQ(bad.waitExit(5), 1);
  EXPECT_NE(bad.log().find("Exception: "), std::string::npos) << bad.log();
  EXPECT_TRUE(bad.events().empty());
}

TEST_F(LaunchRun, ChildGetsEnvironmentUmaskAndArguments) {
  Launcher l(
      "configure:\n  environment:\n    QUOR_BIN_PATH: " + binDir() +
          "\n    G1: global\n    SHARED: global\n    ROOTED: install://etc/app.yaml\n"
          "quornode:\n"
          "  dumper:\n    path: launch_fixture_node\n    argv: \"  --dump @DIR@/dump   x \"\n"
          "    environment:\n      SHARED: node\n      FIXTURE_NAME: dumper\n"
          "  renamed:\n    path: @FIXTURE@\n    argv: --dump @DIR@/dump2\n"
          "    environment:\n      __QUOR_NODE_NAME__: other\n",
      {{"QUOR_ROOT", "/r"}});
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 2, 5));
  std::string dump = readFile(l.dir() + "/dump");
  EXPECT_NE(dump.find("umask=0077\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("argv[0]=" + binDir() + "/launch_fixture_node\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("argv[1]=--dump\nargv[2]=" + l.dir() + "/dump\nargv[3]=x\n"), std::string::npos);
  EXPECT_EQ(dump.find("argv[4]"), std::string::npos);
  for (const char* line : {"env:__QUOR_NODE_NAME__=dumper(quorlaunch)\n", "env:G1=global\n",
                           "env:SHARED=node\n", "env:ROOTED=/r/etc/app.yaml\n"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  std::string dump2 = readFile(l.dir() + "/dump2");
  EXPECT_NE(dump2.find("env:__QUOR_NODE_NAME__=other\n"), std::string::npos) << dump2;
  EXPECT_NE(dump2.find("env:SHARED=global\n"), std::string::npos) << dump2;
}

TEST_F(LaunchRun, SigtermStopsNodesInFileOrderAndExitsZero) {
  Launcher l("quornode:\n" + fixtureNode("n1") + fixtureNode("n2") + fixtureNode("n3"));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 3, 5));
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(10), 0);
  auto ev = l.events();
  std::vector<std::string> order;
  for (auto& e : ev)
    if (e.what == "term") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2", "n3"}));
  for (auto& e : ev) EXPECT_FALSE(alive(e.pid)) << e.name;
}

TEST_F(LaunchRun, SigintQuitHupEndLauncherButLeaveNodesRunning) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGINT, "quorlaunch handle with Interrupt(2)\n"},
               {SIGHUP, "quorlaunch handle with Hangup(1)\n"},
               {SIGQUIT, "quorlaunch handle with Quit(3)\n"}};
  for (const auto& c : cases) {
    Launcher l("quornode:\n" + fixtureNode("a") + fixtureNode("b"));
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.waitEvents("start", 2, 5));
    l.signal(c.sig);
    EXPECT_EQ(l.waitExit(5), 0) << c.sig;
    EXPECT_EQ(l.out(), c.line);
    EXPECT_NE(l.log().find("epoll_wait failed."), std::string::npos);
    for (auto& e : l.events()) EXPECT_TRUE(alive(e.pid)) << e.name;
    EXPECT_EQ(countOf(l.events(), "term"), 0u);
  }
}

TEST_F(LaunchRun, RequiredCycleDoesNotBlockShutdown) {
  Launcher l("quornode:\n" + fixtureNode("a", "", "    required: [b]\n") +
             fixtureNode("b", "", "    required: [a, b, ghost]\n"));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 2, 5));
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(5), 0);
  auto ev = l.events();
  // Stopping a restarts b (it is required); b's own stop then finds a
  // stopped already, and b is stopped again in its own turn. The new b may
  // be ended before it writes its start line, so count the launcher's.
  EXPECT_EQ(countOf(ev, "term", "a"), 1u);
  std::string log = l.log();
  size_t starts = 0;
  for (size_t p = 0; (p = log.find("Node start 'b' ok", p)) != std::string::npos; ++p) ++starts;
  EXPECT_EQ(starts, 2u);
  EXPECT_NE(log.find("Node 'a' busy"), std::string::npos);
  for (auto& e : ev) EXPECT_FALSE(alive(e.pid)) << e.name;
}

TEST_F(LaunchRun, SecondLauncherInTheSameRunFolderIsRefusedAndTouchesNothing) {
  Launcher first("quornode:\n" + fixtureNode("n1") + fixtureNode("n2"));
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitEvents("start", 2, 5));
  ASSERT_TRUE(first.waitLog("Created socket", 5)) << first.log();
  struct stat sock_before {};
  ASSERT_EQ(stat("/tmp/quorlaunch/quorlaunch.sock", &sock_before), 0);
  const auto nodes = childrenOf(first.pid());
  ASSERT_EQ(nodes.size(), 2u);

  // Same folder, another launch file of its own: refused before it reads it.
  Launcher second("quornode:\n" + fixtureNode("other"), {}, first.dir());
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.waitExit(10), 1);
  EXPECT_NE(second.log().find("a robot already runs in " + first.dir() + " (quorlaunch pid " +
                              std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.log();
  EXPECT_EQ(countOf(second.events(), "start"), 0u);

  // The first one's nodes, control socket and launcher are as they were.
  EXPECT_EQ(childrenOf(first.pid()), nodes);
  EXPECT_EQ(countOf(first.events(), "start"), 2u);
  EXPECT_EQ(countOf(first.events(), "term"), 0u);
  struct stat sock_after {};
  ASSERT_EQ(stat("/tmp/quorlaunch/quorlaunch.sock", &sock_after), 0);
  EXPECT_EQ(sock_after.st_ino, sock_before.st_ino);

  // Once the first has ended, the folder is free again.
  first.signal(SIGTERM);
  ASSERT_EQ(first.waitExit(10), 0);
  Launcher third("quornode:\n" + fixtureNode("n3"), {}, first.dir());
  ASSERT_TRUE(third.start());
  EXPECT_TRUE(third.waitEvents("start", 1, 5)) << third.log();
  third.signal(SIGTERM);
  EXPECT_EQ(third.waitExit(10), 0);
}

}  // namespace
