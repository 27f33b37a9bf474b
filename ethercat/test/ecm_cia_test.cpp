// zelk_ecm against the simulated line: a CiA-402 drive, the PDO bypass mode
// and refused bus configurations.
#include <math.h>

#include "ethercat/test/ecm_harness.h"

namespace ecm_test {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new EnvSetup);

constexpr const char* kOneDrive =
    "slaves:\n  - {device: cia402, vendor: 0x9a, product: 0x30924, motors: 1}\n";
constexpr const char* kOneDriveFile =
    "robot_type: \"PF\"\nmotor_num: 1\ndevice_name: \"\"\nencoder_bit: 17\nmotor_current_limit: [80]\n"
    "motor_dir: [-1]\nmotor_order: [1]\nmotor_enable: [1]\ngear_ratio: [2.5]\ntau_current_ratio: [0.5]\n"
    "qvel_alpha: [1.0]\n";

TEST(EcmCia, DriveFamilyPowerOnTorqueAndMailbox) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  EniOptions o;
  o.slaveName = "? M:0000009a I:00030924";
  o.syncUnit = 1;
  o.rx = {"#x1600"};
  o.tx = {"#x1A00"};
  o.powerOnSeq = 0;  // one group, with a warning
  e.robot(o, kOneDriveFile);
  std::ofstream(e.imptdata() / "joint_offset.yaml") << "joint_offset: [0.0]\n";
  std::ofstream(e.imptdata() / "joint_limit.yaml") << "joint_limit: [0.0]\n";
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kOneDrive, "ecmc0", &err)) << err;
  auto m = e.master("ecmc0");
  ASSERT_TRUE(m->waitFor("motion sync done", 20s)) << m->output();
  EXPECT_NE(m->output().find("Find resource ? M:0000009a I:00030924, 1"), std::string::npos);
  EXPECT_NE(m->output().find("Calling Elmo PDO prepare, rsize=16, wsize=26, su=1, s=1."), std::string::npos);
  EXPECT_NE(m->output().find("PowerOnSeq 0: all 1 motors are powered as one group"), std::string::npos);
  // Controlwords 6, 7, 0x0F in that order.
  std::vector<uint32_t> cws;
  for (const auto& rec : outRecords(line.log(), 1, 0)) {
    const uint32_t cw = hexField(rec, 12, 2);
    if (cws.empty() || cws.back() != cw) cws.push_back(cw);
  }
  std::vector<uint32_t> want = {6, 7, 0x0F};
  size_t k = 0;
  for (uint32_t c : cws)
    if (k < want.size() && c == want[k]) ++k;
  EXPECT_EQ(k, want.size()) << "controlword sequence";
  // Torque round trip: tau 1 Nm, dir -1, ratio 0.5 -> drive units -2; the
  // drive reports it back and the state shows 1 Nm again.
  e.publishDiag("calibration", 0);
  ASSERT_TRUE(m->waitFor("calibration done", 8s)) << m->output();
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 30; ++i) {
    e.cmd_pub->publish(Env::cmd({0.0f}, 0.0f, 0.0f, {1.0f}));
    std::this_thread::sleep_for(10ms);
  }
  const auto recs = outRecords(line.log(), 1, 0);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(int16_t(hexField(recs.back(), 8, 2)), -2) << recs.back();
  EXPECT_EQ(hexField(recs.back(), 14, 2), 10u) << "cyclic synchronous torque";
  EXPECT_EQ(hexField(recs.back(), 10, 2), 80u) << "max current";
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = e.state->take();
        return !s.empty() && s.back().tau.size() == 1 && fabs(s.back().tau[0] - 1.0f) < 1e-4;
      },
      3s));
  // Mailbox reads through the debug service.
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-s -r 1 0x6041:0 2"));
  EXPECT_TRUE(m->waitFor("sdo read motor1 0x6041:0 len = 2 data = 39, ret = 1", 3s)) << m->output();
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-s -r 1 0x6041:0 8"));
  EXPECT_TRUE(m->waitFor("sdo read length 8 refused", 3s));
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-s -r 1 0x6041:0"));
  EXPECT_TRUE(m->waitFor("length missing", 3s));
  EXPECT_FALSE(e.trigger("/srv/ethercat/clear_encoder", "1")) << "joint boards only";
  m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(m->wait(8s))) << m->output();
}

TEST(EcmCia, BypassWriteReachesTheBoard) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  EniOptions o;
  o.pdoBypass = 1;
  e.robot(o);
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecmc1", &err)) << err;
  auto m = e.master("ecmc1");
  ASSERT_TRUE(m->waitFor("Power on sequence success", 20s)) << m->output();
  EXPECT_NE(m->output().find("User app : Pdo Bypass"), std::string::npos);
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-p -w 4 0x607A 12345"));
  EXPECT_TRUE(m->waitFor("pdo write motor4 0x607a data = 12345", 3s)) << m->output();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto recs = outRecords(line.log(), 2, 0);
        return !recs.empty() && int32_t(hexField(recs.back(), 4, 4)) == 12345;
      },
      3s));
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-p -w 1 0x6040 128"));
  EXPECT_TRUE(m->waitFor("pdo write motor1-slave1 0x6040 data = 0x80", 3s));
  m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(m->wait(8s)));
}

// Bad drive files and slot tables: the start stops with a clear message.
TEST(EcmCia, RefusedDriveFilesAndSlotTables) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  struct Case {
    std::string file, expect;
    bool aborts;
  } cases[] = {
      {std::string(kDriveFile).replace(std::string(kDriveFile).find("motor_order: [1, 2, 3, 4, 5, 6]"), 31,
                                       "motor_order: [1, 2, 3, 4, 5, 9]"),
       "motor_order of slot 6 is 9, the bus holds drives 1..6", false},
      {std::string(kDriveFile).replace(std::string(kDriveFile).find("motor_order: [1, 2, 3, 4, 5, 6]"), 31,
                                       "motor_order: [1, 2, 3, 4, 5, 5]"),
       "motor_order 5 is given to two slots", false},
      {std::string(kDriveFile).replace(std::string(kDriveFile).find("robot_type: \"PF\""), 16, "robot_type: \"pf\""),
       "No robot type input", true},
      {std::string(kDriveFile).replace(std::string(kDriveFile).find("motor_dir: [1, 1, 1, -1, -1, -1]"), 32,
                                       "motor_dir: [1, 1, 1, -1, -1]"),
       "MOTOR_NUM is mismatch(6)-[current_limit: 6, motor_dir: 5", true},
      {std::string(kDriveFile).replace(std::string(kDriveFile).find("gear_ratio: [1.0"), 16, "gear_ratio: [0.0"),
       "gear_ratio 0", true},
  };
  for (const Case& c : cases) {
    e.robot(EniOptions{}, c.file);
    ecat_veth::SimLine line;
    std::string err;
    ASSERT_TRUE(line.start(kTwoBoards, "ecmc2", &err)) << err;
    auto m = e.master("ecmc2");
    const int st = m->wait(10s);
    ASSERT_GE(st, 0) << c.expect;
    EXPECT_NE(m->output().find(c.expect), std::string::npos) << c.expect << "\n" << m->output();
    if (c.aborts) {
      EXPECT_TRUE(aborted(st)) << c.expect;
    } else {
      EXPECT_TRUE(exitedNormally(st)) << c.expect;
      EXPECT_NE(m->output().find("Exit status code = 0xf103"), std::string::npos) << m->output();
      EXPECT_EQ(m->output().find("Power on"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ecm_test
