// The light command path: format checking, filling, word splitting and
// running a command without a shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vantor/src/kest.h"
#include "vantor/src/light_command.h"

namespace {

using zelk::kest::checkLightFormat;
using zelk::kest::formatLight;
using zelk::kest::runLightCommand;
using zelk::kest::splitCommand;

TEST(LightCommand, FormatChecks) {
  struct Case {
    const char* format;
    bool ok;
  } cases[] = {
      {"quorservice call /srv/peripheral peripheral/PeripheralSrv '{\"dev_type\":%d,\"dev_cmd\":%d,\"data\":[%d,%d,%d]}'",
       true},
      {"light %d %i %u 100%%", true},
      {"light %-3d %03d", true},
      {"light", true},
      {"light %s", false},
      {"light %n", false},
      {"light %ld", false},
      {"light %d %d %d %d %d %d", false},
      {"light %", false},
      {"light %.5d", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(checkLightFormat(c.format, &why), c.ok) << c.format;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(formatLight(c.format, {1, 2, 3, 4, 5}), "") << c.format;
    }
  }
}

TEST(LightCommand, TableRowsFillTheBuiltInFormat) {
  const auto& map = zelk::kest::Config::ACTION_LIGHT_MAP;
  EXPECT_EQ(map.size(), 28u);
  EXPECT_EQ(map.at("ATL_FAST_FLASH_WHITE"), (std::vector<int>{2, 4, 0, 0, 7}));
  EXPECT_EQ(map.at("ATL_STATIC_RED"), (std::vector<int>{2, 1, 0, 0, 1}));
  EXPECT_EQ(map.at("ATL_LOW_FLASH_BLUE"), (std::vector<int>{2, 3, 0, 0, 3}));
  EXPECT_EQ(formatLight(zelk::kest::Config::SWITCH_LIGHT_FMT, map.at("ATL_FLASH_GREEN")),
            "quorservice call /srv/peripheral peripheral/PeripheralSrv "
            "'{\"dev_type\":2,\"dev_cmd\":2,\"data\":[0,0,2]}'");
  // Fewer conversions use fewer values; the output is cut at 1022 characters.
  EXPECT_EQ(formatLight("set %d", {7, 8}), "set 7");
  EXPECT_EQ(formatLight(std::string(2000, 'x'), {}).size(), 1022u);
}

TEST(LightCommand, SplitsWithoutInterpreting) {
  std::vector<std::string> words;
  ASSERT_TRUE(splitCommand("quorservice call /srv/p peripheral/PeripheralSrv '{\"a\": [1, 2]}'", words, nullptr));
  EXPECT_EQ(words, (std::vector<std::string>{"quorservice", "call", "/srv/p", "peripheral/PeripheralSrv",
                                             "{\"a\": [1, 2]}"}));
  ASSERT_TRUE(splitCommand("echo $(reboot) `id` ; rm -rf / \"a \\\"b\\\"\" c\\ d", words, nullptr));
  EXPECT_EQ(words, (std::vector<std::string>{"echo", "$(reboot)", "`id`", ";", "rm", "-rf", "/", "a \"b\"", "c d"}));
  std::string why;
  EXPECT_FALSE(splitCommand("echo 'open", words, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(splitCommand("   ", words, &why));
}

TEST(LightCommand, RunsOtherCommandsWithoutAShell) {
  const std::string dir = std::filesystem::temp_directory_path() / ("light_cmd_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string why;
  // Shell syntax reaches the program as plain words: one file "a;touch".
  EXPECT_EQ(runLightCommand("touch " + dir + "/a;touch " + dir + "/b", &why), 0) << why;
  EXPECT_TRUE(std::filesystem::exists(dir + "/a;touch"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_EQ(runLightCommand("false", &why), 1);
  EXPECT_EQ(runLightCommand("/nonexistent/light 1 2", &why), -1);
  EXPECT_FALSE(why.empty());
  // A broken request is refused before any call.
  EXPECT_EQ(runLightCommand("quorservice call /srv/peripheral peripheral/PeripheralSrv '{\"dev_type\":2'", &why), -1);
  EXPECT_NE(why.find("bad request"), std::string::npos) << why;
  std::filesystem::remove_all(dir);
}

}  // namespace
