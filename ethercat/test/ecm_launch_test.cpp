// The simulated robot on the EtherCAT master process under the real launcher
// (config/launch/sim_ecm.yaml): joint states at about 1 kHz once the start
// has finished, and a SIGTERM to the launcher ends every node without a kill.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include <controller_msgs/JointState.h>
#include <task_state_msgs/TaskState.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

const bool g_net_isolated = launch_test::isolateNetwork();

TEST(EcmLaunch, JointStatesAtOneKilohertzAndACleanStop) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string src = std::getenv("QUOR_SOURCE_DIR");
  // The install root and robot data as scripts/run.sh lays them out for
  // QUOR_SIM_BACKEND=master.
  const SimFolders f = makeSimFolders("imptdata-ecm");
  fs::create_directories(f.imptdata + "/ethercat");
  const std::string templ = readFile(src + "/ecat_relay/config/ethercat_PF_SORL_xxx.yaml");
  writeFile(f.imptdata + "/ethercat/ethercat_PF_SORLC2_0001.yaml",
            std::regex_replace(templ, std::regex("device_name:[^\n]*"), "device_name: \"\""));
  ASSERT_EQ(chdir(f.work.c_str()), 0);

  Launcher l(readFile(src + "/config/launch/sim_ecm.yaml"), f.env(), f.work);
  ASSERT_TRUE(l.start());

  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  ASSERT_TRUE(quor::init("ecm_launch_test", [] {}, 0, "127.0.0.1", true));
  std::atomic<int> states{0};
  std::mutex mu;
  std::vector<std::string> tasks;
  quor::Subscriber<quor::controller_msgs::JointState> js(
      "RobotStatePointFoot", [&](const std::shared_ptr<const quor::controller_msgs::JointState>& m) {
        if (m->q.size() == 6) ++states;
      });
  quor::Subscriber<quor::task_state_msgs::TaskState> ts(
      "/topic/control/motion/state", [&](const std::shared_ptr<const quor::task_state_msgs::TaskState>& m) {
        std::lock_guard<std::mutex> g(mu);
        tasks.push_back(std::to_string(m->state) + " " + m->data);
      });
  quor::nh()->subscribe(js, false, false, -1);
  quor::nh()->subscribe(ts, false, true, -1);
  auto finished = [&] {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& t : tasks)
      if (t == "3 ECM start finished.") return true;
    return false;
  };
  long long end = monotonicMs() + static_cast<long long>(40000 * quortest::timeScale());
  while (!finished() && monotonicMs() < end) usleep(100000);
  ASSERT_TRUE(finished()) << l.log() << readFile(f.work + "/log/quor_apps.log").substr(0, 4000);
  // 1 kHz (bench_ecm measures the cycle); a starved master drops cycles.
  const double rate = quortest::tickRate([&] { return states.load(); }, 1000, "RobotStatePointFoot rate", 1300.0);
  EXPECT_GT(rate, quortest::rateFloor(1000));
  EXPECT_LT(rate, 1300.0);

  const std::map<pid_t, std::string> nodes = childrenOf(l.pid());
  pid_t ecm = 0;
  for (const auto& n : nodes)
    if (n.second == "zelk_ecm") ecm = n.first;
  ASSERT_NE(ecm, 0);
  const long long s0 = monotonicMs();
  l.signal(SIGTERM);
  std::map<pid_t, std::string> left = nodes;
  std::map<long long, std::string> ended;
  end = s0 + 60000;
  while (!left.empty() && monotonicMs() < end) {
    for (auto it = left.begin(); it != left.end();) {
      const std::string stat = readFile("/proc/" + std::to_string(it->first) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat[close + 2] == 'Z') {
        ended[monotonicMs() - s0] = it->second;
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    usleep(10000);
  }
  ASSERT_TRUE(left.empty()) << left.begin()->second << " still runs";
  EXPECT_EQ(l.waitExit(15), 0) << l.log();
  quor::shutdown();
  // No node needed the launcher's kill (10 s after its SIGTERM): the
  // launcher logs each one it sends. How long a node took is only logged, a
  // loaded machine takes longer.
  std::string order;
  for (const auto& e : ended) order += " " + e.second + "@" + std::to_string(e.first);
  std::printf("nodes ended (ms after the SIGTERM):%s\n", order.c_str());
  EXPECT_EQ(l.log().find("did not end within"), std::string::npos) << l.log();
  std::map<pid_t, int> statuses;
  end = monotonicMs() + static_cast<long long>(5000 * quortest::timeScale());
  while (statuses.count(ecm) == 0 && monotonicMs() < end) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) statuses[pid] = status;
    else usleep(20000);
  }
  ASSERT_EQ(statuses.count(ecm), 1u) << "zelk_ecm was not reaped";
  EXPECT_TRUE(WIFEXITED(statuses[ecm]) && WEXITSTATUS(statuses[ecm]) == 0) << "zelk_ecm status " << statuses[ecm];
}

}  // namespace
