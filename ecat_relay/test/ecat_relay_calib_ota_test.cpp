// Joint calibration data kept in the motors and firmware upgrades, against
// the simulated board: start-up read, store after a calibration, board and
// leg-motor image transfers, version report and refused requests.
#include <cmath>
#include <numeric>

#include <std_srvs/SetBool.h>
#include <upgrade/Upgrade.h>

#include "ecat_relay/testing/harness.h"

using namespace ecat_test;
using quor::upgrade::Upgrade;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("ecat_relay_calib_ota_test"));

class Robot : public ::testing::Test {
 protected:
  World& w = world();
  std::unique_ptr<Proc> board;
  std::unique_ptr<Proc> relay;

  void SetUp() override { w.robot("PF_KEST1A_0021"); }
  void ctrlFile(const std::string& offsets) {
    std::ofstream(w.imptdata() / "ctrl_KEST1.yaml")
        << "PF_KEST1:\n  joint_offset: [" << offsets << "]\n  joint_limit: [0, 0, 0, 0, 0, 0]\n"
        << "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n";
  }
  void start(std::vector<std::string> board_args) {
    board_args.insert(board_args.begin(), {"--foot", "pf"});
    board = w.board(board_args);
    relay = w.relay();
    ASSERT_TRUE(w.waitTask(3, "ECB start finished.")) << relay->output();
  }
  Upgrade::Response upgrade(int cmd, const std::string& content, double timeout = 30.0) {
    quor::ServiceClient<Upgrade> client("/srv/upgrade/fw");
    quor::nh()->serviceClient(client);
    Upgrade::Request req;
    Upgrade::Response res;
    req.cmd = static_cast<int8_t>(cmd);
    req.content = content;
    EXPECT_TRUE(client.call(req, res, timeout));
    return res;
  }
  static std::vector<uint8_t> image(const fs::path& p, size_t size, int seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return data;
  }
  static std::string received(const std::string& name, const std::vector<uint8_t>& data) {
    return "image " + name + " size=" + std::to_string(data.size()) +
           " sum=" + std::to_string(std::accumulate(data.begin(), data.end(), 0u));
  }
};

TEST_F(Robot, StartupPutsTheMotorsCalibrationInForce) {
  fs::create_directories(w.imptdata() / "ethercat");
  std::string drive = readFile(w.etc() / "ecat_relay" / "config" / "ethercat_KEST1_xxx.yaml");
  drive.replace(drive.find("encoder_type: 1"), 15, "encoder_type: 0");
  std::ofstream(w.imptdata() / "ethercat" / "ethercat_KEST1A_0021.yaml") << drive;
  ctrlFile("0, 0, 0, 0, 0, 0");
  // Slot 1 keeps 0.1 rad; slot 2 an implausible ratio, so its values are not used.
  start({"--position", "1:1000", "--position", "2:500", "--calib", "1:1000:28000:0", "--calib", "2:500:12000:0",
         "--calib", "3:0:28000:0", "--calib", "4:0:28000:0", "--calib", "5:0:28000:0", "--calib", "6:0:28000:0"});
  ASSERT_TRUE(w.waitDiag("encoder_type", 0, 0, "", 15s)) << relay->output();
  EXPECT_TRUE(w.hasDiag("calibrating_waiting", -1, 1, "start to load parameter"));
  EXPECT_TRUE(w.hasDiag("calibrating_waiting", -1, 1, "start to update parameter"));
  EXPECT_TRUE(w.hasDiag("ethercat", 0, 0, ""));
  EXPECT_TRUE(relay->waitFor("Processing calibration step 4/4"));
  w.state->clear();
  ASSERT_TRUE(waitUntil([&] { return w.state->size() > 10; }, 3s));
  const auto s = w.state->take().back();
  EXPECT_NEAR(s.q[0], 0.0, 1e-5);   // 0.1 rad motor position minus the stored 0.1 rad offset
  EXPECT_NEAR(s.q[1], 0.05, 1e-5);  // file offset 0 kept
  EXPECT_FALSE(w.hasDiag("calibrating_waiting", -1, 1, "start calibrating"));  // idle afterwards
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s)));
}

TEST_F(Robot, CalibrationResultIsStoredIntoTheMotors) {
  ctrlFile("0, 0, 0, 0, 0, 0");
  start({});
  ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start calibrating")) << relay->output();
  // The calibration programs write the offsets, then report success.
  ctrlFile("0.05, -0.00015, 0, 0, 0, 0.1");
  w.publishDiag("calibration", 0);
  ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start save param")) << relay->output();
  EXPECT_TRUE(board->waitFor("calib 6 offset=1000 ratio=28000 comp=0", 10s)) << board->output() << relay->output();
  EXPECT_TRUE(board->waitFor("calib 1 offset=500 ratio=28000 comp=0", 1s));
  EXPECT_TRUE(board->waitFor("calib 2 offset=-1 ratio=28000 comp=0", 1s));
  ASSERT_TRUE(w.waitDiag("calibrating_waiting", 0, 0, ""));
  EXPECT_FALSE(w.hasDiag("ethercat", 0xE143, 1, "calibrate data save fail"));

  // A new calibration that fails.
  w.diag->clear();
  w.publishDiag("calibration", 1);
  ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start calibrating"));
  w.publishDiag("calibration", -1);
  ASSERT_TRUE(w.waitDiag("ethercat", 0xE141, 1, "Calibration fail, calibration state = -1"));
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s)));
}

