// vantor as a process, with this test as all of its peers: the gamepad on
// "/joystick", SDK velocity, device status and diagnostics, a controller
// manager serving list/switch under "/kest1", the peripheral service for
// the lights, and listeners on "/cmd_vel" and "/imu_offset".
#include "vantor/test/vantor_fixture.h"

namespace {

using namespace vantortest;

TEST_F(VantorTest, StandRequestSwitchesControllersAndLights) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_PREPARING"))) << v.text();
  auto sw = peers().switches();
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].start, std::vector<std::string>{"prepare"});
  EXPECT_EQ(sw[0].stop, std::vector<std::string>{"damping"});
  EXPECT_EQ(sw[0].strictness, 1);
  EXPECT_FALSE(sw[0].start_asap);
  EXPECT_DOUBLE_EQ(sw[0].timeout, 3.0);
  // Flashing blue while the controller works: dev_type 2, dev_cmd 2, colour 3.
  EXPECT_EQ(peers().lights(), (std::vector<std::vector<int>>{{2, 2, 0, 0, 3}}));

  // "started" reports move nothing; another controller's result is not ours.
  size_t m = v.mark();
  peers().diag("controller", "prepare", 0, 0, "prepare");
  ASSERT_TRUE(v.log("prepare start", 3, m));
  peers().diag("controller", "prepare", 1, 1, "prepare");
  peers().diag("controller", "prepare", 0, 1, "prepare");
  ASSERT_TRUE(v.log(after("EV_ACTION_SUCCESS", "ST_PREPARING", "ST_PREPARED")));
  EXPECT_EQ(v.posted(m), std::vector<std::string>{"EV_ACTION_SUCCESS"});
  EXPECT_EQ(peers().lights().back(), (std::vector<int>{2, 1, 0, 0, 3}));

  // Stand stops what runs, in list order; its success hands over to walk.
  peers().tap({L1, Y});
  ASSERT_TRUE(v.log(after("EV_STAND", "ST_PREPARED", "ST_STANDING")));
  peers().diag("controller", "stand", 0, 1, "stand");
  ASSERT_TRUE(v.log("EV_STAND_SUCCESS"));
  ASSERT_TRUE(v.log(after("EV_STAND_SUCCESS", "ST_STANDING", "ST_WALKING")));
  sw = peers().switches();
  ASSERT_EQ(sw.size(), 3u);
  EXPECT_EQ(sw[1].start, std::vector<std::string>{"stand"});
  EXPECT_EQ(sw[1].stop, std::vector<std::string>{"prepare"});
  EXPECT_EQ(sw[2].start, std::vector<std::string>{"walk"});
  EXPECT_EQ(sw[2].stop, std::vector<std::string>{"stand"});
  EXPECT_EQ(peers().stateOf("walk"), "running");

  // Sit, then a failing controller report falls back to damping.
  peers().tap({L1, A});
  ASSERT_TRUE(v.log(after("EV_SIT", "ST_WALKING", "ST_SITTING")));
  peers().diag("controller", "sit", 2, -1, "sit");
  ASSERT_TRUE(v.log(after("EV_ACTION_FAILURE", "ST_SITTING", "ST_DAMPING")));
  EXPECT_EQ(peers().stateOf("damping"), "running");
  EXPECT_EQ(peers().lights().back(), (std::vector<int>{2, 2, 0, 0, 1}));

  // Damping again: already running, no switch, the state stays.
  const size_t before = peers().switches().size();
  m = v.mark();
  peers().tap({L1, X});
  ASSERT_TRUE(v.log("controller:damping is already running", 5, m));
  ASSERT_TRUE(v.log(after("EV_DAMPING", "ST_DAMPING", "ST_DAMPING"), 5, m));
  EXPECT_EQ(peers().switches().size(), before);
}

