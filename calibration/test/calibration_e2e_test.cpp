// The calibration program as a process against the real EtherCAT bridge and
// the simulated master board, whose motors have mechanical stops. The test
// plays the gamepad and the IMU; `quornode` is a stub first in PATH that
// records its calls. Everything runs in a private network namespace with
// private runtime, install and robot data folders.

#include <cmath>
#include <regex>

#include <sensor_msgs/Joy.h>
#include <std_msgs/Float64Array.h>

#include <yaml-cpp/yaml.h>

#include "calibration/robot_tables.h"
#include "ecat_relay/testing/harness.h"
#include "quor/testing/rerun.h"

using namespace ecat_test;
using quor::sensor_msgs::Joy;
using quor::std_msgs::Float64Array;

namespace {

// On a loaded machine the kernel can hand the simulated board's loopback
// datagrams over late (its network work waits for a CPU), and the bridge ends
// on its missing live signal as it must; the calibration then fails on the
// "ethercat" error. That is not what these tests check: a run that failed while
// the bridge reported it is run again from a fresh start (twice at most). Any
// other failure stands.
template <class Restart, class Body>
void retryOnLinkDrop(const std::unique_ptr<Proc>& relay, Restart restart, Body body) {
  quortest::rerunIfSpoiled(
      "the bridge lost the board's link (loaded machine)", 3, body,
      [&] { return relay && relay->output().find("udp live signal missing") != std::string::npos; }, restart);
}

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("calibration_e2e_test"));

// Encoder error of each point-foot joint: where the joint state reports the
// true zero. Motor direction of each joint as the bridge's drive file has it.
const double kErr[6] = {0.05, -0.03, 0.02, -0.04, 0.01, 0.03};
const int kDir[6] = {1, 1, 1, 1, -1, -1};
const std::map<std::string, int> kButtons{{"A", 0}, {"B", 1}, {"X", 2},  {"Y", 3},  {"L1", 4}, {"R1", 5},
                                          {"L2", 6}, {"R2", 7}, {"L", 8}, {"R", 9}, {"U", 10}, {"D", 11}};

std::string gains(double v) {
  std::string s = "[";
  for (int i = 0; i < 6; ++i) s += (i ? ", " : "") + std::to_string(v);
  return s + "]";
}
// A calibrate step's window (reset_time) widened by the machine's factor: the
// program drives its joints by velocity from its own 1 kHz loop, so on a
// starved machine they reach their stops later, and a joint not at its stop
// well after the window fails the run. Twice the window besides: the test
// machine runs other tests beside this one.
double window(const std::string& cal, double rt) { return cal.empty() ? rt : rt * 2 * quortest::timeScale(); }

std::string step(const std::string& cal, const std::string& dir, const std::string& keep, const std::string& reset,
                 double rt) {
  rt = window(cal, rt);
  return "  calibrate_joint_name: [" + cal + "]\n  calibrate_direction: [" + dir + "]\n  keep_joint_name: [" + keep +
         "]\n  reset_joint_name: [" + reset + "]\n  reset_delta_q: []\n  reset_time: " + std::to_string(rt) +
         "\n  joint_kp: " + gains(20) + "\n  joint_kd: " + gains(1) + "\n  joint_vel: " + gains(1.0) + "\n";
}

class Program : public ::testing::Test {
 protected:
  World& w = world();
  std::unique_ptr<Proc> calib, board, relay;
  std::unique_ptr<Collector<Float64Array>> offsets, limits;
  std::unique_ptr<Collector<JointCmd>> cmds;
  std::unique_ptr<quor::Publisher> joy_pub;

