// Bring-up of the link: robot type detection from the board's scan and the
// end motors' product codes, serial-number rewrite, reachability, drive
// parameter files and the sorl robots' topics.
#include "ecat_relay/testing/harness.h"

using namespace ecat_test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("ecat_relay_bringup_test"));

class Bringup : public ::testing::Test {
 protected:
  World& w = world();
};

TEST_F(Bringup, SoleFootBoardRewritesAWheelFootSerialNumber) {
  w.robot("WF_KEST1A_0001");
  auto board = w.board({"--foot", "sf"});
  auto relay = w.relay();
  ASSERT_TRUE(relay->waitFor("Robot type is sole foot")) << relay->output();
  ASSERT_TRUE(relay->waitFor("Start sole foot ecat_relay")) << relay->output();
  EXPECT_NE(readFile(w.imptdata() / "sn.yaml").find("SF_KEST1A_0001"), std::string::npos);
  EXPECT_NE(w.calls().find("reboot"), std::string::npos);
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

TEST_F(Bringup, FittingSerialNumberIsKeptWithoutReboot) {
  w.robot("WF_KEST1A_0002");
  auto board = w.board({"--foot", "wf"});
  auto relay = w.relay();
  ASSERT_TRUE(w.waitTask(3, "ECB start finished.")) << relay->output();
  EXPECT_TRUE(relay->output().find("Robot type is wheel foot") != std::string::npos);
  EXPECT_EQ(w.calls().find("reboot"), std::string::npos);
  EXPECT_NE(readFile(w.imptdata() / "sn.yaml").find("WF_KEST1A_0002"), std::string::npos);
  for (int s = 1; s <= 8; ++s) EXPECT_TRUE(board->waitFor("enabled " + std::to_string(s), 1s)) << s;
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s)));
}

struct Fatal {
  const char* name;
  const char* sn;
  std::vector<std::string> board;
  int code;
  const char* message;
};

// The case's robot, board and bridge, up to the case's diagnostic.
class BringupCase : public Bringup, public ::testing::WithParamInterface<Fatal> {
 protected:
  void startUntilDiagnostic() {
    const Fatal& f = GetParam();
    w.robot(f.sn);
    board = w.board(f.board);
    relay = w.relay();
    ASSERT_TRUE(w.waitDiag("ethercat", f.code, 2, f.message)) << relay->output();
  }
  std::unique_ptr<Proc> board, relay;
};

class BringupFault : public BringupCase {};

TEST_P(BringupFault, EndsWithLevelTwoDiagnostic) {
  ASSERT_NO_FATAL_FAILURE(startUntilDiagnostic());
  EXPECT_TRUE(aborted(relay->wait(10s))) << relay->output();
}

// A board answer that does not fit the robot (a scan without a leg or end
// motor, end motors of two kinds) is reported and refused: the bridge stays
// up in its bring-up state, never enables a motor, and ends normally when
// asked, so a forged or garbled datagram cannot end it.
class BringupRefusal : public BringupCase {};

TEST_P(BringupRefusal, ReportsAndKeepsTheMotorsOff) {
  const Fatal& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(startUntilDiagnostic());
  // Still up well past the second after which the report used to end it.
  ASSERT_EQ(relay->wait(2s), -1) << relay->output();
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(10s))) << relay->output();
  EXPECT_EQ(board->output().find("enabled"), std::string::npos) << board->output();
  EXPECT_EQ(relay->count(" foot ecat_relay"), 0u) << relay->output();
  // Reported once while the same answer repeats: one console line, one log line.
  const std::string line = f.code == 0xE100 ? "The product codes of the two end motors do not match"
                                            : std::string(f.code == 0xE102 ? "End effector" : "Leg motors");
  EXPECT_EQ(relay->count(line), 2u) << relay->output();
}