TEST_F(VantorTest, HeightLevelTrimAndVelocity) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  driveToWalking(v);

  // Five steps up with R1 held: levels 1, 2, 3, 3, 3.
  peers().joy({R1});
  for (int i = 0; i < 5; ++i) {
    peers().joy({R1, U});
    peers().joy({R1});
  }
  ASSERT_TRUE(v.log("update height_offset:0.090000 height_offset_lvl:3"));
  EXPECT_EQ(v.count("height offset lvl:1 up:0.030000"), 1u);
  EXPECT_EQ(v.count("height offset lvl:2 up:0.060000"), 1u);
  EXPECT_EQ(v.count("height offset lvl:3 up:0.090000"), 3u);
  // Held down for many messages: one step.
  for (int i = 0; i < 5; ++i) peers().joy({R1, D});
  peers().joy({});
  ASSERT_TRUE(v.log("height offset lvl:2 dw:0.060000"));
  EXPECT_EQ(v.count("dw:"), 1u);
  EXPECT_TRUE(eventually([] { return lastCmdVel([](const auto& t) { return near(t.linear.z, 0.06); }); }));
  auto cv = peers().cmdVels();
  ASSERT_FALSE(cv.empty());
  EXPECT_NEAR(cv.back().linear.z, 0.06, 1e-9);
  YAML::Node store = v.storeWhen([](const YAML::Node& n) { return n["height_offset_lvl"].IsDefined(); });
  EXPECT_EQ(store["height_offset_lvl"].as<int>(), 2);
  EXPECT_NEAR(store["height_offset"].as<double>(), 0.06, 1e-9);

  // Trim without R1: one step per press, stored under the level's keys.
  const size_t offsets = peers().imuOffsets().size();
  peers().joy({U});
  peers().joy({U});
  peers().joy({});
  peers().joy({R});
  peers().joy({});
  EXPECT_TRUE(eventually([&] { return peers().imuOffsets().size() >= offsets + 2; }));
  auto io = peers().imuOffsets();
  ASSERT_EQ(io.size(), offsets + 2);
  EXPECT_NEAR(io.back()[0], 0.003, 1e-9);
  EXPECT_NEAR(io.back()[1], 0.003, 1e-9);
  store = v.storeWhen([](const YAML::Node& n) {
    return n["WF_KEST1A_2_imu_offset_pitch"].IsDefined() && n["WF_KEST1A_2_imu_offset_roll"].IsDefined();
  });
  EXPECT_NEAR(store["WF_KEST1A_2_imu_offset_pitch"].as<double>(), 0.003, 1e-9);
  EXPECT_NEAR(store["WF_KEST1A_2_imu_offset_roll"].as<double>(), 0.003, 1e-9);

  // Sticks: half of each axis, the height in z.
  peers().joy({}, {0.4f, 1.0f, -0.6f, 0.9f});
  EXPECT_TRUE(eventually([] { return lastCmdVel([](const auto& t) { return near(t.linear.x, 0.5, 1e-6); }); }));
  cv = peers().cmdVels();
  EXPECT_NEAR(cv.back().linear.x, 0.5, 1e-6);
  EXPECT_NEAR(cv.back().linear.y, 0.2, 1e-6);
  EXPECT_NEAR(cv.back().angular.z, -0.3, 1e-6);
  EXPECT_NEAR(cv.back().linear.z, 0.06, 1e-9);

  // The SDK owns "/cmd_vel" for a second after its last request.
  peers().sdk(1.0, 0.4, 0.05, 0.2);
  EXPECT_TRUE(eventually([] { return lastCmdVel([](const auto& t) { return near(t.linear.z, 0.05); }); }));
  size_t n = settledCmdVelCount();
  cv = peers().cmdVels();
  EXPECT_NEAR(cv.back().linear.x, 0.5, 1e-9);
  EXPECT_NEAR(cv.back().linear.y, 0.2, 1e-9);
  EXPECT_NEAR(cv.back().linear.z, 0.05, 1e-9);
  EXPECT_NEAR(cv.back().angular.z, 0.1, 1e-9);
  peers().joy({}, {0, 1.0f, 0, 0});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peers().cmdVels().size(), n);
  std::this_thread::sleep_for(1000ms);
  peers().joy({}, {0, 1.0f, 0, 0});
  EXPECT_TRUE(eventually([&] { return peers().cmdVels().size() >= n + 1; }));
  EXPECT_EQ(peers().cmdVels().size(), n + 1);
}

