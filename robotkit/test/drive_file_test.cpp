// The drive file as one record: the keys a file holds replace the caller's
// values, a misspelt key is named, an unparsable file changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "robotkit/drive_file.h"

namespace {

struct Read {
  robotkit::DriveFile file;
  std::string unknown;
};

Read readText(const std::string& text) {
  const std::string path = "/tmp/drive_file_test." + std::to_string(::getpid()) + ".yaml";
  std::ofstream(path) << text;
  Read r;
  r.file.motor_num = 3;  // the caller's value, kept unless the file sets it
  r.unknown = robotkit::readDriveFile(path, r.file);
  std::remove(path.c_str());
  return r;
}

TEST(DriveFile, ReadsEveryKeyIntoItsField) {
  const Read r = readText(
      "robot_type: \"PF\"\nmotor_num: 2\ndevice_name: \"eth1\"\nencoder_bit: 19\nencoder_type: 0\n"
      "motor_current_limit: [60, 61]\nmotor_dir: [1, -1]\nmotor_order: [2, 1]\nmotor_enable: [1, 0]\n"
      "gear_ratio: [1.5, 2]\ntau_current_ratio: [2.8, 1.2]\nqvel_alpha: [0.5, 0.25]\n");
  EXPECT_EQ(r.unknown, "");
  EXPECT_EQ(r.file.robot_type, "PF");
  EXPECT_EQ(r.file.motor_num, 2);
  EXPECT_EQ(r.file.device_name, "eth1");
  EXPECT_EQ(r.file.encoder_bit, 19);
  EXPECT_EQ(r.file.encoder_type, 0);
  EXPECT_EQ(r.file.motor_current_limit, (std::vector<int>{60, 61}));
  EXPECT_EQ(r.file.motor_dir, (std::vector<int>{1, -1}));
  EXPECT_EQ(r.file.motor_order, (std::vector<int>{2, 1}));
  EXPECT_EQ(r.file.motor_enable, (std::vector<int>{1, 0}));
  EXPECT_EQ(r.file.gear_ratio, (std::vector<float>{1.5f, 2.0f}));
  EXPECT_EQ(r.file.tau_current_ratio, (std::vector<float>{2.8f, 1.2f}));
  EXPECT_EQ(r.file.qvel_alpha, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_FALSE(robotkit::checkDriveFile(r.file));
}

TEST(DriveFile, NamesAKeyNoDriveFileHasAndKeepsWhatIsMissing) {
  const struct {
    const char* name;
    std::string text, unknown;
    int motorNum;
  } cases[] = {
      {"misspelt list", "motor_num: 2\ngear_ratoi: [1, 1]\n", "gear_ratoi", 2},
      {"first of two", "qvel_alpah: [1]\nmotor_dri: [1]\n", "qvel_alpah", 3},
      {"missing key keeps the caller's value", "robot_type: \"PF\"\n", "", 3},
      {"value of another type keeps it", "motor_num: many\n", "", 3},
      {"unparsable file changes nothing", "motor_num: [1\n", "", 3},
      {"not a mapping", "- 1\n- 2\n", "", 3},
  };
  for (const auto& c : cases) {
    const Read r = readText(c.text);
    EXPECT_EQ(r.unknown, c.unknown) << c.name;
    EXPECT_EQ(r.file.motor_num, c.motorNum) << c.name;
  }
  EXPECT_EQ(robotkit::firstUnknownDriveKey("motor_dir: [1]\nmotor_dri: [1]\n"), "motor_dri");
  EXPECT_EQ(robotkit::firstUnknownDriveKey("motor_dir: [1"), "");
}

TEST(DriveFile, TheValueRulesApplyToTheFields) {
  const struct {
    std::string text, key;
    size_t index;
  } cases[] = {
      {"gear_ratio: [1, 0.001]\n", "gear_ratio", 1},
      {"tau_current_ratio: [.nan]\n", "tau_current_ratio", 0},
      {"motor_current_limit: [1, 2, 70000]\n", "motor_current_limit", 2},
      {"qvel_alpha: [1, .inf]\n", "qvel_alpha", 1},
  };
  for (const auto& c : cases) {
    const robotkit::DriveValueFault f = robotkit::checkDriveFile(readText(c.text).file);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f.key, c.key) << c.text;
    EXPECT_EQ(f.index, c.index) << c.text;
  }
}

// The smallest ratio the robot manager lets through is one the back-ends
// load: their lists hold floats, and 0.01 read as a float lies just below it.
TEST(DriveFile, TheSmallestRatioPassesInTheFieldsPrecision) {
  const Read r = readText("gear_ratio: [0.01, 1]\ntau_current_ratio: [0.01]\n");
  ASSERT_EQ(r.file.gear_ratio.size(), 2u);
  EXPECT_LT(static_cast<double>(r.file.gear_ratio[0]), robotkit::kMinDriveRatio);
  EXPECT_FALSE(robotkit::checkDriveFile(r.file)) << robotkit::checkDriveFile(r.file).text();
  EXPECT_EQ(robotkit::checkDriveText("gear_ratio: [0.01, 1]\ntau_current_ratio: [0.01]\n"), "");
  const robotkit::DriveValueFault below = robotkit::checkDriveFile(readText("gear_ratio: [0.0099]\n").file);
  ASSERT_TRUE(below);
  EXPECT_EQ(below.key, "gear_ratio");
}

// The robot manager's check of a text for the robot data folder: the same
// rules on the same keys, wrong types named, other files' keys passed.
TEST(DriveFile, TheTextCheckHoldsTheListsToTheirRules) {
  const struct {
    const char* name;
    std::string text, fault;
  } cases[] = {
      {"ratio", "gear_ratio: [1, 0.001]\n", "gear_ratio[1] = 0.001: a ratio must be at least 0.01"},
      {"current", "motor_current_limit: [60, 70000]\n", "motor_current_limit[1] = 70000: outside 0..65535"},
      {"current with a fraction", "motor_current_limit: [60, 60.5]\n", "motor_current_limit[1] = 60.5: not a whole number"},
      {"filter", "qvel_alpha: [.nan]\n", "qvel_alpha[0] = nan: not a finite number"},
      {"joint zero", "joint_offset: [0, -.inf]\n", "joint_offset[1] = -inf: not a finite number"},
      {"joint limit", "joint_limit: [.nan]\n", "joint_limit[0] = nan: not a finite number"},
      {"not a list", "tau_current_ratio: 2\n", "tau_current_ratio: not a list of numbers"},
      {"not a number", "tau_current_ratio: [1, x]\n", "tau_current_ratio[1]: not a number"},
      {"the back-ends' order", "gear_ratio: [0]\nmotor_current_limit: [-1]\n",
       "motor_current_limit[0] = -1: outside 0..65535"},
      {"good drive file", "motor_current_limit: [60]\ngear_ratio: [1]\ntau_current_ratio: [2.8]\nqvel_alpha: [1]\n",
       ""},
      {"another file's key", "drive: PF_KEST1A_0007\n", ""},
      {"unparsable", "gear_ratio: [0\n", ""},
      {"not a map", "- 0\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(robotkit::checkDriveText(c.text), c.fault) << c.name;
}

}  // namespace
