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

}  // namespace
