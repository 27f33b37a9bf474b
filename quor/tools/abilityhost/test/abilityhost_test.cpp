// abilityhost as a process with the test ability plug-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "quor/testing/launch_harness.h"

using namespace launch_test;

namespace {

const char* kPlugin = "    type: abilitytest::Recorder\n    library: libquorability_test_plugin.so\n";

class AbilityHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
    dir_ = makeTempDir();
    mkdir((dir_ + "/etc").c_str(), 0755);
    env_ = {{"QUOR_RUNTIME_DIR", makeTempDir()},
            {"QUOR_ROOT", dir_},
            {"QUOR_PLUGIN_PATH", std::string(getenv("QUOR_BUILD_DIR")) + "/lib"},
            {"ABILITY_EVENTS", dir_ + "/events"}};
  }
  std::vector<std::string> events() const {
    std::ifstream in(dir_ + "/events");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool waitEvents(size_t n, double timeout_s) const {
    long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
    while (events().size() < n && monotonicMs() < end) usleep(20000);
    return events().size() >= n;
  }
  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(AbilityHost, HelpWithoutFileOrWithHelp) {
  std::string expect =
      "  -h [ --help ]      Show help message.\n"
      "  -f [ --file ] arg  Specify the quor::ability_interface::AbilityBase to load.\n\n";
  for (const char* args : {"", " --help", " -h --file x.yaml"}) {
    std::string out;
    EXPECT_EQ(runCommand(binDir() + "/abilityhost" + args, &out, nullptr), 0) << args;
    EXPECT_EQ(out, expect) << args;
  }
  std::string err;
  EXPECT_EQ(runCommand(binDir() + "/abilityhost --file", nullptr, &err), 1);
  EXPECT_NE(err.find("abilityhost: "), std::string::npos);
}

TEST_F(AbilityHost, RelativeFileUnderEtcNamespaceAndOrder) {
  writeFile(dir_ + "/etc/abilities.yaml", std::string("namespace: arm\nquorabilities:\n  one:\n") + kPlugin +
                                              "  two:\n" + kPlugin + "  three:\n" + kPlugin);
  Child host({binDir() + "/abilityhost", "--file", "abilities.yaml"}, env_);
  ASSERT_TRUE(waitEvents(6, 10)) << host.err();
  EXPECT_EQ(events(), (std::vector<std::string>{"init one '/arm'", "start one", "init two '/arm'", "start two",
                                                "init three '/arm'", "start three"}));
  // Shut down: the manager stops and releases the abilities, status 0.
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(10), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev[6], "stop three");
  EXPECT_EQ(ev[11], "destroy one");
}

TEST_F(AbilityHost, FailuresEndWithStatusOneAfterAPause) {
  struct Case {
    std::string yaml;
    std::string log;
    std::vector<std::string> events;
  } cases[] = {
      {std::string("quorabilities:\n  a:\n") + kPlugin + "  b:\n" + kPlugin + "    fail: true\n  c:\n" + kPlugin,
       "Load ability \"b\" failed!",
       {"init a ''", "start a", "init b ''", "destroy b", "stop a", "destroy a"}},
      {"quorabilities: [a, b]\n", "Load abilities failed: ", {}},
      {"namespace: /\nquorabilities: [a\n", "Load abilities failed: ", {}},
      // Without "quorabilities" the root's keys are the names.
      {std::string("namespace: arm\n"), "Load ability \"namespace\" failed!", {}},
  };
  for (const auto& c : cases) {
    std::remove((dir_ + "/events").c_str());
    writeFile(dir_ + "/a.yaml", c.yaml);
    long long t0 = monotonicMs();
    Child host({binDir() + "/abilityhost", "-f", dir_ + "/a.yaml"}, env_);
    EXPECT_EQ(host.waitExit(10), 1) << c.yaml;
    EXPECT_GE(monotonicMs() - t0, 1000);
    EXPECT_NE(host.err().find(c.log), std::string::npos) << host.err();
    EXPECT_EQ(events(), c.events) << c.yaml;
  }
  Child missing({binDir() + "/abilityhost", "-f", "nope.yaml"}, env_);
  EXPECT_EQ(missing.waitExit(10), 1);
  EXPECT_NE(missing.err().find("Ability file not exist: " + dir_ + "/etc/nope.yaml"), std::string::npos)
      << missing.err();
}

TEST_F(AbilityHost, EmptyMapLoadsNothingAndSpins) {
  writeFile(dir_ + "/a.yaml", "quorabilities: {}\n");
  Child host({binDir() + "/abilityhost", "-f", dir_ + "/a.yaml"}, env_);
  EXPECT_EQ(host.waitExit(1.5), -1);
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(10), 0);
  EXPECT_TRUE(events().empty());
}

}  // namespace
