// The simulated robot's launch file, cut to the robot manager and the
// simulated upgrade service, under the real launcher: both start, the
// manager's outside commands are the stand-ins, and an upgrade request
// reaches the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dorvex/testing/harness.h"
#include "dorvex/testing/http_client.h"
#include "quor/testing/proc.h"

using namespace dorvex_test;
namespace fs = std::filesystem;

namespace {

std::string envOf(pid_t pid, const std::string& key) {
  const std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream ss(all);
  std::string item;
  while (std::getline(ss, item, '\0'))
    if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
  return std::string();
}

std::string which(const std::string& path, const std::string& name) {
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return std::string();
}

TEST(LaunchFile, RobotManagerAndUpgradeServiceStartWithTheStandIns) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  // The install root as scripts/run.sh lays it out.
  fs::create_directories(env.root + "/robot_cmds");
  for (const auto& e : fs::directory_iterator(robotCmdsDir()))
    fs::copy_file(e.path(), env.root + "/robot_cmds/" + e.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  writeFile(env.data + "/.robot.yaml", "passwd: launch-pass\n");

  YAML::Node full = YAML::LoadFile(sourceDir() + "/config/launch/sim.yaml");
  YAML::Node cut;
  cut["configure"] = full["configure"];
  for (const char* name : {"upgrade_sim", "dorvex"}) {
    ASSERT_TRUE(full["quornode"][name]) << name << " is missing from the launch file";
    cut["quornode"][name] = full["quornode"][name];
  }
  YAML::Emitter yaml;
  yaml << cut;
  std::map<std::string, std::string> vars = env.vars;
  vars["QUOR_BIN_PATH"] = launch_test::binDir();
  vars["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";  // the launch file puts the stand-ins first
  launch_test::Launcher l(yaml.c_str(), vars);
  ASSERT_TRUE(l.start());

  std::map<pid_t, std::string> nodes;
  const long long end = nowMs() + static_cast<long long>(15000 * quortest::timeScale());
  // The children are read once the port answers: read before, a child may
  // still be the launcher's fork, not yet the program it becomes.
  auto execed = [&] {
    for (const auto& n : nodes)
      if (n.second == "quorlaunch") return false;
    return nodes.size() == 2;
  };
  while (nowMs() < end) {
    if (!waitPort(kHttpPort, 0.1)) continue;
    nodes = launch_test::childrenOf(l.pid());
    if (execed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t dorvex = -1;
  std::set<std::string> names;
  for (const auto& n : nodes) {
    names.insert(n.second);
    if (n.second == "dorvex") dorvex = n.first;
  }
  ASSERT_EQ(names, (std::set<std::string>{"dorvex", "upgrade_sim"})) << l.log();
  ASSERT_TRUE(waitPort(kHttpPort, 10)) << l.log();

  // `reboot` in dorvex's PATH is the stand-in, and "/reboot" runs it.
  EXPECT_EQ(which(envOf(dorvex, "PATH"), "reboot"), env.root + "/robot_cmds/reboot");
  const std::string login = rawExchange(formRequest("/auth", formBody("passwd", "launch-pass")));
  const size_t t = login.find("X-Dorvex-Token: ");
  ASSERT_NE(t, std::string::npos) << login;
  const std::string cookie = cookieHeader(login.substr(t + 16, 32));
  EXPECT_EQ(rawExchange(formRequest("/reboot", "", cookie)), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_NE(readFile(env.root + "/robot_cmds.log").find("reboot"), std::string::npos);

  // The upgrade service is the one dorvex calls: the simulator prints the
  // roll-back request (cmd 3). A missing service would cost a 3 s time-out
  // and print nothing.
  const long long t0 = nowMs();
  EXPECT_EQ(rawExchange(formRequest("/upgrade_roll_back", formBody("sid", "1"), cookie)),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  quortest::logFigure("roll-back request", (nowMs() - t0) / 1000.0, "s");
  bool served = false;
  for (const long long until = nowMs() + static_cast<long long>(5000 * quortest::timeScale());
       !(served = l.out().find("request cmd=3 ") != std::string::npos) && nowMs() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(served) << l.out();

  l.signal(SIGTERM);
  EXPECT_GE(l.waitExit(20 * quortest::timeScale()), 0);
}

}  // namespace