// A "calibration" code that arrives while the start-up read of the motors'
// stored values runs (here made to last by a motor that never answers, so its
// pair waits out its 5 s) is the calibration programs' newest state; putting
// the read values in force must not erase it. A run that began meanwhile
// (code 1) is followed: its commands reach the motors. No code, or the code of
// a failed run, opens nothing: the motors get the robot commands, and the
// calibration commands only after a fresh code 1. Judged by what the board's
// motors are told (--gains): the test sends the controller host's robot
// commands (kp 2) and a calibration program's commands (kp 40) side by side.
TEST_F(Robot, CalibrationCodeHeardDuringTheStartupReadIsKept) {
  struct Case {
    const char* what;
    bool sent;  // a "calibration" diagnostic during the read
    int code;
    bool follows;  // the calibration commands reach the motors once the read is done
  } cases[] = {{"no calibration diagnostic", false, 0, false},
               {"a calibration run began (code 1)", true, 1, true},
               {"the last run failed (code -1)", true, -1, false}};
  // What slot 1 was told, from the board's gains lines: the kp fields in order.
  const auto slot1Kp = [](const std::string& text) {
    std::vector<long> kp;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" slot=1 ") == std::string::npos) continue;
      const size_t at = line.find(" kp=");
      if (at != std::string::npos) kp.push_back(std::stol(line.substr(at + 4)));
    }
    return kp;
  };
  // Raw motor kp is kp * 10 / 2.8: 7 for the robot commands, 142 for the
  // calibration commands.
  const auto has = [](const std::vector<long>& kp, long lo, long hi) {
    for (long k : kp)
      if (k >= lo && k <= hi) return true;
    return false;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.reset();
    board.reset();
    w.robot("PF_KEST1A_0021");
    fs::create_directories(w.imptdata() / "ethercat");
    std::string drive = readFile(w.etc() / "ecat_relay" / "config" / "ethercat_KEST1_xxx.yaml");
    drive.replace(drive.find("encoder_type: 1"), 15, "encoder_type: 0");
    std::ofstream(w.imptdata() / "ethercat" / "ethercat_KEST1A_0021.yaml") << drive;
    ctrlFile("0, 0, 0, 0, 0, 0");
    const fs::path gains = w.root / ("gains_" + std::to_string(++n));
    std::vector<std::string> args{"--foot", "pf", "--gains", gains.string()};
    for (int s = 1; s <= 6; ++s) {
      args.push_back("--calib");
      args.push_back(std::to_string(s) + ":0:28000:0");
    }
    board = w.board(args);
    board->send("noecho 1");
    relay = w.relay();
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start to load parameter", 20s)) << relay->output();
    // Latched, as the calibration programs send it.
    quor::Publisher calib_diag("/diagnostics_value", DiagnosticValue());
    quor::nh()->advertise(calib_diag, true, 50);
    const auto sendCode = [&](int code) {
      DiagnosticValue d;
      d.name = "calibration";
      d.code = code;
      d.level = code == 1 ? 1 : code == 0 ? 0 : 2;
      calib_diag.publish(d);
    };
    if (c.sent) sendCode(c.code);
    // The read outlasts the code's delivery (at most the 3 s start-up window
    // of the node's diagnostics subscription): the silent pair takes 5 s.
    ASSERT_TRUE(relay->waitFor("load timeout", 20s)) << relay->output();
    ASSERT_TRUE(w.waitDiag("encoder_type", 0, 0, "", 10s)) << relay->output();

    quor::Publisher cal_pub("Calibration/RobotCmdPointFoot", JointCmd());
    quor::nh()->advertise(cal_pub, false, 50);
    const auto command = [](float kp) {
      JointCmd m;
      m.na = 6;
      m.q.assign(6, 0.0f);
      m.v.assign(6, 0.0f);
      m.tau.assign(6, 0.0f);
      m.kp.assign(6, kp);
      m.kd.assign(6, 1.0f);
      m.mode.assign(6, 0);
      return m;
    };
    const JointCmd robot_cmd = command(2.0f), cal_cmd = command(40.0f);
    // Sends both streams until the motors show `lo`..`hi` (or a time-out).
    const auto sendUntil = [&](long lo, long hi) {
      return waitUntil(
          [&] {
            for (int i = 0; i < 5; ++i) {
              w.publishCmd(robot_cmd);
              cal_pub.publish(cal_cmd);
              std::this_thread::sleep_for(1ms);
            }
            return has(slot1Kp(readFile(gains)), lo, hi);
          },
          10s);
    };
    if (c.follows) {
      EXPECT_TRUE(sendUntil(100, 200)) << "the calibration commands never reached the motors\n" << readFile(gains)
                                       << relay->output();
      EXPECT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start calibrating", 5s));
      continue;
    }
    // The robot commands are followed; the calibration commands, sent all the
    // while, are not, until a calibration program reports a run.
    ASSERT_TRUE(sendUntil(1, 30)) << readFile(gains) << relay->output();
    for (int i = 0; i < 200; ++i) {
      w.publishCmd(robot_cmd);
      cal_pub.publish(cal_cmd);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(has(slot1Kp(readFile(gains)), 100, 200)) << "calibration commands reached the motors\n"
                                                          << readFile(gains);
    sendCode(1);
    EXPECT_TRUE(sendUntil(100, 200)) << readFile(gains) << relay->output();
  }
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s)));
}

