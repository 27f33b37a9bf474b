// vantor's faults, tried from outside with fake peers: damping that is
// refused or never answered, the critically-low-battery mode, the shared
// calibration store and values that must stay within their bounds.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "vantor/test/vantor_fixture.h"

namespace {

using namespace vantortest;

// Lines of one event's handling, from its "before" line to its "after" line.
std::vector<std::string> handling(Vantor& v, const std::string& event, size_t from) {
  std::vector<std::string> out;
  bool in = false;
  auto lines = v.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(">>>>>[before handle event:" + event + " ") != std::string::npos) in = true;
    if (in) out.push_back(lines[i]);
    if (in && lines[i].find(">>>>>]after handle event:" + event + " ") != std::string::npos) break;
  }
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

bool recoverEverStarted() {
  for (const auto& s : peers().switches())
    if (s.start == std::vector<std::string>{"recover"}) return true;
  return false;
}

const std::vector<int> kFaultLight = {2, 4, 0, 0, 1};  // fast flashing red

TEST_F(VantorTest, FailedDampingIsAskedAgainAndRecoverWaits) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "unanswered" : "refused");
    peers().reset(kControllers);
    Vantor v;
    ASSERT_TRUE(v.ready()) << v.text();
    driveToWalking(v);
    if (hang) peers().setSwitchHang(true);
    else peers().setSwitchOk(false);

    size_t m = v.mark();
    peers().tap({L1, X});
    ASSERT_TRUE(v.log(after("EV_DAMPING", "ST_WALKING", "ST_WALKING"), 10, m)) << v.text();
    EXPECT_TRUE(v.log("switch: 'damping' fail", 1, m));
    EXPECT_EQ(v.count("=>ST_DAMPING", m), 0u);
    EXPECT_EQ(peers().stateOf("walk"), "running");
    ASSERT_FALSE(peers().lights().empty());
    EXPECT_EQ(peers().lights().back(), kFaultLight);
    // Asked again without anyone's help.
    ASSERT_TRUE(v.log("damping not running yet: asking again", 8, m)) << v.text();

    // An IMU fault asks for damping again.
    m = v.mark();
    peers().diag("imu", "", 2, 3, "timeout");
    ASSERT_TRUE(v.log(">>>>>]after handle event:EV_EXP_IMU ", 20, m)) << v.text();
    auto lines = handling(v, "EV_EXP_IMU", m);
    EXPECT_TRUE(holds(lines, "switch: 'damping' start")) << v.text();
    EXPECT_FALSE(holds(lines, "=>ST_DAMPING"));

    // L2+Y must not start recover on the walking robot.
    m = v.mark();
    peers().tap({L2, Y});
    ASSERT_TRUE(v.log(">>>>>]after handle event:EV_RECOVER ", 20, m)) << v.text();
    EXPECT_TRUE(v.log("damping pending: ignore EV_RECOVER in ST_WALKING", 1, m));
    EXPECT_FALSE(recoverEverStarted());
    EXPECT_EQ(peers().stateOf("walk"), "running");

    // The controller manager works again: the next request damps.
    m = v.mark();
    peers().setSwitchHang(false);
    peers().setSwitchOk(true);
    ASSERT_TRUE(v.log(after("EV_DAMPING", "ST_WALKING", "ST_DAMPING"), 20, m)) << v.text();
    EXPECT_EQ(peers().stateOf("damping"), "running");
    EXPECT_EQ(peers().stateOf("walk"), "stopped");
    // Retries end once damping runs.
    m = v.mark();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(v.count("asking again", m), 0u);
    // Now recover may start, from the damped robot.
    peers().tap({L2, Y});
    ASSERT_TRUE(v.log(after("EV_RECOVER", "ST_DAMPING", "ST_RECOVERING"), 8, m)) << v.text();
    EXPECT_EQ(peers().switches().back().stop, std::vector<std::string>{"damping"});
  }
}