TEST_F(VantorTest, CombinationsLongPressesAndFallOver) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  // A held combination posts once; release re-arms it.
  size_t m = v.mark();
  for (int i = 0; i < 10; ++i) peers().joy({L1, A});
  peers().joy({});
  peers().joy({L1, A});
  peers().joy({});
  // L1 + L2 + Y is recover, not stand. A short message does no harm.
  peers().joy({L1, L2, Y});
  peers().joy({}, {}, 3);
  ASSERT_TRUE(v.log(">>triggle event:EV_RECOVER", 5, m));
  EXPECT_EQ(v.count(">>triggle event:EV_SIT", m), 2u);
  EXPECT_EQ(v.count(">>same event:EV_SIT", m), 9u);
  EXPECT_EQ(v.count("EV_STAND", m), 0u);

  driveToWalking(v);
  // R2 released after 1.5 s: nothing; SELECT held 2.5 s: stair once.
  m = v.mark();
  for (int i = 0; i < 15; ++i) {
    peers().joy({R2});
    std::this_thread::sleep_for(70ms);
  }
  peers().joy({});
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(v.count("EV_MARKTIME", m), 0u);
  for (int i = 0; i < 25; ++i) {
    peers().joy({SELECT});
    std::this_thread::sleep_for(70ms);
  }
  peers().joy({});
  ASSERT_TRUE(v.log(after("EV_STAIR", "ST_WALKING", "ST_STAIR"), 5, m));
  EXPECT_EQ(v.posted(m), std::vector<std::string>{"EV_STAIR"});

  // A fall in stair mode: every controller action posts damping, the input
  // stage posts the fall; the robot ends damped in ST_FALLOVER.
  m = v.mark();
  peers().diag("controller", "fallover", 2, -1, "stair");
  std::this_thread::sleep_for(1500ms);
  auto ev = v.posted(m);
  // One per controller action node, fewer (none on a starved machine, where
  // the fall is handled before the tree ticks again) when the loop has left
  // ST_STAIR before the last node looked; damped either way (below).
  const auto dampings = std::count(ev.begin(), ev.end(), "EV_DAMPING");
  EXPECT_LE(dampings, 9);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "EV_FALLOVER"), 1);
  EXPECT_EQ(peers().stateOf("damping"), "running");
  EXPECT_EQ(peers().stateOf("stair"), "stopped");
  ASSERT_TRUE(v.log("=>ST_FALLOVER", 3, m));

  // Recover from the fall.
  peers().tap({L2, Y});
  ASSERT_TRUE(v.log(after("EV_RECOVER", "ST_FALLOVER", "ST_RECOVERING"), 5, m)) << v.text();
  EXPECT_EQ(peers().switches().back().start, std::vector<std::string>{"recover"});
  peers().diag("controller", "recover", 0, 1, "recover");
  ASSERT_TRUE(v.log(after("EV_ACTION_SUCCESS", "ST_RECOVERING", "ST_PREPARED"), 5, m));

  // A fall outside stair mode sets the state directly.
  m = v.mark();
  peers().diag("controller", "fallover", 1, -1, "walk");
  ASSERT_TRUE(v.log("Set RobotState:ST_FALLOVER RobotPrevState:ST_PREPARED", 5, m));
  EXPECT_TRUE(v.posted(m).empty());
}

