#include "robotkit/gamepad_maps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using robotkit::LogitechControllerParam;
using robotkit::ZelKControllerParam;

namespace {

const std::vector<std::string> kAxes = {"left_horizon", "left_vertical", "right_horizon", "right_vertical"};
const std::vector<std::string> kZelK = {"A", "B",      "X", "Y", "L1", "R2", "L2",   "R1",
                                        "START", "SELECT", "U", "D", "L", "R", "MENU", "BACK"};
const std::vector<std::string> kLogitech = {"A",        "B",          "X",          "Y",
                                            "LB",       "RB",         "LT",         "RT",
                                            "START",    "UP_ARROW",   "DOWN_ARROW", "LEFT_ARROW",
                                            "RIGHT_ARROW", "BACK"};

class GamepadMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gamepad_maps_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A map file; index = 10 * group + position, so each key has its own value.
  // `skip` leaves one key out, `value` replaces the text of that key.
  std::string write(const std::vector<std::string>& buttons, const std::string& skip = "",
                    const std::string& value = "") {
    const std::string path = dir_ + "/map.yaml";
    std::ofstream f(path);
    auto group = [&](const char* name, const std::vector<std::string>& keys, int base) {
      f << name << ":\n";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == skip && value.empty()) continue;
        f << "  " << keys[i] << ": " << (keys[i] == skip ? value : std::to_string(base + static_cast<int>(i))) << "\n";
      }
    };
    group("Axes", kAxes, 100);
    group("Buttons", buttons, 0);
    return path;
  }

  std::string dir_;
};

TEST_F(GamepadMaps, CompleteFilesGiveEveryIndex) {
  ZelKControllerParam z(write(kZelK));
  EXPECT_EQ(z.axes.left_horizon, 100);
  EXPECT_EQ(z.axes.right_vertical, 103);
  const std::vector<int> zv = {z.A, z.B,      z.X, z.Y, z.L1, z.R2, z.L2,   z.R1,
                               z.START, z.SELECT, z.U, z.D, z.L,  z.R,  z.MENU, z.BACK};
  for (size_t i = 0; i < zv.size(); ++i) EXPECT_EQ(zv[i], static_cast<int>(i)) << kZelK[i];

  LogitechControllerParam l(write(kLogitech));
  EXPECT_EQ(l.axes.left_vertical, 101);
  const std::vector<int> lv = {l.A, l.B, l.X, l.Y, l.LB, l.RB, l.LT, l.RT, l.START, l.UP_ARROW, l.DOWN_ARROW,
                               l.LEFT_ARROW, l.RIGHT_ARROW, l.BACK};
  for (size_t i = 0; i < lv.size(); ++i) EXPECT_EQ(lv[i], static_cast<int>(i)) << kLogitech[i];
}

// Every key of both maps, left out or given a value that is not a plain
// integer, fails construction with the map's own text.
TEST_F(GamepadMaps, AnyMissingOrBadKeyFailsWithTheMapsText) {
  struct Kind {
    const std::vector<std::string>* buttons;
    const char* text;
    void (*make)(const std::string&);
  };
  const std::vector<Kind> kinds = {
      {&kZelK, "init ZelKControllerParam failed ...", [](const std::string& f) { ZelKControllerParam p(f); }},
      {&kLogitech, "init LogitechControllerparamHandler failed ...",
       [](const std::string& f) { LogitechControllerParam p(f); }}};
  for (const Kind& k : kinds) {
    std::vector<std::string> keys = kAxes;
    keys.insert(keys.end(), k.buttons->begin(), k.buttons->end());
    for (const std::string& key : keys)
      for (const std::string& value : {std::string(), std::string("2.5"), std::string("left"), std::string("[1]")}) {
        const std::string file = write(*k.buttons, key, value);
        try {
          k.make(file);
          ADD_FAILURE() << key << " = '" << value << "' accepted";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), k.text) << key << " = '" << value << "'";
        }
      }
    for (const std::string& file : {dir_ + "/none.yaml", dir_}) {
      try {
        k.make(file);
        ADD_FAILURE() << file << " accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), k.text);
      }
    }
  }
  // Each kind's file lacks keys of the other.
  EXPECT_THROW(ZelKControllerParam p(write(kLogitech)), std::runtime_error);
  EXPECT_THROW(LogitechControllerParam p(write(kZelK)), std::runtime_error);
}

TEST_F(GamepadMaps, ButtonNamesForTheCalibrationPrograms) {
  std::map<std::string, int> m = {{"old", 1}};
  EXPECT_FALSE(robotkit::readGamepadButtons(dir_ + "/none.yaml", m));
  EXPECT_EQ(m.size(), 1u);
  {
    std::ofstream(dir_ + "/a.yaml") << "Axes: {left_horizon: 0}\n";
  }
  EXPECT_FALSE(robotkit::readGamepadButtons(dir_ + "/a.yaml", m));
  {
    std::ofstream(dir_ + "/b.yaml") << "Buttons: [1, 2]\n";
  }
  EXPECT_FALSE(robotkit::readGamepadButtons(dir_ + "/b.yaml", m));
  {
    std::ofstream(dir_ + "/c.yaml") << "Buttons: {L1: 4, R1: 5, X: 2.5, A: word, B: 0}\n";
  }
  ASSERT_TRUE(robotkit::readGamepadButtons(dir_ + "/c.yaml", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"L1", 4}, {"R1", 5}, {"B", 0}}));
}

}  // namespace