TEST_F(VantorTest, CriticallyLowBatteryStillDamps) {
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* event;
  };
  const Case imu = {"IMU fault", [] { peers().diag("imu", "", 2, 1, "timeout"); }, "EV_EXP_IMU"};
  const Case ctrl = {"controller fault", [] { peers().diag("robot-ctrl", "", 2, 4, "lost"); }, "EV_EXP_CTRL"};
  const Case later[] = {
      {"emergency stop", [] { peers().diag("emergency_stop", "", 2, 0); }, "EV_EMGY_STOP"},
      {"L1+X", [] { peers().tap({L1, X}); }, "EV_DAMPING"},
      {"fall", [] { peers().diag("controller", "fallover", 2, -1, "walk"); }, "EV_FALLOVER"},
  };
  // A device fault counts while the robot moves (here: sitting down on the
  // low battery); once damped, the other safety events are tried.
  for (const Case* first : {&ctrl, &imu}) {
    peers().reset(kControllers);
    Vantor v;
    ASSERT_TRUE(v.ready()) << v.text();
    driveToWalking(v);
    size_t m = v.mark();
    peers().diag("crit_low_bat", "", 2, 0);
    ASSERT_TRUE(v.log(">>>>>entry crit_low_bat", 5, m));
    ASSERT_TRUE(v.log(after("EV_CRIT_LOW_BAT", "ST_WALKING", "ST_SITTING"), 5, m));

    std::vector<const Case*> cases = {first};
    if (first == &imu)
      for (const auto& c : later) cases.push_back(&c);
    for (const Case* c : cases) {
      SCOPED_TRACE(c->what);
      // The controller host walks again, whatever the tree believes.
      for (const auto& ctl : kControllers) peers().setState(ctl.first, ctl.first == "walk" ? "running" : "stopped");
      const size_t n = peers().switches().size();
      m = v.mark();
      c->act();
      ASSERT_TRUE(v.log(">>>>>]after handle event:" + std::string(c->event) + " ", 8, m)) << v.text();
      EXPECT_EQ(v.count("crit_low_bat ignore event:" + std::string(c->event), m), 0u);
      const auto sw = peers().switches();
      ASSERT_GT(sw.size(), n) << v.text();
      EXPECT_EQ(sw.back().start, std::vector<std::string>{"damping"});
      EXPECT_EQ(sw.back().stop, std::vector<std::string>{"walk"});
      EXPECT_EQ(peers().stateOf("damping"), "running");
    }
    // Motion requests stay dropped.
    m = v.mark();
    peers().tap({L2, Y});
    peers().tap({L1, Y});
    ASSERT_TRUE(v.log("crit_low_bat ignore event:EV_RECOVER", 5, m));
    ASSERT_TRUE(v.log("crit_low_bat ignore event:EV_STAND", 5, m));
    EXPECT_FALSE(recoverEverStarted());
  }
}

// One trim step up (U alone) and one height step up (R1 with U).
void trimAndHeightStep() {
  peers().joy({U});
  peers().joy({});
  peers().joy({R1});
  peers().joy({R1, U});
  peers().joy({R1});
  peers().joy({});
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "ctrl_KEST1.yaml" && name != "sn.yaml") out.push_back(name);
  }
  return out;
}