TEST_F(VantorTest, DiagnosticsBecomeEvents) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  struct Case {
    const char* name;
    const char* frame;
    int level;
    const char* message;
    const char* event;  // "" for none
  } cases[] = {
      {"ethercat", "", 1, "", "EV_EXP_RELEASE_ECM"},
      {"ethercat", "", 2, "link lost", "EV_EXP_ECM"},
      {"working_mode", "", 0, "controller_mode", "EV_NTF_REMOTE_MODE"},
      {"working_mode", "", 0, "developer_mode", "EV_NTF_DEVELOP_MODE"},
      {"imu", "", 1, "", ""},
      {"imu", "", 2, "timeout", "EV_EXP_IMU"},
      {"imu", "", 0, "", "EV_EXP_RELEASE_IMU"},
      {"robot-ctrl", "", 2, "", "EV_EXP_CTRL"},
      {"robot-ctrl", "", 0, "", "EV_EXP_RELEASE_CTRL"},
      {"emergency_stop", "", 2, "", "EV_EMGY_STOP"},
      {"emergency_stop", "", 0, "", "EV_EMGY_STOP_RELEASE"},
      {"other", "fallover", 1, "", ""},
      {"contact", "fallover", 2, "", "EV_FALLOVER"},
      {"contact", "leg", 2, "", "EV_CONTACT"},
      {"other", "contact", 0, "", "EV_CONTACT_RELEASE"},
      {"crit_low_bat", "", 0, "", "EV_CRIT_LOW_BAT_RELEASE"},
      {"unknown", "", 2, "", ""},
  };
  for (const auto& c : cases) {
    const size_t m = v.mark();
    peers().diag(c.name, c.frame, c.level, 7, c.message);
    // A known event after each case shows that the case itself posted nothing
    // else (the pause keeps the two in order).
    std::this_thread::sleep_for(150ms);
    peers().diag("contact", "", 0, 0);
    const size_t sentinels = std::string(c.event) == "EV_CONTACT_RELEASE" ? 2 : 1;
    ASSERT_TRUE(v.waitCount("device status triggle event:EV_CONTACT_RELEASE", sentinels, 5, m));
    std::vector<std::string> want;
    if (*c.event) want.push_back(c.event);
    want.push_back("EV_CONTACT_RELEASE");
    EXPECT_EQ(v.posted(m), want) << c.name << "/" << c.frame << " level " << c.level;
  }

  // Battery from the device status reaches the tree: below 20 is logged.
  // The status comes on another subscription than the diagnostics, whose
  // delivery a starved machine can hold back far longer than twenty ticks
  // take (a fraction of a millisecond each), so the tree is ticked (a known
  // event) until a tick shows the new value or the time is up.
  auto tickUntil = [&](bool low) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(5 * quortest::timeScale());
    do {
      const size_t t = v.mark();
      peers().diag("contact", "", 0, 0);
      if (!v.log(">>>>>]after handle event:EV_CONTACT_RELEASE", 5, t)) return false;
      if ((v.count("diag name:low_battery level:1 code:2", t) > 0) == low) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  peers().deviceStatus({0, 0, 0, 0, 0, 0, 5});
  peers().deviceStatus({0, 0, 0});  // too short: ignored
  EXPECT_TRUE(tickUntil(true)) << "a battery of 5 is not reported low\n" << v.text();
  peers().deviceStatus({0, 0, 0, 0, 0, 0, 37});
  EXPECT_TRUE(tickUntil(false)) << "a battery of 37 is still reported low\n" << v.text();

  // Critically low battery: motion requests are dropped afterwards.
  size_t m = v.mark();
  peers().diag("crit_low_bat", "", 2, 0);
  ASSERT_TRUE(v.log(">>>>>entry crit_low_bat", 5, m));
  peers().tap({L1, B});
  ASSERT_TRUE(v.log("crit_low_bat ignore event:EV_PREPARE", 5, m));
  peers().diag("crit_low_bat", "", 2, 0);
  ASSERT_TRUE(v.log("crit_low_bat ignore event:EV_CRIT_LOW_BAT", 5, m));
  peers().diag("controller", "walk", 0, 1, "walk");
  ASSERT_TRUE(v.log(">>>>>[before handle event:EV_ACTION_SUCCESS", 5, m));
}

TEST_F(VantorTest, RefusedAndFailedSwitchesKeepTheState) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  // The controller host does not know "prepare".
  peers().reset({{"damping", "running"}, {"stand", "stopped"}});
  size_t m = v.mark();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log("controllers:prepare not exist", 5, m));
  ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_IDLE"), 5, m));
  EXPECT_TRUE(peers().switches().empty());
  EXPECT_TRUE(peers().lights().empty());

  // The switch is refused (ok false): a failure as well.
  peers().reset(kControllers);
  peers().setSwitchOk(false);
  m = v.mark();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log("switch: 'prepare' fail", 5, m));
  ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_IDLE"), 5, m));
  EXPECT_EQ(peers().switches().size(), 1u);
}

