// Bus layer against ecat_bus_sim over a veth pair (raw packet sockets).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/test/veth_harness.h"

namespace {

using namespace std::chrono_literals;

const char* kTwo = R"(
slaves:
  - {device: joint_board, name: "ZK-JB4", vendor: 0x5a4b, product: 0x1001, motors: 4}
  - {device: cia402, vendor: 0x9a, product: 0x30924, motors: 1}
)";

uint8_t IOmap[4096];

// Scan to OP; returns the expected work counter.
int bringUp(int expectSlaves) {
  EXPECT_EQ(ec_init("ecm0"), 1);
  EXPECT_EQ(ec_config_init(FALSE), expectSlaves);
  EXPECT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  ec_configdc();
  for (int i = 1; i <= ec_slavecount; ++i) ec_dcsync0(uint16(i), TRUE, 1000000, 300000);
  EXPECT_GT(ec_config_overlap_map(IOmap), 0);
  EXPECT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_send_overlap_processdata();
  ec_receive_processdata(EC_TIMEOUTRET);
  ec_writestate(0);
  EXPECT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  return ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
}

class Veth : public ::testing::Test {
 protected:
  ecat_veth::SimLine sim;
  void SetUp() override {
    ECAT_VETH_REQUIRE();
    std::string err;
    ASSERT_TRUE(sim.start(kTwo, "ecm0", &err)) << err;
  }
  void TearDown() override {
    ec_close();
    sim.stop();
  }
};