  void SetUp() override {
    w.robot("PF_KEST1A_0031");
    const fs::path param = w.etc() / "controller" / "param";
    fs::create_directories(param);
    std::ofstream(param / "PF_KEST1_Param.yaml") << "remote_controller: 0\nctrl_mode: 0\n";
    std::ofstream(param / "ZelK_controller.yaml")
        << "Buttons: {A: 0, B: 1, X: 2, Y: 3, L1: 4, R1: 5, L2: 6, R2: 7, L: 8, R: 9, U: 10, D: 11}\n";
    std::ofstream(param / "PF_KEST1_calibrate.yaml")
        << "procedure_num: 3\nprocedure_0:\n"
        << step("knee_L_Joint, knee_R_Joint", "1, -1", "abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "", 2.0)
        << "procedure_1:\n"
        << step("abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "1, -1, -1, 1", "knee_L_Joint, knee_R_Joint", "",
                2.0)
        << "procedure_2:\n"
        << step("", "", "", "abad_L_Joint, hip_L_Joint, knee_L_Joint, abad_R_Joint, hip_R_Joint, knee_R_Joint", 1.0);
    std::ofstream(w.imptdata() / "ctrl_KEST1.yaml")
        << "imu_offset: [0.5, -0.5]\nPF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n"
        << "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n";  // limits: written at start-up
    // The launcher client: records its arguments, never talks to a launcher.
    std::ofstream(w.root / "stub" / "quornode") << "#!/bin/sh\necho \"$*\" >> " << (w.root / "quornode_calls") << "\n";
    fs::permissions(w.root / "stub" / "quornode", fs::perms::owner_all);
    fs::remove(w.root / "quornode_calls");
    offsets = std::make_unique<Collector<Float64Array>>("RobotJointOffset");
    limits = std::make_unique<Collector<Float64Array>>("RobotJointLimit");
    cmds = std::make_unique<Collector<JointCmd>>("Calibration/RobotCmdPointFoot");
    joy_pub = std::make_unique<quor::Publisher>("/joystick", Joy());
    quor::nh()->advertise(*joy_pub, false, 50);

    calib = std::make_unique<Proc>(std::vector<std::string>{bin("calibration")}, w.root / "calibration.log");
    // Motors with their stops (1e-4 rad, motor side), resting at joint zero.
    const auto& t = calibration::pointFootTable();
    std::vector<std::string> args{"--foot", "pf"};
    for (int j = 0; j < 6; ++j) {
      const double lo = (t.lower[j] + kErr[j]) * 1e4, hi = (t.upper[j] + kErr[j]) * 1e4;
      const double mlo = kDir[j] > 0 ? lo : -hi, mhi = kDir[j] > 0 ? hi : -lo;
      args.push_back("--stop");
      args.push_back(std::to_string(j + 1) + ":" + std::to_string(mlo) + ":" + std::to_string(mhi));
      args.push_back("--position");
      args.push_back(std::to_string(j + 1) + ":" + std::to_string(std::lround(kDir[j] * kErr[j] * 1e4)));
    }
    board = w.board(args);
    relay = w.relay();
    ASSERT_TRUE(w.waitTask(3, "ECB start finished.", 60s)) << relay->output();
  }
  // A fresh start: the processes first, so nothing of theirs arrives after.
  void restart() {
    calib.reset();
    relay.reset();
    board.reset();
    TearDown();
    SetUp();
  }
  void TearDown() override {
    offsets.reset();
    limits.reset();
    cmds.reset();
    joy_pub.reset();
  }

  void press(std::initializer_list<const char*> names) {
    Joy j;
    j.buttons.assign(12, 0);
    for (const char* n : names) j.buttons[static_cast<size_t>(kButtons.at(n))] = 1;
    joy_pub->publish(j);
  }
  void imuOk() {
    DiagnosticValue d;
    d.name = "imu";
    d.level = 0;
    w.diag_pub->publish(d);
  }
  // Presses L1 + R1 (with the IMU reporting) until the run starts.
  bool startRun() {
    return waitUntil(
        [&] {
          imuOk();
          press({"L1", "R1"});
          return w.hasDiag("calibration", 1, 1, "Robot calibrating");
        },
        20s);
  }
  std::string calls() const { return readFile(w.root / "quornode_calls"); }
  std::vector<double> expected() const {
    const auto& t = calibration::pointFootTable();
    std::vector<double> e(6);
    for (size_t j = 0; j < 6; ++j) e[j] = (t.direction[j] > 0 ? t.upper[j] : t.lower[j]) + kErr[j];
    return e;
  }
};

TEST_F(Program, CalibrationRunThroughTheBridge) {
  retryOnLinkDrop(relay, [&] { restart(); }, [&] {
    EXPECT_TRUE(waitUntil([&] { return calls().size() > 0; }, 5s));
    ASSERT_TRUE(startRun()) << calib->output() << relay->output();
    ASSERT_TRUE(w.waitDiag("calibration", 0, 0, "OK", 40s)) << calib->output() << relay->output() << "---- board\n" << board->output();
    const auto e = expected();

    // Offsets and limits published once, the offsets where the joints stopped.
    ASSERT_TRUE(waitUntil([&] { return offsets->size() == 1 && limits->size() == 1; }, 2s));
    const auto off = offsets->take()[0].data;
    ASSERT_EQ(off.size(), 6u);
    for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(off[j], e[j], 2e-4) << j;
    EXPECT_EQ(limits->take()[0].data, calibration::pointFootTable().stop);

    // The joints were driven on the calibration topic and end in damping (the
    // last command may reach this subscriber after the diagnostic).
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto s = cmds->take();
          return !s.empty() && !s.back().kp.empty() && s.back().kp[0] == 0.0f;
        },
        5s));
    const auto sent = cmds->take();
    ASSERT_GT(sent.size(), 1000u);
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(sent.back().kd[j], 6.0f) << j;
      EXPECT_EQ(sent.back().kp[j], 0.0f) << j;
    }
    EXPECT_EQ(sent.back().na, 6u);

    // The data file holds the offsets beside every other key.
    const YAML::Node ctrl = YAML::LoadFile((w.imptdata() / "ctrl_KEST1.yaml").string());
    const auto stored = ctrl["PF_KEST1"]["joint_offset"].as<std::vector<double>>();
    for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(stored[j], e[j], 2e-4) << j;
    EXPECT_EQ(ctrl["imu_offset"].as<std::vector<double>>(), (std::vector<double>{0.5, -0.5}));
    EXPECT_NEAR(ctrl["WF_KEST1"]["joint_offset"][1].as<double>(), stored[1] + 2.408553, 1e-9);

    // The bridge reloads the file and stores the offsets into the motors.
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start save param", 5s)) << relay->output();
    ASSERT_TRUE(board->waitFor("calib 6 ", 15s)) << board->output();
    const std::string out = board->output();
    std::regex line("calib ([0-9]) offset=(-?[0-9]+) ");
    int seen = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      const int slot = std::stoi((*it)[1]);
      const long raw = std::stol((*it)[2]);
      EXPECT_NEAR(raw, stored[static_cast<size_t>(slot - 1)] * 1e4, 1.0) << "slot " << slot;
      ++seen;
    }
    EXPECT_EQ(seen, 6);
    EXPECT_FALSE(w.hasDiag("ethercat", 0xE143, 1, "calibrate data save fail"));

    // Developer mode: back into damping, then R1 + L runs the six commands.
    const std::string before = calls();
    EXPECT_EQ(before,
              "enable robot-ctrl\nstart robot-ctrl\nenable vantor\nstart vantor\nenable controllerhost\nstart "
              "controllerhost\n");
    press({"L1", "X"});
    ASSERT_TRUE(waitUntil([&] {
      press({"R1", "L"});
      return calls().size() > before.size();
    }, 5s));
    const std::string tail = "stop controllerhost\n";
    ASSERT_TRUE(waitUntil([&] {
      const std::string c = calls();
      return c.size() > before.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
    }, 5s)) << calls();
    EXPECT_EQ(calls().substr(before.size()),
              "disable robot-ctrl\nstop robot-ctrl\ndisable vantor\nstop vantor\ndisable controllerhost\nstop "
              "controllerhost\n");
    ASSERT_TRUE(w.waitDiag("working_mode", 0, 0, "developer_mode", 2s));
    EXPECT_TRUE(w.waitDiag("calibration", -1, 2, "set working developer", 2s));
    EXPECT_EQ(YAML::LoadFile((w.imptdata() / "working_mode.yaml").string())["working_mode"].as<int>(), 1);
  });
}