TEST_F(VantorTest, ControllerThatNeverReportsTimesOut) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  const size_t m = v.mark();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_PREPARING"), 5, m));
  // prepare has 10 s; nothing reports.
  ASSERT_TRUE(v.log(after("EV_ACTION_TIMEOUT", "ST_PREPARING", "ST_DAMPING"), 13, m)) << v.text();
  EXPECT_EQ(peers().stateOf("damping"), "running");
}

// A controller whose result is out before its switch has answered (damping
// reports success on its second cycle): the success counts and the switch's
// time-out never fires after it.
TEST_F(VantorTest, ResultBeforeTheSwitchAnswersStopsItsTimeOut) {
  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  peers().setReportOnSwitch(true);
  size_t m = v.mark();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log(after("EV_ACTION_SUCCESS", "ST_PREPARING", "ST_PREPARED"), 5, m)) << v.text();
  peers().tap({L1, X});
  ASSERT_TRUE(v.log(after("EV_DAMPING", "ST_PREPARED", "ST_DAMPING"), 5, m)) << v.text();
  ASSERT_TRUE(v.log("damping finish", 5, m)) << v.text();
  // Both time-outs are 10 s; the test's own events are the last ones.
  std::this_thread::sleep_for(std::chrono::duration<double>(11.5 * quortest::timeScale()));
  EXPECT_FALSE(v.log("timeout", 0.1, m)) << v.text();
  EXPECT_FALSE(v.log("EV_ACTION_TIMEOUT", 0.1, m)) << v.text();
}

TEST_F(VantorTest, StartUpVariants) {
  struct Case {
    Options options;
    std::vector<std::string> lines;
    bool exits;
    int exit_code;
  };
  Options sim_abc;
  sim_abc.is_sim = "1abc";
  Options robot;
  robot.is_sim = "true";
  robot.sn = "SORL";
  Options no_sn;
  no_sn.sn = "";
  Options bad_tree;
  bad_tree.tree = "<root><BehaviorTree ID=\"MainTree\"><NO_SUCH_NODE/></BehaviorTree></root>";
  Options deep_script;  // what the robot manager's configuration API could write
  deep_script.tree = "<root><BehaviorTree ID=\"MainTree\"><ScriptCondition code=\"" + std::string(10000, '(') +
                     "RobotEvent == 'EV_STAND'" + std::string(10000, ')') + "\"/></BehaviorTree></root>";
  Options no_main;
  no_main.tree = "<root><BehaviorTree ID=\"Other\"><AT_NONE/></BehaviorTree></root>";
  Options config;
  config.config =
      "bt_xml: \"\"\n"
      "controller_config_file: {XX_KEST1A: x.yaml}\n"
      "max_height_offset: high\n"
      "low_battery: many\n"
      "switch_light_fmt: \"echo %s\"\n";
  const Case cases[] = {
      {sim_abc, {"run on sim", ">>>robot type:WF_KEST1A"}, false, 0},
      {robot, {"run on robot", ">>>robot type:SORL"}, false, 0},
      {no_sn, {"robot sn must be set"}, true, 255},
      {bad_tree, {"unknown node ID: NO_SUCH_NODE", "kest init failed"}, false, 0},
      {no_main, {"unknown tree ID: MainTree", "kest init failed"}, false, 0},
      {deep_script, {"nested deeper than 256 levels", "(line 1)", "kest init failed"}, false, 0},
      {config,
       {"bt_xml:/kest/kest_bt.xml", " - XX_KEST1A:x.yaml", "max_height_offset:0.090000", "low_battery:20",
        "switch_light_fmt refused", "tree:MainTree"},
       false, 0},
  };
  for (const auto& c : cases) {
    Vantor v(c.options);
    for (const auto& l : c.lines) EXPECT_TRUE(v.log(l, 5)) << l << "\n" << v.text();
    int status = 0;
    if (c.exits) {
      ASSERT_TRUE(v.endsWithin(5, &status));
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    } else {
      EXPECT_FALSE(v.endsWithin(0.3, &status)) << v.text();
    }
  }
}

