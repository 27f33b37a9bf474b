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
