// The simulated robot's launch file under the real launcher: a SIGTERM to
// the launcher ends every node, none of them killed by the launcher (the
// brokers end themselves 3 s after their stop), and the log console still
// writes the last record sent before the stop.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <quor_msgs/Log.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

// Before main, while the process has one thread: a private network
// namespace with loopback up, so the nodes' fixed ports are ours alone.
const bool g_net_isolated = launch_test::isolateNetwork();

TEST(SimulatedRobotStop, SigtermEndsEveryNodeWithoutKillAndKeepsTheLastRecord) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  // Nodes left behind by the launcher come to this process: their exit
  // statuses tell how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string src = std::getenv("QUOR_SOURCE_DIR");

  // The install root and robot data as scripts/run.sh lays them out; no node
  // may run the real system commands.
  const SimFolders f = makeSimFolders();
  const std::string& work = f.work;
  ASSERT_EQ(chdir(work.c_str()), 0);  // relative paths of the launch file land here

  const std::string launch = readFile(src + "/config/launch/sim.yaml");
  // Nodes that the launcher starts by itself: not disabled, autostart kept.
  size_t node_count = 0;
  for (const auto& n : YAML::Load(launch)["quornode"]) {
    const YAML::Node& cfg = n.second;
    if (cfg["disabled"] && cfg["disabled"].as<bool>()) continue;
    if (cfg["autostart"] && !cfg["autostart"].as<bool>()) continue;
    ++node_count;
  }
  Launcher l(launch, f.env(), work);
  ASSERT_TRUE(l.start());

  // Every node runs and the console writes what the nodes log.
  const std::string log_file = work + "/log/quor_apps.log";
  std::map<pid_t, std::string> nodes;
  long long end = monotonicMs() + static_cast<long long>(20000 * quortest::timeScale());
  while (monotonicMs() < end) {
    nodes = childrenOf(l.pid());
    if (nodes.size() == node_count && readFile(log_file).find("kest bt starting") != std::string::npos) break;
    usleep(100000);
  }
  ASSERT_EQ(nodes.size(), node_count) << l.log();
  ASSERT_NE(readFile(log_file).find("kest bt starting"), std::string::npos) << l.log();

  // The last record, sent just before the stop.
  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  ASSERT_TRUE(quor::init("sim_stop_test", [] {}, 0, "127.0.0.1", true));
  quor::Publisher pub("/quorout", quor::quor_msgs::Log());
  ASSERT_TRUE(quor::nh()->advertise(pub, false, 50));
  end = monotonicMs() + static_cast<long long>(5000 * quortest::timeScale());
  while (pub.getNumSubscribers() < 1 && monotonicMs() < end) usleep(20000);
  ASSERT_GE(pub.getNumSubscribers(), 1);
  quor::quor_msgs::Log last;
  last.level = 4;
  last.name = "operator";
  last.file = "console.cpp";
  last.line = 1;
  last.msg = "last record before the stop";
  pub.publish(last);
  const long long t0 = monotonicMs();
  l.signal(SIGTERM);
  // The launcher stops the nodes one after the other and sends SIGKILL to a
  // node that is still there 10 s after its SIGTERM, logging each kill: none
  // may be in its log.
  std::map<long long, std::string> ended;  // ms after the SIGTERM -> node
  std::map<pid_t, std::string> left = nodes;
  // The stop takes 10-15 s on a free machine (a benchmark measures it); the
  // wait ends when the last node has, bounded only by what the launcher
  // itself allows: every node its 10 s before the kill, on a slow machine.
  end = t0 + static_cast<long long>((10000.0 * nodes.size() + 10000.0) * quortest::timeScale());
  while (!left.empty() && monotonicMs() < end) {
    for (auto it = left.begin(); it != left.end();) {
      const std::string stat = readFile("/proc/" + std::to_string(it->first) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat[close + 2] == 'Z') {
        ended[monotonicMs() - t0] = it->second;
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    usleep(10000);
  }
  ASSERT_TRUE(left.empty()) << left.begin()->second << " still runs";
  ASSERT_EQ(l.waitExit(10), 0) << l.log();
  const long long took = monotonicMs() - t0;
  quor::shutdown();
  std::string order;
  for (const auto& e : ended) order += " " + e.second + "@" + std::to_string(e.first);
  EXPECT_EQ(l.log().find("did not end within"), std::string::npos) << l.log();
  std::printf("launcher ended after %lld ms; nodes ended (ms):%s\n", took, order.c_str());
  quortest::logFigure("simulated robot stop", took / 1000.0, "s");

  std::map<pid_t, int> statuses;
  end = monotonicMs() + static_cast<long long>(5000 * quortest::timeScale());
  while (statuses.size() < nodes.size() && monotonicMs() < end) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) statuses[pid] = status;
    else usleep(20000);
  }
  bool console_seen = false;
  for (const auto& n : nodes) {
    if (n.second != "quorconsole") continue;
    console_seen = true;
    auto s = statuses.find(n.first);
    ASSERT_NE(s, statuses.end()) << "quorconsole was not reaped";
    EXPECT_TRUE(WIFEXITED(s->second) && WEXITSTATUS(s->second) == 0) << "quorconsole status " << s->second;
  }
  EXPECT_TRUE(console_seen);
  EXPECT_NE(readFile(log_file).find("W/operator(0/0): console.cpp(1) clk(0.0) last record before the stop\n"),
            std::string::npos)
      << readFile(log_file).substr(readFile(log_file).size() > 2000 ? readFile(log_file).size() - 2000 : 0);
}

}  // namespace