TEST_F(Robot, BoardFirmwareFromAPathThenTheNodeEnds) {
  const auto data = image(w.root / "fw" / "ecm_v2.bin", 261, 3);
  start({"--image-dir", w.root.string()});
  const auto res = upgrade(Upgrade::Request::MANUAL, (w.root / "fw" / "ecm_v2.bin").string());
  EXPECT_EQ(res.result, 0);
  EXPECT_EQ(res.msg, "ecm upgrade success");
  EXPECT_TRUE(board->waitFor(received("board", data), 1s)) << board->output();
  EXPECT_TRUE(w.waitTask(9, "ecm upgrade success"));
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
  // The last, short block; sent again each 1 ms until the board acknowledges
  // it, so more than once when the board's answer is slow.
  EXPECT_GE(relay->count("send packet3 size5"), 1u);
  EXPECT_EQ(relay->count("send packet65535 size128"), 102u);
}

TEST_F(Robot, LegMotorImagesFromAFolder) {
  const fs::path folder = w.root / "leg_motor_v3";
  const auto m1 = image(folder / "leg_motor_01_a.bin", 300, 1);
  const auto m2 = image(folder / "leg_motor_02_a.bin", 128, 2);
  const auto m3 = image(folder / "leg_motor_03_a.bin", 129, 3);
  start({});
  const auto res = upgrade(Upgrade::Request::MANUAL, folder.string());
  EXPECT_EQ(res.result, 0);
  EXPECT_EQ(res.msg, "motor_01 upgrade success");
  // The node ends once the pass is through every leg motor.
  EXPECT_TRUE(exitedNormally(relay->wait(20s))) << relay->output();
  EXPECT_TRUE(board->waitFor(received("motor_1", m1), 1s)) << board->output();
  EXPECT_TRUE(board->waitFor(received("motor_4", m1), 1s));
  EXPECT_TRUE(board->waitFor(received("motor_2", m2), 1s));
  EXPECT_TRUE(board->waitFor(received("motor_5", m2), 1s));
  EXPECT_TRUE(board->waitFor(received("motor_3", m3), 1s));
  EXPECT_TRUE(board->waitFor(received("motor_6", m3), 1s));
}

TEST_F(Robot, VersionAndRefusedRequests) {
  start({});
  ASSERT_TRUE(w.waitDiag("motor_version", 0, 0,
                         "Left ABAD:1.2.3; Left HIP:1.2.3; Left KNEE:1.2.3; Right ABAD:1.2.3; Right HIP:1.2.3; "
                         "Right KNEE:1.2.3;"));
  auto res = upgrade(Upgrade::Request::VERSION, "");
  EXPECT_EQ(res.result, 0);
  EXPECT_EQ(res.msg,
            "1.0.11; Left ABAD:1.2.3; Left HIP:1.2.3; Left KNEE:1.2.3; Right ABAD:1.2.3; Right HIP:1.2.3; Right "
            "KNEE:1.2.3;");
  res = upgrade(Upgrade::Request::AUTO, "ecm");  // not supported: reply untouched
  EXPECT_EQ(res.result, 0);
  EXPECT_EQ(res.msg, "");
  res = upgrade(Upgrade::Request::MANUAL, "something");
  EXPECT_EQ(res.result, -1);
  EXPECT_EQ(res.msg, "upgrade command invalid");
  EXPECT_TRUE(w.waitTask(10, "upgrade command invalid"));

  quor::ServiceClient<quor::std_srvs::SetBool> ecm("/srv/upgrade/ecm");
  quor::nh()->serviceClient(ecm);
  quor::std_srvs::SetBool::Request req;
  quor::std_srvs::SetBool::Response sres;
  req.data = true;  // no ecm.bin installed
  ASSERT_TRUE(ecm.call(req, sres, 3.0));
  EXPECT_FALSE(sres.success);
  EXPECT_EQ(relay->wait(0ms), -1);  // still running, still exchanging joints

  // An end-motor image that cannot be read: refused, then the node ends.
  res = upgrade(Upgrade::Request::MANUAL, (w.root / "none" / "wheel_motor_04_x.bin").string());
  EXPECT_EQ(res.result, -1);
  EXPECT_EQ(res.msg, "end motor upgrade fail");
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

}  // namespace