TEST_F(VantorTest, ExitNodeEndsTheApplicationAndTreeErrorsDoNot) {
  Options o;
  o.tree = R"X(<root BTCPP_format="4"><BehaviorTree ID="MainTree">
      <Sequence>
        <Fallback>
          <ScriptCondition code="RobotEvent != 'EV_SIT'"/>
          <ScriptCondition code="NoSuchEntry == 1"/>
        </Fallback>
        <Fallback>
          <ScriptCondition code="RobotEvent != 'EV_DAMPING'"/>
          <AT_EXIT/>
        </Fallback>
        <AT_NONE/>
      </Sequence>
    </BehaviorTree></root>)X";
  Vantor v(o);
  ASSERT_TRUE(v.ready()) << v.text();
  peers().tap({L1, A});
  ASSERT_TRUE(v.log("tree error at event:EV_SIT"));
  peers().tap({L1, B});
  ASSERT_TRUE(v.log(">>>>>]after handle event:EV_PREPARE"));
  peers().tap({L1, X});
  ASSERT_TRUE(v.log("kest will be exit")) << v.text();
  ASSERT_TRUE(v.log("kest bt exit"));
  ASSERT_TRUE(v.log("handle bt fail"));
  int status = 0;
  ASSERT_TRUE(v.endsWithin(5, &status)) << v.text();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(v.log("------------kest exit---------------", 1));
}

// The road of one request against the real controller host, whose
// controllers are test plug-ins under the names of the controller table;
// the test plays the plug-ins' reports.
TEST_F(VantorTest, RealControllerHostFollowsTheGamepad) {
  peers().dropManager();
  quortest::TempDir dir;
  const std::string marker = dir.path() + "/marker";
  const std::string file = dir.path() + "/controllers.yaml";
  {
    std::ofstream out(file);
    out << "namespace: kest1\ntopic_imu: /ImuData\ntopic_jointstate: RobotStatePointFoot\n"
           "topic_jointcmd: RobotCmdPointFoot\nquorcontrollers:\n";
    for (const auto& c : kControllers)
      out << "  " << c.first << ":\n    type: quortest::TestController\n    marker_file: " << marker << "\n";
  }
  Proc host({quortest::buildBin("controllerhost"), "-f", file},
            {"QUOR_ROOT=" + dir.path(), "QUOR_RUNTIME_DIR=" + g_env->run,
             "QUOR_PLUGIN_PATH=" + std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib", "QUOR_CONTROLLER_FILE="});
  quor::ServiceClient<cm::ListControllers> list("/kest1/controller_manager/list_controllers");
  quor::nh()->serviceClient(list);
  // Bounded by time, not by calls: an unanswered call returns at once while
  // the host is still starting, a slow one after 0.5 s.
  bool listed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(15 * quortest::timeScale());
  while (!listed && std::chrono::steady_clock::now() < until) {
    cm::ListControllers::Request req;
    cm::ListControllers::Response resp;
    listed = list.call(req, resp, 0.5) && resp.controller.size() == kControllers.size();
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listed) << host.text();

  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  peers().tap({L1, B});
  ASSERT_TRUE(v.log(after("EV_PREPARE", "ST_IDLE", "ST_PREPARING"), 8)) << v.text();
  peers().diag("controller", "prepare", 0, 1, "prepare");
  ASSERT_TRUE(v.log(after("EV_ACTION_SUCCESS", "ST_PREPARING", "ST_PREPARED")));
  peers().tap({L1, Y});
  ASSERT_TRUE(v.log(after("EV_STAND", "ST_PREPARED", "ST_STANDING"), 8)) << v.text();
  const std::string log = readFile(marker);
  const auto start_prepare = log.find("starting prepare");
  const auto stop_prepare = log.find("stopping prepare");
  const auto start_stand = log.find("starting stand");
  ASSERT_NE(start_prepare, std::string::npos) << log;
  ASSERT_NE(stop_prepare, std::string::npos) << log;
  ASSERT_NE(start_stand, std::string::npos) << log;
  EXPECT_LT(start_prepare, stop_prepare);
  EXPECT_EQ(log.find("starting damping"), std::string::npos) << log;
}

}  // namespace