TEST_F(Veth, ScanStatesSdoRegistersAndLink) {
  EXPECT_EQ(ec_linkstate("ecm0"), EC_LINK_UP);
  const int expected = bringUp(2);
  EXPECT_STREQ(ec_slave[2].name, "? M:0000009a I:00030924");
  EXPECT_EQ(ec_slave[1].pdelay, 0);
  EXPECT_GT(ec_slave[2].pdelay, 0);
  uint32_t v = 0;
  int size = 4;
  EXPECT_EQ(ec_SDOread(2, 0x1000, 0, FALSE, &size, &v, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(v, 0x00020192u);
  EXPECT_EQ(sim.control("counter 1 1 7"), "ok");
  uint8_t c[20] = {};
  EXPECT_EQ(ec_FPRD(ec_slave[1].configadr, 0x0300, 20, c, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(c[1], 7);
  for (int k = 0; k < 20; ++k) {
    ec_send_overlap_processdata();
    EXPECT_EQ(ec_receive_processdata(EC_TIMEOUTRET), expected);
  }
  EXPECT_EQ(ec_get_proccessdata_state(), EC_STATE_OPERATIONAL);
  // Only the master's end of the pair lives here.
  auto ifs = ecat_veth::interfaces();
  std::sort(ifs.begin(), ifs.end());
  EXPECT_EQ(ifs, (std::vector<std::string>{"ecm0", "lo"}));
  // Link down: the simulator downs its end, ours loses carrier.
  EXPECT_EQ(sim.control("link down"), "ok");
  auto end = std::chrono::steady_clock::now() + 2s;
  while (ec_linkstate("ecm0") != EC_LINK_DOWN && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ec_linkstate("ecm0"), EC_LINK_DOWN);
  ec_send_overlap_processdata();
  EXPECT_EQ(ec_receive_processdata(EC_TIMEOUTRET), EC_NOFRAME);
  EXPECT_EQ(sim.control("link up"), "ok");
  end = std::chrono::steady_clock::now() + 2s;
  while (ec_linkstate("ecm0") != EC_LINK_UP && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ec_linkstate("ecm0"), EC_LINK_UP);
  EXPECT_EQ(sim.control("bogus 1"), "error unknown command 'bogus'");
  sim.stop();
  EXPECT_FALSE(ecat_veth::interfaceExists("ecm0"));
}

TEST_F(Veth, PowerCycledSlaveIsRecoveredAndReconfigured) {
  const int expected = bringUp(2);
  EXPECT_EQ(sim.control("powercycle 2"), "ok");
  ec_send_overlap_processdata();
  EXPECT_LT(ec_receive_processdata(EC_TIMEOUTRET), expected);
  EXPECT_EQ(ec_readstate(), EC_STATE_NONE);
  EXPECT_EQ(ec_slave[2].state, EC_STATE_NONE);
  EXPECT_EQ(ec_recover_slave(2, 500), 1);
  EXPECT_EQ(ec_statecheck(2, EC_STATE_INIT, 100000), EC_STATE_INIT);
  EXPECT_EQ(ec_reconfig_slave(2, 100000), EC_STATE_SAFE_OP);
  ec_slave[2].state = EC_STATE_OPERATIONAL;
  ec_writestate(2);
  EXPECT_EQ(ec_statecheck(2, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  ec_send_overlap_processdata();
  EXPECT_EQ(ec_receive_processdata(EC_TIMEOUTRET), expected);
  // The simulator logged the way back: INIT with acknowledge, PRE-OP, SAFE-OP, OP.
  std::vector<long> controls;
  for (const auto& l : sim.log()) {
    const auto p = l.find("\"ev\":\"al\",\"slave\":2,\"control\":");
    if (p != std::string::npos) controls.push_back(std::stol(l.substr(p + 30)));
  }
  ASSERT_GE(controls.size(), 4u);
  EXPECT_EQ(std::vector<long>(controls.end() - 4, controls.end()), (std::vector<long>{0x11, 2, 4, 8}));
}

struct RtArgs {
  int cycles;
  int expected;
  std::atomic<int> good{0}, bad{0}, none{0};
  std::atomic<bool> done{false};
  int64_t worstUs = 0;
};

void* exchange(void* p) {
  RtArgs* a = static_cast<RtArgs*>(p);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int k = 0; k < a->cycles; ++k) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (k > 0) {
      const int wkc = ec_receive_processdata(0);
      if (wkc == a->expected) a->good++;
      else if (wkc == EC_NOFRAME) a->none++;
      else a->bad++;
    }
    ec_send_overlap_processdata();
  }
  // The last frame gets a little time.
  if (ec_receive_processdata(EC_TIMEOUTRET) == a->expected) a->good++;
  else a->none++;
  a->done = true;
  return nullptr;
}

TEST_F(Veth, TenSecondsAtOneKilohertzLoseNoFrame) {
  RtArgs a;
  a.expected = bringUp(2);
  a.cycles = 10000;
  const auto staleBefore = ecbus::stats().stale;
  pthread_t th;
  ASSERT_EQ(osal_thread_create_rt(&th, 128 * 1024, reinterpret_cast<void*>(&exchange), &a), 1);
  pthread_join(th, nullptr);
  const uint64_t late = ecbus::stats().stale - staleBefore;
  printf("1 kHz exchange: %d frames with the expected work counter, %d not back within the cycle (%llu came "
         "late), %d wrong\n",
         a.good.load(), a.none.load(), (unsigned long long)late, a.bad.load());
  EXPECT_EQ(a.bad.load(), 0);
  // A frame not back in its cycle must have come back later: none is lost.
  EXPECT_EQ(uint64_t(a.none.load()), late);
  EXPECT_EQ(a.good.load() + a.none.load(), a.cycles);
}

TEST_F(Veth, CapturedFramesDecodeAsEtherCat) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  const int expected = bringUp(2);
  char dir[] = "/tmp/ecat_cap_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string pcap = std::string(dir) + "/c.pcapng";
  // dumpcap (tshark's capture engine) starts faster than tshark itself.
  const bool dumpcap = access("/usr/bin/dumpcap", X_OK) == 0;
  const pid_t cap = fork();
  if (cap == 0) {
    if (dumpcap)
      execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "ecm0", "-c", "200", "-w", pcap.c_str(), static_cast<char*>(nullptr));
    else
      execl("/usr/bin/tshark", "tshark", "-q", "-i", "ecm0", "-c", "200", "-w", pcap.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Capturing once the file exists.
  const auto started = std::chrono::steady_clock::now() + 10s;
  while (access(pcap.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  auto end = std::chrono::steady_clock::now() + 10s;
  int st = 0;
  while (waitpid(cap, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
    uint32_t v;
    int size = 4;
    ec_SDOread(1, 0x1018, 1, FALSE, &size, &v, EC_TIMEOUTRXM);
    ec_send_overlap_processdata();
    const int wkc = ec_receive_processdata(EC_TIMEOUTRET);
    if (wkc != EC_NOFRAME) {
      EXPECT_EQ(wkc, expected);  // late under load is not the point here
    }
  }
  if (waitpid(cap, &st, WNOHANG) == 0) {
    kill(cap, SIGTERM);
    waitpid(cap, &st, 0);
  }
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char b[4096];
    while (p && fgets(b, sizeof b, p)) out += b;
    if (p) pclose(p);
    return out;
  };
  // One line per frame: its protocol stack and the severity of any expert
  // note (a malformed datagram adds "_ws.malformed" and an error).
  const std::string all =
      run("/usr/bin/tshark -r " + pcap + " -T fields -E separator=/t -e frame.protocols -e _ws.expert.severity 2>/dev/null");
  int frames = 0, ecat = 0, malformed = 0;
  for (size_t p = 0, n; (n = all.find('\n', p)) != std::string::npos; p = n + 1) {
    const std::string l = all.substr(p, n - p);
    frames++;
    if (l.find(":ecat") != std::string::npos) ecat++;
    if (l.find("malformed") != std::string::npos) malformed++;
  }
  EXPECT_GE(frames, 100);
  EXPECT_EQ(ecat, frames);
  EXPECT_EQ(malformed, 0) << all;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