TEST_F(VantorTest, StoreKeepsWhatOtherProgramsWrote) {
  Options o;
  o.store = "joint_offset: [0.1, 0.2]\n";
  Vantor v(o);
  ASSERT_TRUE(v.ready()) << v.text();
  driveToWalking(v);
  const std::string path = v.storePath();
  const std::string dir = std::filesystem::path(path).parent_path().string();

  // The calibration programs write while vantor runs.
  std::ofstream(path) << "joint_offset: [0.5, -0.5]\njoint_limit: [1.5, 2.5]\ncalibration:\n  done: true\n";
  size_t m = v.mark();
  peers().joy({U});
  peers().joy({});
  ASSERT_TRUE(v.log("update robot_type:WF_KEST1A height_offset_lvl:0", 5, m));
  YAML::Node s = v.storeWhen([](const YAML::Node& n) { return n["WF_KEST1A_0_imu_offset_pitch"].IsDefined(); });
  EXPECT_EQ(s["joint_offset"].as<std::vector<double>>(), (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(s["joint_limit"].as<std::vector<double>>(), (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(s["calibration"]["done"].as<bool>());
  EXPECT_NEAR(s["WF_KEST1A_0_imu_offset_pitch"].as<double>(), 0.003, 1e-12);

  // And again before a height step.
  {
    YAML::Node edited = YAML::LoadFile(path);
    edited["joint_offset"] = std::vector<double>{0.7, 0.8};
    std::ofstream(path) << edited << "\n";
  }
  m = v.mark();
  peers().joy({R1});
  peers().joy({R1, U});
  peers().joy({});
  ASSERT_TRUE(v.log("update height_offset:0.030000 height_offset_lvl:1", 5, m));
  s = v.storeWhen([](const YAML::Node& n) { return n["height_offset"].IsDefined(); });
  EXPECT_EQ(s["joint_offset"].as<std::vector<double>>(), (std::vector<double>{0.7, 0.8}));
  EXPECT_EQ(s["joint_limit"].as<std::vector<double>>(), (std::vector<double>{1.5, 2.5}));
  EXPECT_NEAR(s["WF_KEST1A_0_imu_offset_pitch"].as<double>(), 0.003, 1e-12);
  EXPECT_NEAR(s["height_offset"].as<double>(), 0.03, 1e-12);
  EXPECT_EQ(s["height_offset_lvl"].as<int>(), 1);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(VantorTest, UnparsableStoreIsNeverWritten) {
  Options o;
  o.store = "joint_offset: [0.1, 0.2\nheight_offset: {0.03\n";
  Vantor v(o);
  ASSERT_TRUE(v.ready()) << v.text();
  driveToWalking(v);
  size_t m = v.mark();
  trimAndHeightStep();
  ASSERT_TRUE(v.log("update height_offset:0.030000 height_offset_lvl:1", 5, m));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readFile(v.storePath()), o.store);
  EXPECT_TRUE(v.log("cannot be parsed", 1, m));
  EXPECT_TRUE(leftovers(std::filesystem::path(v.storePath()).parent_path().string()).empty());
  // The values live on in memory: the trim was sent, the height goes out.
  ASSERT_FALSE(peers().imuOffsets().empty());
  EXPECT_NEAR(peers().imuOffsets().back()[1], 0.003, 1e-12);
  peers().joy({});
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(peers().cmdVels().back().linear.z, 0.03, 1e-12);
}

// Stored and configured values out of their range never reach "/cmd_vel"
// or "/imu_offset" beyond the bounds, and neither do bad axes.
TEST_F(VantorTest, StoredAndConfiguredValuesStayInBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::string config, store;
    double max, step;    // what the robot must use
    double start_height;  // restored height
    int ups, downs;
  };
  const std::string trims_huge =
      "WF_KEST1A_0_imu_offset_roll: 3.0\nWF_KEST1A_0_imu_offset_pitch: -3.0\n"
      "WF_KEST1A_1_imu_offset_pitch: .nan\nWF_KEST1A_1_imu_offset_roll: 0.104\n";
  const Case cases[] = {
      {"huge stored height and level", "", "height_offset: 5.0\nheight_offset_lvl: 99\n" + trims_huge, 0.09, 0.03, 0,
       6, 0},
      {"NaN stored height", "", "height_offset: .nan\nheight_offset_lvl: 2\n", 0.09, 0.03, 0, 1, 0},
      {"stored level beyond the limit", "", "height_offset: 0.06\nheight_offset_lvl: -4\n", 0.09, 0.03, 0, 0, 5},
      {"stored values in range", "", "height_offset: -0.06\nheight_offset_lvl: -2\n", 0.09, 0.03, -0.06, 0, 3},
      {"negative limit and step", "max_height_offset: -1\nheight_offset_step: -0.5\n", "", 0.09, 0.03, 0, 0, 6},
      {"limit not a multiple of the step", "max_height_offset: 0.1\nheight_offset_step: 0.03\n", "", 0.1, 0.03, 0, 6,
       0},
      {"NaN limit, huge step", "max_height_offset: .nan\nheight_offset_step: 1.0e9\n", "", 0.09, 1.0e9, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peers().reset(kControllers);
    Options o;
    if (!c.config.empty()) o.config = c.config;
    o.store = c.store;
    Vantor v(o);
    ASSERT_TRUE(v.ready()) << v.text();
    // Levels reachable with this limit and step, each way.
    const int top = static_cast<int>(std::floor(c.max / c.step + 1e-9));
    driveToWalking(v);
    peers().joy({});
    EXPECT_TRUE(eventually([&] { return lastCmdVel([&](const auto& t) { return near(t.linear.z, c.start_height, 1e-12); }); }));
    ASSERT_FALSE(peers().cmdVels().empty());
    EXPECT_NEAR(peers().cmdVels().back().linear.z, c.start_height, 1e-12);
    const int start_level = static_cast<int>(std::lround(c.start_height / 0.03));
    peers().joy({R1});
    for (int i = 0; i < c.ups; ++i) {
      peers().joy({R1, U});
      peers().joy({R1});
    }
    for (int i = 0; i < c.downs; ++i) {
      peers().joy({R1, D});
      peers().joy({R1});
    }
    // Trim presses to the limit on the level reached (where a stored trim
    // was refused), then the sticks: too far, not a number, infinite.
    peers().joy({});
    const bool trims = c.store.find("imu_offset") != std::string::npos;
    for (int i = 0; trims && i < 40; ++i) {
      peers().joy({U});
      peers().joy({});
    }
    peers().joy({}, {5.0f, -7.0f, 2.0f, 0.0f});
    peers().joy({}, {static_cast<float>(nan), 0.f, 0.f, 0.f});
    peers().joy({}, {0.f, std::numeric_limits<float>::infinity(), 0.f, 0.f});

    const int level = std::max(std::min(start_level + c.ups, top) - c.downs, -top);
    // The clamped stick is the last command vantor sends for these inputs.
    EXPECT_TRUE(eventually([] { return lastCmdVel([](const auto& t) { return near(t.linear.x, -0.5); }); }));
    if (trims) {
      EXPECT_TRUE(eventually([] {
        const auto io = peers().imuOffsets();
        return !io.empty() && io.back().size() == 2 && near(io.back()[1], 0.105);
      }));
    }
    // Time for the bad sticks after it, which must not be sent.
    std::this_thread::sleep_for(200ms);
    const auto cv = peers().cmdVels();
    ASSERT_GE(cv.size(), 3u);
    for (const auto& t : cv) {
      for (double x : {t.linear.x, t.linear.y, t.linear.z, t.angular.z}) ASSERT_TRUE(std::isfinite(x));
      EXPECT_LE(std::fabs(t.linear.z), c.max + 1e-9);
      EXPECT_LE(std::fabs(t.linear.x), 0.5 + 1e-9);
      EXPECT_LE(std::fabs(t.linear.y), 0.5 + 1e-9);
      EXPECT_LE(std::fabs(t.angular.z), 0.5 + 1e-9);
    }
    // The last message is the clamped stick; the bad ones were not sent.
    EXPECT_NEAR(cv.back().linear.x, -0.5, 1e-9);
    EXPECT_NEAR(cv.back().linear.y, 0.5, 1e-9);
    EXPECT_NEAR(cv.back().angular.z, 0.5, 1e-9);
    EXPECT_NEAR(cv.back().linear.z, level * std::min(c.step, 1.0), 1e-9) << v.text();
    const auto io = peers().imuOffsets();
    ASSERT_FALSE(io.empty());
    for (const auto& offsets : io) {
      ASSERT_EQ(offsets.size(), 2u);
      for (double x : offsets) {
        ASSERT_TRUE(std::isfinite(x));
        EXPECT_LE(std::fabs(x), 0.105 + 1e-9);
      }
    }
    if (trims) EXPECT_NEAR(io.back()[1], 0.105, 1e-9);
    // The store holds the level reached, not the refused one.
    const int stored = c.ups + c.downs > 0 ? level : 0;
    YAML::Node s = v.storeWhen([&](const YAML::Node& n) {
      return (n["height_offset_lvl"].IsDefined() ? n["height_offset_lvl"].as<int>() : 0) == stored;
    });
    EXPECT_EQ(s["height_offset_lvl"].IsDefined() ? s["height_offset_lvl"].as<int>() : 0, stored);
  }
}

TEST_F(VantorTest, BadSdkVelocityIsNotPassedOn) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  peers().sdk(nan, 0, 0, 0);
  peers().sdk(0, inf, 0, 0);
  peers().sdk(0, 0, nan, 0);
  peers().sdk(0, 0, 0, -inf);
  peers().sdk(0.4, 0.2, 3.0, 0.1);  // a height far beyond the limit
  std::this_thread::sleep_for(200ms);
  const auto cv = peers().cmdVels();
  ASSERT_EQ(cv.size(), 1u);
  EXPECT_NEAR(cv[0].linear.x, 0.2, 1e-12);
  EXPECT_NEAR(cv[0].linear.y, 0.1, 1e-12);
  EXPECT_NEAR(cv[0].linear.z, 0.09, 1e-12);
  EXPECT_NEAR(cv[0].angular.z, 0.05, 1e-12);
}

}  // namespace
