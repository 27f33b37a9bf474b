// zelk_ecm against the simulated line: drive faults, cable pull, lost
// slaves, SAFE-OP with error, crossed line.
#include "ethercat/test/ecm_harness.h"

namespace ecm_test {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new EnvSetup);

struct MasterRun {
  ecat_veth::SimLine line;
  std::unique_ptr<Proc> m;
  bool start(const EniOptions& o, const std::string& ifname, bool waitSynced = true) {
    env().robot(o);
    std::string err;
    if (!line.start(kTwoBoards, ifname, &err)) {
      ADD_FAILURE() << err;
      return false;
    }
    m = env().master(ifname);
    if (waitSynced && !m->waitFor("motion sync done", 20s)) {
      ADD_FAILURE() << m->output();
      return false;
    }
    return true;
  }
};

int modeOf(const std::string& rec) { return int(hexField(rec, 16, 1)); }

TEST(EcmFault, MotorFaultDampsEveryMotorThenHolds) {
  ECAT_VETH_REQUIRE();
  EniOptions o;
  o.errorExitSwitch = 0;
  MasterRun r;
  ASSERT_TRUE(r.start(o, "ecmf0"));
  const size_t mark = r.line.log().size();
  ASSERT_EQ(r.line.control("fault 1 2 17"), "ok");  // slave 1 motor 2: drive 2, slot 1; error bit 0
  EXPECT_TRUE(env().waitDiag("ethercat", 0xF001, 2, "Motor RS485 communication timeout.", 5s)) << r.m->output();
  EXPECT_TRUE(r.m->waitFor("ERROR: motor = 2, 0xf001, Motor RS485 communication timeout.", 3s));
  // Every motor's newest command since the fault is damping (mode 12).
  std::string newest;
  auto allDamping = [&] {
    const std::vector<std::string> log = r.line.log();
    const std::vector<std::string> after(log.begin() + long(std::min(mark, log.size())), log.end());
    for (int s = 1; s <= 2; ++s)
      for (int mo = 0; mo < 3; ++mo) {
        const auto recs = outRecords(after, s, mo);
        newest = std::to_string(s) + "/" + std::to_string(mo) + ": " + (recs.empty() ? "none" : recs.back());
        if (recs.empty() || modeOf(recs.back()) != 12) return false;
      }
    return true;
  };
  EXPECT_TRUE(waitUntil(allDamping, 3s)) << "slave/motor " << newest;
  // From the damping on, no motion command (mode 10) reaches any motor (the
  // simulator logs changed records only, so a while is watched).
  const size_t tail = r.line.log().size();
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> later = r.line.log();
  for (size_t i = tail; i < later.size(); ++i) {
    const auto recs = outRecords({later[i]}, 1, 0);
    for (const auto& x : recs) EXPECT_NE(modeOf(x), 10) << x;
  }
  EXPECT_EQ(r.m->wait(0ms), -1) << "ErrorExitSwitch 0: the master runs on";
  r.m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(r.m->wait(8s)));
}

TEST(EcmFault, CablePullStopsTheMaster) {
  ECAT_VETH_REQUIRE();
  MasterRun r;
  ASSERT_TRUE(r.start(EniOptions{}, "ecmf1"));
  env().diag->clear();
  ASSERT_EQ(r.line.control("link down"), "ok");
  const int st = r.m->wait(10s);
  EXPECT_TRUE(exitedNormally(st)) << r.m->output();
  EXPECT_EQ(env().countDiag("ethercat", 0xF105, 1), 2) << r.m->output();
  EXPECT_GE(env().countDiag("ethercat", 0xF105, 2), 1);
  EXPECT_TRUE(inOrder(r.m->output(), {"WARNNING : NIC link status is down.", "WARNNING : NIC link status is down.",
                                      "ERROR : Cable is disconnection.", "Exit status code = 0xf105"}))
      << r.m->output();
  // No frame came back after the pull: nothing "resumed" without frames.
  EXPECT_EQ(r.m->output().find("resumed OPERATIONAL. wkc = -1"), std::string::npos) << r.m->output();
}

TEST(EcmFault, LostSlavesSafeOpErrorAndRecovery) {
  ECAT_VETH_REQUIRE();
  EniOptions o;
  o.errorExitSwitch = 0;
  MasterRun r;
  ASSERT_TRUE(r.start(o, "ecmf2"));
  // SAFE-OP with the error flag: acknowledged, then back to OP.
  ASSERT_EQ(r.line.control("safeop_error 1"), "ok");
  EXPECT_TRUE(r.m->waitFor("Slave 1 is in SAFE_OP + ERROR, attempting ack.", 5s)) << r.m->output();
  EXPECT_TRUE(r.m->waitFor("OK : all slaves resumed OPERATIONAL. wkc = 6", 5s)) << r.m->output();
  // Slave 2 silent and back, 21 times: lost lines and 0xF106 on the 21st event.
  env().diag->clear();
  for (int i = 0; i < 21 && !env().hasDiag("ethercat", 0xF106, 2); ++i) {
    const size_t lost = r.m->count("MESSAGE : slave 2 lost");
    ASSERT_EQ(r.line.control("silent 2"), "ok");
    ASSERT_TRUE(waitUntil([&] { return r.m->count("MESSAGE : slave 2 lost") > lost; }, 5s)) << i << r.m->output();
    const size_t found = r.m->count("MESSAGE : slave 2 found") + r.m->count("MESSAGE : slave 2 recovered");
    ASSERT_EQ(r.line.control("silent off"), "ok");
    ASSERT_TRUE(waitUntil(
        [&] {
          return r.m->count("MESSAGE : slave 2 found") + r.m->count("MESSAGE : slave 2 recovered") > found;
        },
        5s))
        << i;
  }
  EXPECT_TRUE(env().waitDiag("ethercat", 0xF106, 2, "EtherCAT node missing.", 3s)) << r.m->output();
  EXPECT_GE(r.m->count(" lost"), 21u);
  EXPECT_EQ(r.m->wait(0ms), -1) << "ErrorExitSwitch 0: runs on";
  r.m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(r.m->wait(8s)));
}

TEST(EcmFault, CrossedLineEndsTheStart) {
  ECAT_VETH_REQUIRE();
  env().robot(EniOptions{});
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecmf3", &err)) << err;
  ASSERT_EQ(line.control("port1_open"), "ok");
  auto m = env().master("ecmf3");
  const int st = m->wait(10s);
  EXPECT_TRUE(exitedNormally(st)) << m->output();
  EXPECT_TRUE(inOrder(m->output(), {"Line crossed error : slave2 port1=1", "Exit status code = 0xf108, Line crossed."}))
      << m->output();
  EXPECT_TRUE(env().hasDiag("ethercat", 0xF108, 2, "Line crossed."));
  EXPECT_EQ(m->output().find("Power on"), std::string::npos);
}

}  // namespace
}  // namespace ecm_test
