// The back-ends' stop watch fed "/joystick" and diagnostics directly (no
// node): the robot's map file decides the buttons, an unreadable map leaves
// the built-in layout, and malformed messages neither invent nor miss a stop.
#include "robotkit/stop_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quor::diagnostic_msgs::DiagnosticValue;
using quor::sensor_msgs::Joy;

Joy joy(std::vector<int> down, size_t n = 18, float axis = 0.0f) {
  Joy j;
  j.axes.assign(4, axis);
  j.buttons.assign(n, 0);
  for (int b : down)
    if (static_cast<size_t>(b) < n) j.buttons[static_cast<size_t>(b)] = 1;
  return j;
}

DiagnosticValue diag(const std::string& name, int level) {
  DiagnosticValue d;
  d.name = name;
  d.level = static_cast<int8_t>(level);
  return d;
}

std::string mapFile(const std::string& text) {
  char tmpl[] = "/tmp/stop_watch_XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/joystick_map.yaml";
  std::ofstream(path) << text;
  return path;
}

TEST(StopWatch, BadInputNeitherInventsNorMissesAStop) {
  robotkit::StopWatch w("/nonexistent/joystick_map.yaml", false);  // built-in layout
  const float nan = std::numeric_limits<float>::quiet_NaN();
  w.onJoy(joy({4, 2}, 3));  // too short to carry X at 2 with L1 at 4
  EXPECT_FALSE(w.active());
  w.onJoy(Joy());  // no buttons at all
  EXPECT_FALSE(w.active());
  w.onJoy(joy({2}, 18, nan));  // X alone, non-finite axes
  EXPECT_FALSE(w.active());
  w.onJoy(joy({4, 2}, 18, nan));  // L1+X with non-finite axes: a stop
  EXPECT_TRUE(w.active());
  w.onJoy(joy({}));
  w.commandsDamped();
  w.onJoy(joy({4, 1}, 3));  // a short release is no release
  EXPECT_TRUE(w.active());
  w.onJoy(joy({}));
  w.onJoy(joy({4, 1}));
  EXPECT_FALSE(w.active());
}

TEST(StopWatch, OutsideStopLatchesAndHolds) {
  robotkit::StopWatch w("/nonexistent/joystick_map.yaml", false);
  w.onDiag(diag("emergency_stop", 1));
  w.onDiag(diag("other", 2));
  EXPECT_FALSE(w.active());
  w.onDiag(diag("emergency_stop", 2));
  EXPECT_TRUE(w.active());
  w.commandsDamped();
  w.onJoy(joy({4, 1}));
  EXPECT_TRUE(w.active()) << "released while held";
  w.onDiag(diag("emergency_stop", 0));
  EXPECT_TRUE(w.active()) << "a level 0 alone released the latch";
  w.onJoy(joy({}));
  w.onJoy(joy({4, 1}));
  EXPECT_FALSE(w.active());
}

TEST(StopWatch, TheRobotsMapDecides) {
  const std::string moved = mapFile("Buttons:\n  L1: 10\n  X: 11\n  B: 12\n");
  robotkit::StopWatch w(moved, false);
  w.onJoy(joy({4, 2}));
  EXPECT_FALSE(w.active()) << "the built-in L1+X stopped under a map that moved it";
  w.onJoy(joy({10, 11}));
  EXPECT_TRUE(w.active());
  // A map without X: the built-in layout, never a stop that cannot be pressed.
  const std::string broken = mapFile("Buttons:\n  L1: 10\n");
  robotkit::StopWatch b(broken, false);
  b.onJoy(joy({4, 2}));
  EXPECT_TRUE(b.active());
  fs::remove_all(fs::path(moved).parent_path());
  fs::remove_all(fs::path(broken).parent_path());
}

}  // namespace
