// The ability manager stand-in, in-process, with a plug-in library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quor/ability_manager/ability_manager.h"

using quor::ability_manager::AbilityManager;

namespace {

class AbilityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/abilitytest.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ABILITY_EVENTS", (dir_ + "/events").c_str(), 1);
    setenv("QUOR_PLUGIN_PATH", (std::string(getenv("QUOR_BUILD_DIR")) + "/lib").c_str(), 1);
  }
  void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }
  std::string file(const std::string& yaml) {
    std::ofstream(dir_ + "/abilities.yaml") << yaml;
    return dir_ + "/abilities.yaml";
  }
  std::vector<std::string> events() {
    std::ifstream in(dir_ + "/events");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
};

TEST_F(AbilityManagerTest, LoadsStartsAndStopsInReverseOrder) {
  {
    AbilityManager m("/arm", file("namespace: arm\nquorabilities:\n"
                                  "  grip:\n    type: abilitytest::Recorder\n    library: libquorability_test_plugin.so\n"
                                  "  wave:\n    type: abilitytest::Recorder\n    library: libquorability_test_plugin.so\n"));
    EXPECT_TRUE(m.loadAbility("grip"));
    EXPECT_TRUE(m.loadAbility("wave"));
    EXPECT_FALSE(m.loadAbility("wave"));  // already loaded
    EXPECT_EQ(m.loadedAbilities(), (std::vector<std::string>{"grip", "wave"}));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"init grip '/arm'", "start grip", "init wave '/arm'", "start wave",
                                                "stop wave", "stop grip", "destroy wave", "destroy grip"}));
}

TEST_F(AbilityManagerTest, RefusesWhatCannotBeLoaded) {
  AbilityManager m("", file("bad:\n    type: abilitytest::Recorder\n    library: libquorability_test_plugin.so\n"
                            "    fail: true\n"
                            "nolib:\n    type: abilitytest::Recorder\n    library: libnothere.so\n"
                            "escape:\n    type: abilitytest::Recorder\n    library: ../lib/libquorability_test_plugin.so\n"
                            "unknown:\n    type: abilitytest::Nobody\n    library: libquorability_test_plugin.so\n"
                            "notype:\n    library: libquorability_test_plugin.so\n"
                            "scalar: 3\n"));
  for (const char* name : {"bad", "nolib", "escape", "unknown", "notype", "scalar", "absent"})
    EXPECT_FALSE(m.loadAbility(name)) << name;
  EXPECT_TRUE(m.loadedAbilities().empty());
  AbilityManager broken("", dir_ + "/missing.yaml");
  EXPECT_FALSE(broken.loadAbility("bad"));
}

TEST_F(AbilityManagerTest, PluginPath) {
  setenv("QUOR_PLUGIN_PATH", "/a::/b", 1);
  EXPECT_EQ(AbilityManager::pluginPath(), (std::vector<std::string>{"/a", "/b"}));
  setenv("QUOR_PLUGIN_PATH", "", 1);
  setenv("QUOR_ROOT", "/r", 1);
  EXPECT_EQ(AbilityManager::pluginPath(), (std::vector<std::string>{"/r/lib"}));
}

}  // namespace