TEST_F(Program, AbortBeforeTheRecording) {
  retryOnLinkDrop(relay, [&] { restart(); }, [&] {
    ASSERT_TRUE(startRun()) << calib->output();
    std::this_thread::sleep_for(500ms);
    press({"L1", "X"});
    ASSERT_TRUE(w.waitDiag("calibration", -1, 2, "L1 + X abort calibrate", 5s)) << calib->output();
    ASSERT_TRUE(w.waitDiag("calibration", -1, 2, "Joints offset save failed!", 5s)) << calib->output();
    EXPECT_TRUE(w.waitDiag("ethercat", 0xE141, 1, "Calibration fail, calibration state = -1", 5s)) << relay->output();
    EXPECT_EQ(offsets->size(), 0u);
    const YAML::Node ctrl = YAML::LoadFile((w.imptdata() / "ctrl_KEST1.yaml").string());
    EXPECT_EQ(ctrl["PF_KEST1"]["joint_offset"].as<std::vector<double>>(), std::vector<double>(6, 0.0));
    EXPECT_TRUE(calib->waitFor("[Calibrate Joints] Joints Offset Data Saved failed !!!!", 2s));
  });
}

}  // namespace

namespace {

// The sole-foot program as a process against the bridge and the board: eight
// motors with stops; the program calibrates the ankles against their lower
// stops and stores only their entries of the "SF_KEST1" section.
const double kSfErr[8] = {0.05, -0.03, 0.02, 0.04, -0.04, 0.01, 0.03, -0.02};
const int kSfSlot[8] = {1, 2, 3, 7, 4, 5, 6, 8};  // board slot of each joint
const int kSfDir[8] = {1, 1, 1, 1, 1, -1, -1, -1};
const char* const kSfCtrl =
    "imu_offset: [0.5, -0.5]\nSF_KEST1:\n  joint_offset: [0.1, 0.2, 0.3, 9, 0.5, 0.6, 0.7, 9]\n"
    "  joint_offset_compensation: [1, 0, 1, 0, 1, 0, 1, 1]\nPF_KEST1:\n  joint_offset: [1, 2, 3, 4, 5, 6]\n";

std::string sfGains(double v) {
  std::string s = "[";
  for (int i = 0; i < 8; ++i) s += (i ? ", " : "") + std::to_string(v);
  return s + "]";
}
std::string sfStep(const std::string& cal, const std::string& dir, const std::string& keep, const std::string& reset,
                   double rt, const std::string& vel = sfGains(1.0)) {
  rt = window(cal, rt);
  return "  calibrate_joint_name: [" + cal + "]\n  calibrate_direction: [" + dir + "]\n  keep_joint_name: [" + keep +
         "]\n  reset_joint_name: [" + reset + "]\n  reset_delta_q: []\n  reset_time: " + std::to_string(rt) +
         "\n  joint_kp: " + sfGains(20) + "\n  joint_kd: " + sfGains(1) + "\n  joint_vel: " + vel + "\n";
}
const char* const kSfKeep = "abad_L_Joint, hip_L_Joint, knee_L_Joint, abad_R_Joint, hip_R_Joint, knee_R_Joint";
std::string sfProcedure(const std::string& vel = sfGains(1.0)) {
  return "procedure_num: 2\nprocedure_0:\n" +
         sfStep("ankle_L_Joint, ankle_R_Joint", "-1, -1", kSfKeep, "", 2.0, vel) + "procedure_1:\n" +
         sfStep("", "", kSfKeep, "ankle_L_Joint, ankle_R_Joint", 1.0, vel);
}

class SoleFoot : public ::testing::Test {
 protected:
  World& w = world();
  std::unique_ptr<Proc> calib, board, relay;
  std::unique_ptr<Collector<Float64Array>> offsets;
  std::unique_ptr<Collector<JointCmd>> cmds;
  std::unique_ptr<quor::Publisher> joy_pub;