INSTANTIATE_TEST_SUITE_P(
    Detection, BringupRefusal,
    ::testing::Values(
        Fatal{"ProductCodesDiffer", "WF_KEST1A_0003", {"--foot", "wf", "--product", "8:4"}, 0xE100,
              "The product codes of the two end motors do not match : 5, 4"},
        Fatal{"OneEndMotorMissing", "SF_KEST1A_0004", {"--foot", "sf", "--absent", "8"}, 0xE102,
              "end effector motor missing, 1, 0"},
        Fatal{"LegMotorMissing", "PF_KEST1A_0005", {"--foot", "pf", "--absent", "2"}, 0xE103,
              "Leg motors missing, motor online [1, 0, 1, 1, 1, 1, 0, 0]"}),
    [](const ::testing::TestParamInfo<Fatal>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Detection, BringupFault,
    ::testing::Values(
        Fatal{"KestWithoutFootType", "XX_KEST1A_0006", {"--foot", "pf"}, 0xE045,
              "KEST !!!!! Not have this type robot !!!!!, ROBOT_TYPE is not correct"},
        Fatal{"EmptySerialNumber", "", {"--foot", "pf"}, -1, "robot sn is empty at beggining"},
        Fatal{"SerialNumberLeavingTheDataFolder", "../../etc/PF_KEST1A", {"--foot", "pf"}, 0xE042,
              "No valid robot sn"}),
    [](const ::testing::TestParamInfo<Fatal>& i) { return std::string(i.param.name); });

TEST_F(Bringup, DriveParameterFileErrors) {
  struct Case {
    const char* sn;
    const char* file;
    const char* content;
    int code;
    std::string message;
  } cases[] = {
      {"PF_KEST1A_0007", "ethercat_KEST1A_0007.yaml",
       "motor_current_limit: [1, 2, 3]\nmotor_dir: [1,1,1,1,1,1,1,1,1,1]\n", 0xE046, "KEST_MOTOR_NUM is mismatch"},
      {"QX_SORL_0001", nullptr, nullptr, 0xE044, ""},
      {"PF_SORL_0002", "ethercat_PF_SORL_0002.yaml", "robot_type: \"wl\"\n", 0xE045, "No robot type input"},
      {"PF_SORL_0003", "ethercat_PF_SORL_0003.yaml",
       "robot_type: \"PF\"\nmotor_num: 9\nmotor_current_limit: [1,1,1,1,1,1,1,1,1]\nmotor_dir: [1,1,1,1,1,1,1,1,1]\n"
       "motor_order: [1,2,3,4,5,6,7,8,9]\nmotor_enable: [1,1,1,1,1,1,1,1,1]\ngear_ratio: [1,1,1,1,1,1,1,1,1]\n"
       "tau_current_ratio: [1,1,1,1,1,1,1,1,1]\nqvel_alpha: [1,1,1,1,1,1,1,1,1]\n",
       0xE047, "MOTOR_NUM is mismatch"},
  };
  for (auto& c : cases) {
    w.robot(c.sn);
    if (c.file) {
      fs::create_directories(w.imptdata() / "ethercat");
      std::ofstream(w.imptdata() / "ethercat" / c.file) << c.content;
    } else {
      c.message = "No file: " + (w.imptdata() / "ethercat" / "ethercat_QX_SORL_0001.yaml").string();
    }
    auto relay = w.relay();
    EXPECT_TRUE(w.waitDiag("ethercat", c.code, 2, c.message)) << c.sn << "\n" << relay->output();
    EXPECT_TRUE(aborted(relay->wait(10s))) << c.sn;
  }
}

// A drive file whose ratios, current limits or filter factors would turn a
// motor's commands into wrong-signed or saturated fields is refused whole,
// naming the key and the file.
TEST_F(Bringup, DriveFileWithBadValuesIsRefused) {
  const std::string ten = "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1]";
  auto kest = [&](const std::string& ratio, const std::string& current) {
    return "motor_current_limit: " + current + "\nmotor_dir: " + ten +
           "\nmotor_order: [1, 2, 3, 7, 7, 4, 5, 6, 8, 8]\nmotor_enable: " + ten + "\ngear_ratio: " + ten +
           "\ntau_current_ratio: " + ratio + "\nqvel_alpha: " + ten + "\n";
  };
  const std::string sorlHead =
      "robot_type: \"PF\"\nmotor_num: 6\nmotor_current_limit: [60,60,60,60,60,60]\nmotor_dir: [1,1,1,1,1,1]\n"
      "motor_order: [1,2,3,4,5,6]\nmotor_enable: [1,1,1,1,1,1]\n";
  struct Case {
    const char* sn;
    std::string content, key;
  } cases[] = {
      {"PF_KEST1A_0011", kest("[-2.8, 2.8, 2.8, 1.2, 2.8, 2.8, 2.8, 2.8, 1.2, 2.8]", ten), "tau_current_ratio"},
      {"PF_KEST1A_0012", kest("[2.8, 0, 2.8, 1.2, 2.8, 2.8, 2.8, 2.8, 1.2, 2.8]", ten), "tau_current_ratio"},
      {"SF_KEST1A_0013", kest("[2.8, 2.8, 2.8, 1.2, 1e-6, 2.8, 2.8, 2.8, 1.2, 2.8]", ten), "tau_current_ratio"},
      {"PF_KEST1A_0014", kest("[2.8, 2.8, .nan, 1.2, 2.8, 2.8, 2.8, 2.8, 1.2, 2.8]", ten), "tau_current_ratio"},
      {"PF_KEST1A_0015", kest(ten, "[60, 60, -1, 60, 60, 60, 60, 60, 60, 60]"), "motor_current_limit"},
      {"PF_SORL_0016",
       sorlHead + "gear_ratio: [1,1,1,1,1,-1]\ntau_current_ratio: [1,1,1,1,1,1]\nqvel_alpha: [1,1,1,1,1,1]\n",
       "gear_ratio"},
      {"PF_SORL_0017",
       sorlHead + "gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,1,1,.inf,1,1]\nqvel_alpha: [1,1,1,1,1,1]\n",
       "tau_current_ratio"},
      // A misspelt key would leave its list at the default: refused by name.
      {"PF_KEST1A_0018", kest(ten, ten) + "gear_ratoi: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n", "gear_ratoi"},
      {"PF_SORL_0019",
       sorlHead + "gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\nqvel_alpah: [1,1,1,1,1,1]\n",
       "qvel_alpah"},
  };
  for (auto& c : cases) {
    w.robot(c.sn);
    const std::string sn = c.sn;
    // "ethercat_" + the number from its "KEST" on, or the whole number.
    const size_t kest = sn.find("KEST");
    const std::string name = "ethercat_" + (kest == std::string::npos ? sn : sn.substr(kest)) + ".yaml";
    fs::create_directories(w.imptdata() / "ethercat");
    const fs::path file = w.imptdata() / "ethercat" / name;
    std::ofstream(file) << c.content;
    auto relay = w.relay();
    const int code = sn.find("KEST") != std::string::npos ? 0xE046 : 0xE047;
    EXPECT_TRUE(w.waitDiag("ethercat", code, 2, "Invalid drive parameter " + c.key + " in " + file.string()))
        << c.sn << "\n" << relay->output();
    EXPECT_TRUE(aborted(relay->wait(10s))) << c.sn;
  }
}

TEST_F(Bringup, PingFailureCancelsWithoutThreads) {
  w.robot("PF_KEST1A_0008");
  std::ofstream(w.root / "ping_fails") << "1";
  auto board = w.board({"--foot", "pf"});
  auto relay = w.relay();
  ASSERT_TRUE(w.waitDiag("ethercat", 0xE001, 2, "ecat relay ping fail.", 15s)) << relay->output();
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
  EXPECT_TRUE(w.hasTask(2, "ECB start canceled."));
  EXPECT_EQ(relay->count("Executing: ping -c 1 -w 1 127.0.0.2"), 31u);
  EXPECT_EQ(board->count("enabled"), 0u);
  // The template was copied for the new robot.
  EXPECT_TRUE(fs::exists(w.imptdata() / "ethercat" / "ethercat_KEST1A_0008.yaml"));
}

TEST_F(Bringup, WheelLeggedSorlRobotUsesWheelTopicsWithSequenceNumbers) {
  w.robot("WL_V728K_0001");
  auto board = w.board({"--foot", "all"});
  auto relay = w.relay();
  ASSERT_TRUE(w.waitTask(3, "ECB start finished.")) << relay->output();
  ASSERT_TRUE(waitUntil([&] { return w.wheel->size() > 50; }, 3s));
  const auto states = w.wheel->take();
  EXPECT_EQ(states.front().header.seq, 0u);
  for (size_t i = 1; i < states.size(); ++i) ASSERT_EQ(states[i].header.seq, states[i - 1].header.seq + 1);
  EXPECT_GT(states.back().header.stamp.sec, 0u);
  EXPECT_EQ(states.back().na, 8u);
  EXPECT_EQ(w.state->size(), 0u);  // no point-foot topic
  EXPECT_EQ(relay->output().find("Robot type is"), std::string::npos);  // no scan
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s)));
}

}  // namespace