  void launch(const std::string& procedure) {
    calib.reset();
    relay.reset();
    board.reset();
    w.robot("SF_KEST1A_0042");
    const fs::path param = w.etc() / "controller" / "param";
    fs::create_directories(param);
    std::ofstream(param / "SF_KEST1_Param.yaml") << "remote_controller: 0\nctrl_mode: 0\n";
    std::ofstream(param / "ZelK_controller.yaml")
        << "Buttons: {A: 0, B: 1, X: 2, Y: 3, L1: 4, R1: 5, L2: 6, R2: 7, L: 8, R: 9, U: 10, D: 11}\n";
    std::ofstream(param / "sole_KEST1_calibrate.yaml") << procedure;
    std::ofstream(w.imptdata() / "ctrl_KEST1.yaml") << kSfCtrl;
    offsets = std::make_unique<Collector<Float64Array>>("RobotJointOffset");
    cmds = std::make_unique<Collector<JointCmd>>("Calibration/RobotCmdPointFoot");
    joy_pub = std::make_unique<quor::Publisher>("/joystick", Joy());
    quor::nh()->advertise(*joy_pub, false, 50);
    calib = std::make_unique<Proc>(std::vector<std::string>{bin("solefoot_calibration")}, w.root / "solefoot.log");
    const auto& t = calibration::soleFootTable();
    std::vector<std::string> args{"--foot", "sf"};
    for (int j = 0; j < 8; ++j) {
      const double lo = (t.lower[j] + kSfErr[j]) * 1e4, hi = (t.upper[j] + kSfErr[j]) * 1e4;
      const double mlo = kSfDir[j] > 0 ? lo : -hi, mhi = kSfDir[j] > 0 ? hi : -lo;
      args.push_back("--stop");
      args.push_back(std::to_string(kSfSlot[j]) + ":" + std::to_string(mlo) + ":" + std::to_string(mhi));
      args.push_back("--position");
      args.push_back(std::to_string(kSfSlot[j]) + ":" + std::to_string(std::lround(kSfDir[j] * kSfErr[j] * 1e4)));
    }
    board = w.board(args);
    relay = w.relay();
    ASSERT_TRUE(w.waitTask(3, "ECB start finished.", 60s)) << relay->output();
  }
  void TearDown() override {
    offsets.reset();
    cmds.reset();
    joy_pub.reset();
  }
  void press(std::initializer_list<const char*> names) {
    Joy j;
    j.buttons.assign(12, 0);
    for (const char* n : names) j.buttons[static_cast<size_t>(kButtons.at(n))] = 1;
    joy_pub->publish(j);
  }
  bool startRun() {
    return waitUntil(
        [&] {
          DiagnosticValue d;
          d.name = "imu";
          d.level = 0;
          w.diag_pub->publish(d);
          press({"L2", "R2"});
          return w.hasDiag("calibration", 1, 1, "Robot calibrating");
        },
        20s);
  }
  std::string ctrlText() const { return readFile(w.imptdata() / "ctrl_KEST1.yaml"); }
  // The last command the program sent is the damping command on every joint.
  bool endsInDamping() {
    return waitUntil(
        [&] {
          const auto s = cmds->take();
          if (s.empty() || s.back().kd.size() != 8) return false;
          for (size_t j = 0; j < 8; ++j)
            if (s.back().kd[j] != 6.0f || s.back().kp[j] != 0.0f) return false;
          return true;
        },
        5s);
  }
};

std::string shippedSoleProcedure() {
  const char* src = std::getenv("QUOR_SOURCE_DIR");
  const fs::path source = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  // Its calibrate steps' windows widened as above.
  YAML::Node procedure =
      YAML::Load(readFile(source / "config" / "etc" / "controller" / "param" / "sole_KEST1_calibrate.yaml"));
  for (int i = 0; i < procedure["procedure_num"].as<int>(); ++i) {
    YAML::Node step = procedure["procedure_" + std::to_string(i)];
    if (step["calibrate_joint_name"].size() > 0)
      step["reset_time"] = window("ankles", step["reset_time"].as<double>());
  }
  YAML::Emitter out;
  out << procedure;
  return std::string(out.c_str()) + "\n";
}

// The shipped procedure, through the bridge's gain and torque scaling.
TEST_F(SoleFoot, FullRunStoresTheAnklesOnly) {
  retryOnLinkDrop(relay, [] {}, [&] {
    launch(shippedSoleProcedure());
    const std::string before = ctrlText();
    ASSERT_TRUE(startRun()) << calib->output() << relay->output();
    ASSERT_TRUE(w.waitDiag("calibration", 0, 0, "OK", 40s)) << calib->output() << relay->output() << "---- board\n" << board->output();
    const auto& t = calibration::soleFootTable();
    ASSERT_TRUE(waitUntil([&] { return offsets->size() == 1; }, 2s));
    const auto off = offsets->take()[0].data;
    ASSERT_EQ(off.size(), 8u);
    for (size_t j : {3u, 7u}) EXPECT_NEAR(off[j], t.lower[j] + kSfErr[j], 2e-4) << j;
    const YAML::Node ctrl = YAML::LoadFile((w.imptdata() / "ctrl_KEST1.yaml").string());
    const auto stored = ctrl["SF_KEST1"]["joint_offset"].as<std::vector<double>>();
    const std::vector<double> kept{0.1, 0.2, 0.3, 0.0, 0.5, 0.6, 0.7, 0.0};
    for (size_t j = 0; j < 8; ++j) {
      if (j == 3 || j == 7) {
        EXPECT_NEAR(stored[j], t.lower[j] + kSfErr[j], 2e-4) << j;
      } else {
        EXPECT_EQ(stored[j], kept[j]) << j;
      }
    }
    // Ankle readings of about -1.1 do not wrap: the old flags of the ankles go.
    EXPECT_EQ(ctrl["SF_KEST1"]["joint_offset_compensation"].as<std::vector<int>>(),
              (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(ctrl["PF_KEST1"]["joint_offset"].as<std::vector<double>>(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ctrl["imu_offset"].as<std::vector<double>>(), (std::vector<double>{0.5, -0.5}));
    EXPECT_TRUE(endsInDamping());
    EXPECT_NE(ctrlText(), before);
  });
}

TEST_F(SoleFoot, AbortStoresNothing) {
  retryOnLinkDrop(relay, [] {}, [&] {
    launch(sfProcedure());
    const std::string before = ctrlText();
    ASSERT_TRUE(startRun()) << calib->output();
    ASSERT_TRUE(waitUntil([&] { return cmds->size() > 100; }, 5s));
    press({"L1", "X"});
    ASSERT_TRUE(w.waitDiag("calibration", -1, 2, "L1 + X abort calibrate", 5s)) << calib->output();
    ASSERT_TRUE(w.waitDiag("calibration", -1, 2, "Joints offset save failed!", 5s)) << calib->output();
    EXPECT_TRUE(endsInDamping());
    EXPECT_EQ(offsets->size(), 0u);
    EXPECT_EQ(ctrlText(), before);
  });
}

// Bad input: a procedure the robot cannot run, a joint that cannot reach its
// stop (it is driven away from it, at no speed), and a board that stops
// answering mid-step. Each run fails with its reason, stores nothing and ends
// in damping; the program keeps running.
TEST_F(SoleFoot, BadInputFailsTheRunAndStoresNothing) {
  struct Case {
    const char* what;
    std::string procedure;
    bool silence;  // the board stops answering once the joints move
    const char* line;
  } cases[] = {
      {"unknown joint", "procedure_num: 2\nprocedure_0:\n" + sfStep("wheel_L_Joint", "-1", "", "", 2.0) +
                            "procedure_1:\n" + sfStep("", "", "", "", 1.0),
       false, "Calibration procedure rejected"},
      {"no speed: the ankles never move", sfProcedure(sfGains(0.0)), false,
       "Calibration failed: step 0, joint ankle_L_Joint not at its stop"},
      {"board silent", sfProcedure(), true, "[Calibrate Joints] Joints Offset Data Saved failed !!!!"},
  };
  for (const auto& c : cases) {
    launch(c.procedure);
    const std::string before = ctrlText();
    ASSERT_TRUE(startRun()) << c.what << calib->output();
    if (c.silence) {
      ASSERT_TRUE(waitUntil([&] { return cmds->size() > 100; }, 5s)) << c.what;
      board->send("silent");
    }
    ASSERT_TRUE(w.waitDiag("calibration", -1, 2, "Joints offset save failed!", 20s)) << c.what << calib->output();
    EXPECT_TRUE(calib->waitFor(c.line, 2s)) << c.what << calib->output();
    if (std::string(c.line) != "Calibration procedure rejected") {
      EXPECT_TRUE(endsInDamping()) << c.what;
    }
    EXPECT_EQ(offsets->size(), 0u) << c.what;
    EXPECT_EQ(ctrlText(), before) << c.what;
    EXPECT_EQ(calib->wait(0ms), -1) << c.what << ": the program ended";
    TearDown();
  }
}

}  // namespace

namespace {

TEST(Programs, RefuseRobotsTheyCannotCalibrate) {
  World& w = world();
  struct Case {
    const char* program;
    const char* sn;
    const char* line;
  } cases[] = {{"calibration", "", "Robot serial number is empty!"},
               {"solefoot_calibration", "", "Robot serial number is empty!"},
               {"solefoot_calibration", "PF_KEST1A_0001", "It is not Sole Robot!!!"},
               {"solefoot_calibration", "WF_KEST1A_0001", "It is not Sole Robot!!!"}};
  for (const auto& c : cases) {
    w.robot(c.sn);
    if (!*c.sn) fs::remove(w.imptdata() / "sn.yaml");
    Proc p({bin(c.program)}, w.root / "refusal.log");
    EXPECT_TRUE(exitedNormally(p.wait(10s))) << c.program << " " << c.sn << p.output();
    EXPECT_NE(p.output().find(c.line), std::string::npos) << c.program << " " << c.sn << p.output();
  }
}

}  // namespace
