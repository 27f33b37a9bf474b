// Bus layer against the simulated line over the in-memory wire.
#include <string.h>

#include <cmath>

#include "platform/ecbus/test/memory_wire.h"

using ecbus_test::Wire;

namespace {

uint8_t IOmap[4096];

uint16_t r16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t r32(const uint8_t* p) { return uint32_t(r16(p)) | (uint32_t(r16(p + 2)) << 16); }
void w16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void w32(uint8_t* p, uint32_t v) { w16(p, uint16_t(v)); w16(p + 2, uint16_t(v >> 16)); }

// Value of a numeric key in one JSON log line.
long long jnum(const std::string& line, const std::string& key) {
  const auto p = line.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::stoll(line.substr(p + key.size() + 3));
}

// Assignment hook: slave 1 maps only its first two motors.
int twoMotors(uint16 slave) {
  uint8 zero = 0;
  ec_SDOwrite(slave, 0x1C12, 0, FALSE, 1, &zero, EC_TIMEOUTRXM);
  ec_SDOwrite(slave, 0x1C13, 0, FALSE, 1, &zero, EC_TIMEOUTRXM);
  for (uint8 k = 1; k <= 2; ++k) {
    uint16 rx = uint16(0x1600 + k - 1), tx = uint16(0x1A00 + k - 1);
    ec_SDOwrite(slave, 0x1C12, k, FALSE, 2, &rx, EC_TIMEOUTRXM);
    ec_SDOwrite(slave, 0x1C13, k, FALSE, 2, &tx, EC_TIMEOUTRXM);
  }
  uint8 two = 2;
  ec_SDOwrite(slave, 0x1C12, 0, FALSE, 1, &two, EC_TIMEOUTRXM);
  ec_SDOwrite(slave, 0x1C13, 0, FALSE, 1, &two, EC_TIMEOUTRXM);
  return 0;
}

class Bus : public ::testing::Test {
 protected:
  Wire w;
  void SetUp() override {
    ecbus_test::drainErrors();
    w.open();
    ASSERT_EQ(ec_config_init(FALSE), 3);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  }
  void toSafeOp(bool hook) {
    if (hook) ec_slave[1].PO2SOconfig = twoMotors;
    ASSERT_GT(ec_config_overlap_map(IOmap), 0);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  }
  void toOp() {
    ec_slave[0].state = EC_STATE_OPERATIONAL;
    ec_send_overlap_processdata();
    ec_receive_processdata(0);
    ec_writestate(0);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  }
  int cycle(int64_t dtNs = 1'000'000) {
    w.now += dtNs;
    EXPECT_EQ(ec_send_overlap_processdata(), 1);
    return ec_receive_processdata(0);
  }
  void TearDown() override {
    for (int i = 0; i < EC_MAXSLAVE; ++i) ec_slave[i].PO2SOconfig = nullptr;
  }
};

TEST_F(Bus, ScanAssignsAddressesNamesPortsAndRequestsPreOp) {
  struct Row {
    int slave;
    uint16_t addr;
    const char* name;
    uint8_t ports;
    uint32_t man, id;
  } rows[] = {
      {1, 0x1001, "ZK-JB4", 0x3, 0x5a4b, 0x1001},
      {2, 0x1002, "ZK-JB4", 0x3, 0x5a4b, 0x1001},
      {3, 0x1003, "? M:0000009a I:00030924", 0x1, 0x9a, 0x30924},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slave);
    EXPECT_EQ(ec_slave[r.slave].configadr, r.addr);
    EXPECT_STREQ(ec_slave[r.slave].name, r.name);
    EXPECT_EQ(ec_slave[r.slave].activeports, r.ports);
    EXPECT_EQ(ec_slave[r.slave].eep_man, r.man);
    EXPECT_EQ(ec_slave[r.slave].eep_id, r.id);
    EXPECT_TRUE(ec_slave[r.slave].hasdc);
    EXPECT_EQ(ec_slave[r.slave].mbx_l, 128);
    // The slave's own address register holds what the layer assigned.
    uint8_t a[2] = {};
    EXPECT_EQ(ec_FPRD(r.addr, 0x0010, 2, a, EC_TIMEOUTRET), 1);
    EXPECT_EQ(r16(a), r.addr);
  }
  // PRE-OP was requested by the scan itself, once per slave.
  auto al = w.lines("\"ev\":\"al\"");
  int preop = 0;
  for (auto& l : al)
    if (jnum(l, "control") == 2 && jnum(l, "status") == 2) preop++;
  EXPECT_EQ(preop, 3);
  EXPECT_EQ(ec_readstate(), EC_STATE_PRE_OP);
}

TEST_F(Bus, SiiFindPointsAtTheLengthWord) {
  // General category: data byte k is at +2+k.
  const int a = ec_siifind(2, 30);
  ASSERT_GT(a, 0);
  EXPECT_EQ(ec_siigetbyte(2, uint16(a + 2 + 3)), 1);  // name is string 1
  EXPECT_EQ(ec_siigetbyte(2, uint16(a + 7)), 0x2D);    // CoE details
  EXPECT_EQ(ec_siigetbyte(2, uint16(a + 13)) & 0x02, 0);
  EXPECT_EQ(ec_siigetbyte(2, uint16(a + 14)) | (ec_siigetbyte(2, uint16(a + 15)) << 8), 250);
  EXPECT_EQ(ec_slave[2].Ebuscurrent, 250);
  // The word before is the category type; the length counts words.
  EXPECT_EQ(ec_siigetbyte(2, uint16(a - 2)) | (ec_siigetbyte(2, uint16(a - 1)) << 8), 30);
  EXPECT_EQ(ec_siigetbyte(2, uint16(a)) | (ec_siigetbyte(2, uint16(a + 1)) << 8), 16);
  // Strings category: count, then length-prefixed strings.
  const int s = ec_siifind(1, 10);
  ASSERT_GT(s, 0);
  EXPECT_EQ(ec_siigetbyte(1, uint16(s + 2)), 1);
  EXPECT_EQ(ec_siigetbyte(1, uint16(s + 3)), 6);
  EXPECT_EQ(ec_siigetbyte(1, uint16(s + 4)), 'Z');
  EXPECT_EQ(ec_siifind(3, 10), 0);  // no strings on the nameless drive
  EXPECT_EQ(ec_siifind(1, 77), 0);
  // Identity words 8..11.
  EXPECT_EQ(ec_siigetbyte(3, 0x10), 0x9a);
  EXPECT_EQ(ec_siigetbyte(3, 0x14), 0x24);
}

TEST_F(Bus, SdoBothSizesBothWaysAndAborts) {
  struct Case {
    uint16_t slave, index;
    uint8_t sub;
    int size;
    uint32_t value;
  } reads[] = {
      {1, 0x1018, 1, 4, 0x5a4b}, {1, 0x1018, 2, 4, 0x1001}, {1, 0x1018, 3, 4, 3},
      {1, 0x1018, 0, 1, 4},      {3, 0x1000, 0, 4, 0x00020192}, {3, 0x6041, 0, 2, 0x0040},
      {2, 0x1C12, 1, 2, 0x1600}, {2, 0x1C13, 4, 2, 0x1A03},   {1, 0x1C00, 3, 1, 3},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(std::to_string(c.slave) + ":" + std::to_string(c.index) + "." + std::to_string(c.sub));
    uint8_t buf[8] = {};
    int size = sizeof buf;
    ASSERT_EQ(ec_SDOread(c.slave, c.index, c.sub, FALSE, &size, buf, EC_TIMEOUTRXM), 1);
    EXPECT_EQ(size, c.size);
    uint32_t v = 0;
    memcpy(&v, buf, size_t(size));
    EXPECT_EQ(v, c.value);
  }
  // Longer than four bytes: the normal transfer, both ways.
  char name[32] = {};
  int size = sizeof name;
  ASSERT_EQ(ec_SDOread(1, 0x1008, 0, FALSE, &size, name, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(std::string(name, size_t(size)), "ZK-JB4");
  const uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(ec_SDOwrite(2, 0x2000, 0, FALSE, 8, rec, EC_TIMEOUTRXM), 1);
  uint8_t back[8] = {};
  size = 8;
  ASSERT_EQ(ec_SDOread(2, 0x2000, 0, FALSE, &size, back, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(memcmp(back, rec, 8), 0);
  // Expedited write, then read back.
  uint16_t pdo = 0x1602;
  ASSERT_EQ(ec_SDOwrite(2, 0x1C12, 1, FALSE, 2, &pdo, EC_TIMEOUTRXM), 1);
  uint16_t got = 0;
  size = 2;
  ASSERT_EQ(ec_SDOread(2, 0x1C12, 1, FALSE, &size, &got, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(got, 0x1602);
  auto writes = w.lines("\"op\":\"write\",\"index\":7186,\"sub\":1,\"data\":\"0216\"");
  EXPECT_EQ(writes.size(), 1u);
  // A buffer too small for the answer fails without overrunning it.
  uint8_t small[2] = {};
  size = 2;
  EXPECT_EQ(ec_SDOread(1, 0x1008, 0, FALSE, &size, small, EC_TIMEOUTRXM), 0);
  ecbus_test::drainErrors();

  struct Abort {
    bool write;
    uint16_t index;
    uint8_t sub;
    uint32_t code;
  } aborts[] = {
      {false, 0x7777, 0, 0x06020000},
      {false, 0x1018, 9, 0x06090011},
      {true, 0x1018, 1, 0x06010002},
      {true, 0x1C12, 1, 0x06090030},  // not a receive PDO
  };
  for (const Abort& a : aborts) {
    SCOPED_TRACE(a.index);
    uint32_t v = 0x1A00;
    int sz = 4;
    const int r = a.write ? ec_SDOwrite(1, a.index, a.sub, FALSE, a.index == 0x1C12 ? 2 : 4, &v, EC_TIMEOUTRXM)
                          : ec_SDOread(1, a.index, a.sub, FALSE, &sz, &v, EC_TIMEOUTRXM);
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(ec_iserror());
    EXPECT_TRUE(EcatError.load());
    ec_errort e;
    ASSERT_TRUE(ec_poperror(&e));
    EXPECT_EQ(e.Etype, EC_ERR_TYPE_SDO_ERROR);
    EXPECT_EQ(e.Slave, 1);
    EXPECT_EQ(e.Index, a.index);
    EXPECT_EQ(uint32_t(e.AbortCode), a.code);
    EXPECT_FALSE(ec_iserror());
  }
  // The mailbox counter runs 1..7 and wraps; every request is answered.
  for (int i = 0; i < 20; ++i) {
    uint32_t v = 0;
    int sz = 4;
    ASSERT_EQ(ec_SDOread(3, 0x1018, 2, FALSE, &sz, &v, EC_TIMEOUTRXM), 1) << i;
    EXPECT_EQ(v, 0x30924u);
  }
  EXPECT_GE(ec_slave[3].mbx_cnt, 1);
  EXPECT_LE(ec_slave[3].mbx_cnt, 7);
  // Text of an abort.
  uint32_t v = 0;
  int sz = 4;
  ec_SDOread(2, 0x5555, 0, FALSE, &sz, &v, EC_TIMEOUTRXM);
  EXPECT_NE(std::string(ec_elist2string()).find("06020000"), std::string::npos);
}

TEST_F(Bus, MappingLayoutHookAndWorkCounters) {
  toSafeOp(true);
  // Slave 1 maps two motors (hook), slave 2 four, the drive one record.
  struct Row {
    int slave;
    uint32_t o, i, logstart;
  } rows[] = {{1, 40, 32, 0}, {2, 80, 64, 40}, {3, 26, 16, 120}};
  uint32_t oofs = 0, iofs = 0;
  const uint32_t ototal = 40 + 80 + 26;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slave);
    EXPECT_EQ(ec_slave[r.slave].Obytes, r.o);
    EXPECT_EQ(ec_slave[r.slave].Ibytes, r.i);
    EXPECT_EQ(ec_slave[r.slave].outputs, IOmap + oofs);
    EXPECT_EQ(ec_slave[r.slave].inputs, IOmap + ototal + iofs);
    EXPECT_EQ(ec_slave[r.slave].logstart, r.logstart);
    oofs += r.o;
    iofs += r.i;
    // SM2 length on the slave equals the mapped outputs; FMMUs over one range.
    auto sm2 = w.engine->peek(r.slave, 0x0810, 8);
    EXPECT_EQ(r16(sm2.data() + 2), r.o);
    auto f0 = w.engine->peek(r.slave, 0x0600, 16), f1 = w.engine->peek(r.slave, 0x0610, 16);
    EXPECT_EQ(r32(f0.data()), r.logstart);
    EXPECT_EQ(f0[11], 2);
    EXPECT_EQ(r32(f1.data()), r.logstart);
    EXPECT_EQ(f1[11], 1);
  }
  EXPECT_EQ(ec_slave[0].Obytes, ototal);
  EXPECT_EQ(ec_slave[0].Ibytes, 112u);
  EXPECT_EQ(ec_group[0].outputsWKC, 3);
  EXPECT_EQ(ec_group[0].inputsWKC, 3);
  // The hook's writes reached slave 1 only, in order, while in PRE-OP.
  auto sdo = w.lines("\"op\":\"write\"");
  ASSERT_EQ(sdo.size(), 8u);
  for (auto& l : sdo) EXPECT_EQ(jnum(l, "slave"), 1);
  EXPECT_NE(sdo.back().find("\"index\":7187,\"sub\":0,\"data\":\"02\""), std::string::npos);
  // SAFE-OP was requested by the mapping itself.
  EXPECT_EQ(ec_slave[0].state, EC_STATE_SAFE_OP);

  toOp();
  const int expected = ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(cycle(), expected);
  EXPECT_EQ(ec_get_proccessdata_state(), EC_STATE_OPERATIONAL);
  // Outputs reach the devices and inputs come back: enable the first joint
  // motor in hold mode, walk the drive to operation enabled.
  w16(ec_slave[1].outputs, 0x800);
  ec_slave[1].outputs[16] = 12;
  uint8_t* drive = ec_slave[3].outputs;
  const uint16_t cws[] = {0x06, 0x07, 0x0F};
  const uint16_t sws[] = {0x0021, 0x0023, 0x0027};
  for (int k = 0; k < 3; ++k) {
    w16(drive + 12, cws[k]);
    w16(drive + 14, 9);
    w32(drive + 4, 1000);
    cycle();
    cycle();
    EXPECT_EQ(r16(ec_slave[3].inputs + 6), sws[k]);
  }
  EXPECT_EQ(r16(ec_slave[1].inputs) & 0x0100, 0x0100);
  EXPECT_EQ(ec_slave[1].inputs[12], 12);
  // Velocity mode in counts: 1000 counts/s for 0.5 s of bus time.
  const int32_t p0 = int32_t(r32(ec_slave[3].inputs));
  for (int k = 0; k < 500; ++k) cycle();
  EXPECT_NEAR(int32_t(r32(ec_slave[3].inputs)) - p0, 500, 2);
  EXPECT_EQ(int32_t(r32(ec_slave[3].inputs + 10)), 1000);
  // A slave falling to SAFE-OP shows in the frame's state and work counter.
  w.control("safeop_error 2");
  const int wkc = cycle();
  EXPECT_EQ(ec_get_proccessdata_state(), 0x0C | 0x10);
  EXPECT_EQ(wkc, expected - 2);  // slave 2 no longer takes outputs
}

TEST_F(Bus, MappingRefusesAnImageLargerThanTheBuffer) {
  EXPECT_EQ(ec_config_overlap_map_size(IOmap, 100), 0);
  EXPECT_TRUE(ec_iserror());
  ecbus_test::drainErrors();
  EXPECT_GT(ec_config_overlap_map_size(IOmap, 4096), 0);
}

TEST_F(Bus, ReceiveNeverBlocksAndDropsStaleFrames) {
  toSafeOp(false);
  int idx = -2;
  EXPECT_EQ(ec_receive_processdata(0, &idx), EC_NOFRAME);  // nothing sent yet
  ASSERT_EQ(ec_send_overlap_processdata(), 1);
  ASSERT_EQ(ec_send_overlap_processdata(), 1);
  const auto before = ecbus::stats().stale;
  const int wkc = ec_receive_processdata(0, &idx);
  EXPECT_EQ(wkc, 3);  // SAFE-OP: inputs only
  EXPECT_EQ(idx, 0x81);
  EXPECT_EQ(ecbus::stats().stale, before + 1);
  EXPECT_EQ(ec_receive_processdata(0, &idx), EC_NOFRAME);
  // Lost frames: -1, then the next one is fine.
  w.control("drop 1");
  ec_send_overlap_processdata();
  EXPECT_EQ(ec_receive_processdata(0, &idx), EC_NOFRAME);
  ec_send_overlap_processdata();
  EXPECT_GT(ec_receive_processdata(0, &idx), 0);
}

TEST(BusBlockLrw, SeparateReadAndWriteCountInputs) {
  ecbus_test::drainErrors();
  Wire w;
  w.open(R"(
slaves:
  - {device: joint_board, name: "A", motors: 2}
  - {device: joint_board, name: "B", motors: 2, no_lrw: true}
)");
  ASSERT_EQ(ec_config_init(FALSE), 2);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  EXPECT_EQ(ec_slave[2].blockLRW, 1);
  EXPECT_EQ(ec_slave[1].blockLRW, 0);
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  EXPECT_TRUE(ec_group[0].blockLRW);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_writestate(0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  w16(ec_slave[2].outputs + 20, 0x800);  // motor 2 of slave 2
  ec_slave[2].outputs[20 + 16] = 12;
  for (int k = 0; k < 3; ++k) {
    w.now += 1'000'000;
    ec_send_overlap_processdata();
    EXPECT_EQ(ec_receive_processdata(0), ec_group[0].inputsWKC);
  }
  EXPECT_EQ(r16(ec_slave[2].inputs + 16) & 0x0100, 0x0100);
  EXPECT_EQ(ec_slave[2].inputs[16 + 12], 12);
}

TEST_F(Bus, DistributedClocksDelaysSyncAndDrift) {
  ASSERT_TRUE(ec_configdc());
  EXPECT_EQ(ec_group[0].DCnext, 1);
  // A line with 700 ns per hop: slave i sees the frame (i-1) hops after the
  // reference.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ec_slave[i].pdelay, (i - 1) * 700) << i;
  EXPECT_EQ(ec_slave[1].DCnext, 2);
  EXPECT_EQ(ec_slave[3].DCprevious, 2);
  ec_dcsync0(1, TRUE, 500000, 333000);
  ec_dcsync01(2, TRUE, 500000, 250000, 333000);
  auto sync = w.lines("\"ev\":\"sync\"");
  std::vector<std::string> act;
  for (auto& l : sync)
    if (jnum(l, "activation") != 0) act.push_back(l);
  ASSERT_EQ(act.size(), 2u);
  struct Row {
    long long act, c0, c1, period;
  } rows[] = {{3, 500000, 0, 500000}, {7, 500000, 250000, 750000}};
  for (int k = 0; k < 2; ++k) {
    const long long start = jnum(act[size_t(k)], "start"), sys = jnum(act[size_t(k)], "systime");
    EXPECT_EQ(jnum(act[size_t(k)], "activation"), rows[k].act);
    EXPECT_EQ(jnum(act[size_t(k)], "cycle0"), rows[k].c0);
    EXPECT_EQ(jnum(act[size_t(k)], "cycle1"), rows[k].c1);
    EXPECT_EQ(start % rows[k].period, 333000);
    EXPECT_GT(start, sys + 100'000'000);
    EXPECT_LT(start, sys + 100'000'000 + 2 * rows[k].period + 333000);
  }
  EXPECT_EQ(ec_slave[1].DCcycle, 500000);
  // All three show the same system time at one instant after the offsets.
  uint8_t t1[8], t3[8];
  ec_FPRD(0x1001, 0x0910, 8, t1, EC_TIMEOUTRET);
  ec_FPRD(0x1003, 0x0910, 8, t3, EC_TIMEOUTRET);
  const int64_t s1 = int64_t(r32(t1)) | (int64_t(r32(t1 + 4)) << 32);
  const int64_t s3 = int64_t(r32(t3)) | (int64_t(r32(t3 + 4)) << 32);
  EXPECT_LE(std::llabs(s3 - s1), 2 * 700 + 1);
}

TEST(BusDrift, DcTimeFollowsADriftingReference) {
  ecbus_test::drainErrors();
  Wire w;
  w.open(R"(
slaves:
  - {device: joint_board, name: "A", motors: 1, drift_ppm: 100, clock_offset_ns: 777}
  - {device: joint_board, name: "A", motors: 1, drift_ppm: -30}
)");
  ASSERT_EQ(ec_config_init(FALSE), 2);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  ASSERT_TRUE(ec_configdc());
  ec_dcsync0(1, TRUE, 500000, 0);
  ec_dcsync0(2, TRUE, 500000, 0);
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  ec_send_overlap_processdata();
  ASSERT_GT(ec_receive_processdata(0), 0);
  EXPECT_EQ(ec_get_proccessdata_dcdiff(), 0u);  // one frame only
  const int64_t first = ec_DCtime;
  struct Step {
    int64_t host;  // bus-time step between two frames, ns
  } steps[] = {{500000}, {500000}, {1'000'000'000}, {250000}};
  int64_t prev = first;
  for (const Step& s : steps) {
    w.now += s.host;
    ec_send_overlap_processdata();
    ASSERT_GT(ec_receive_processdata(0), 0);
    // The reference runs 100 ppm fast against the host clock.
    const double want = double(s.host) * (1 + 100e-6);
    EXPECT_NEAR(double(ec_DCtime - prev), want, 2.0);
    EXPECT_NEAR(double(ec_get_proccessdata_dcdiff()), std::fabs(want - 500000), 2.0);
    prev = ec_DCtime;
  }
  // The second slave follows the reference, not its own drift.
  uint8_t t1[8], t2[8];
  ec_FPRD(0x1001, 0x0910, 8, t1, EC_TIMEOUTRET);
  ec_FPRD(0x1002, 0x0910, 8, t2, EC_TIMEOUTRET);
  const int64_t s1 = int64_t(r32(t1)) | (int64_t(r32(t1 + 4)) << 32);
  const int64_t s2 = int64_t(r32(t2)) | (int64_t(r32(t2 + 4)) << 32);
  EXPECT_LE(std::llabs(s2 - s1), 2000);
}

TEST_F(Bus, ReconfigureWalksInitSmsFmmusHookSafeOp) {
  toSafeOp(true);
  w.control("safeop_error 1");
  EXPECT_EQ(ec_readstate(), EC_STATE_SAFE_OP);
  EXPECT_EQ(ec_slave[1].state, EC_STATE_SAFE_OP | EC_STATE_ERROR);
  EXPECT_EQ(ec_slave[1].ALstatuscode, 0x001B);
  EXPECT_STREQ(ec_ALstatuscode2string(0x001B), "Sync manager watchdog");
  // An error must be acknowledged: a plain request changes nothing.
  ec_slave[1].state = EC_STATE_OPERATIONAL;
  ec_writestate(1);
  EXPECT_EQ(ec_statecheck(1, EC_STATE_OPERATIONAL, 3000), EC_STATE_SAFE_OP | EC_STATE_ERROR);
  w.clearLog();
  EXPECT_EQ(ec_reconfig_slave(1, 500000), EC_STATE_SAFE_OP);
  auto al = w.lines("\"ev\":\"al\"");
  ASSERT_EQ(al.size(), 3u);
  EXPECT_EQ(jnum(al[0], "control"), 0x11);
  EXPECT_EQ(jnum(al[1], "control"), 2);
  EXPECT_EQ(jnum(al[2], "control"), 4);
  EXPECT_EQ(w.lines("\"op\":\"write\"").size(), 8u);  // the hook ran again
  auto f0 = w.engine->peek(1, 0x0600, 16);
  EXPECT_EQ(f0[12], 1);
  EXPECT_EQ(r16(f0.data() + 4), 40);
}

TEST_F(Bus, RecoverGivesAPowerCycledSlaveItsAddressBack) {
  toSafeOp(false);
  w.control("powercycle 2");
  uint8_t b[2];
  EXPECT_EQ(ec_FPRD(0x1002, 0x0010, 2, b, 3000), 0);
  EXPECT_EQ(ec_readstate(), EC_STATE_NONE);
  EXPECT_EQ(ec_slave[2].state, EC_STATE_NONE);
  EXPECT_EQ(ec_recover_slave(2, 500), 1);
  EXPECT_EQ(ec_FPRD(0x1002, 0x0010, 2, b, 3000), 1);
  EXPECT_EQ(r16(b), 0x1002);
  EXPECT_EQ(ec_statecheck(2, EC_STATE_INIT, 3000), EC_STATE_INIT);
  EXPECT_EQ(ec_reconfig_slave(2, 500000), EC_STATE_SAFE_OP);
  // A slave that still answers at its address needs nothing.
  EXPECT_EQ(ec_recover_slave(1, 500), 1);
  // A foreign address at that place is left alone.
  w.control("powercycle 3");
  const uint8_t other[2] = {0x34, 0x12};
  ec_APWR(uint16(1 - 3), 0x0010, 2, other, 3000);
  EXPECT_EQ(ec_recover_slave(3, 500), 0);
}

TEST_F(Bus, ErrorCountersReadAndClear) {
  w.control("counter 1 0 5");
  w.control("counter 1 16 2");
  w.control("counter 2 13 9");
  uint8_t c[20] = {};
  ASSERT_EQ(ec_FPRD(0x1001, 0x0300, 20, c, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(c[0], 5);
  EXPECT_EQ(c[16], 2);
  EXPECT_EQ(c[13], 0);
  const uint8_t zero[20] = {};
  ASSERT_EQ(ec_FPWR(0x1001, 0x0300, 20, zero, EC_TIMEOUTRXM), 1);
  ASSERT_EQ(ec_FPRD(0x1001, 0x0300, 20, c, EC_TIMEOUTRXM), 1);
  for (uint8_t v : c) EXPECT_EQ(v, 0);
  ASSERT_EQ(ec_FPRD(0x1002, 0x0300, 20, c, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(c[13], 9);  // the other slave kept its counters
  EXPECT_EQ(ec_FPRD(0x1077, 0x0300, 20, c, 3000), 0);  // nobody there
}

TEST_F(Bus, StateChecksOfTheSlave) {
  // What a real slave refuses, with the code it reports.
  struct Case {
    const char* what;
    uint16_t reg;
    uint16_t value;
    uint16_t from, to;
    uint16_t code;
  } cases[] = {
      {"no mailbox SM for PRE-OP", 0x0802, 0, EC_STATE_INIT, EC_STATE_PRE_OP, 0x0016},
      {"output SM too short", 0x0812, 4, EC_STATE_PRE_OP, EC_STATE_SAFE_OP, 0x001D},
      {"input SM too short", 0x081A, 4, EC_STATE_PRE_OP, EC_STATE_SAFE_OP, 0x001E},
      {"INIT to SAFE-OP", 0x0000, 0, EC_STATE_INIT, EC_STATE_SAFE_OP, 0x0011},
      {"BOOT", 0x0000, 0, EC_STATE_INIT, EC_STATE_BOOT, 0x0013},
  };
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ec_slave[2].state = EC_STATE_INIT | EC_STATE_ACK;
    ec_writestate(2);
    ASSERT_EQ(ec_statecheck(2, EC_STATE_INIT, 3000), EC_STATE_INIT);
    ASSERT_EQ(ec_reconfig_slave(2, 500000), EC_STATE_SAFE_OP);
    if (c.from != EC_STATE_SAFE_OP) {
      ec_slave[2].state = c.from;
      ec_writestate(2);
      ASSERT_EQ(ec_statecheck(2, c.from, 3000), c.from);
    }
    if (c.reg) {
      const uint8_t v[2] = {uint8_t(c.value), uint8_t(c.value >> 8)};
      ec_FPWR(0x1002, c.reg, 2, v, 3000);
    }
    ec_slave[2].state = c.to;
    ec_writestate(2);
    EXPECT_EQ(ec_statecheck(2, c.to, 3000), c.from | EC_STATE_ERROR);
    EXPECT_EQ(ec_slave[2].ALstatuscode, c.code);
  }
  // A state refused until the second request.
  w.control("refuse 3 SAFEOP 2");
  ec_slave[3].state = EC_STATE_INIT | EC_STATE_ACK;
  ec_writestate(3);
  EXPECT_EQ(ec_reconfig_slave(3, 500000), EC_STATE_PRE_OP | EC_STATE_ERROR);
  EXPECT_EQ(ec_reconfig_slave(3, 500000), EC_STATE_SAFE_OP);
}

TEST_F(Bus, SilentSlavesAndTheLine) {
  w.control("silent 2");
  uint8_t b[2];
  EXPECT_EQ(ec_BRD(0, 0x0000, 2, b, 3000), 1);
  EXPECT_EQ(ec_readstate(), EC_STATE_NONE);
  EXPECT_EQ(ec_slave[1].state, EC_STATE_PRE_OP);
  EXPECT_EQ(ec_slave[3].state, EC_STATE_NONE);
  w.control("silent off");
  w.control("port1_open");
  EXPECT_EQ(ec_config_init(FALSE), 3);
  EXPECT_EQ(ec_slave[3].activeports, 0x3);
}

TEST(ErrorList, BoundedDropsTheNewestAndCounts) {
  ecbus_test::drainErrors();
  const auto dropped = ecbus::stats().errorsDropped;
  for (int i = 0; i < 100; ++i) ec_packeterror(uint16(i), 2, 0, uint16(0xF000 + i));
  EXPECT_EQ(ecbus::stats().errorsDropped, dropped + 36);
  ec_errort e;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(ec_poperror(&e));
    EXPECT_EQ(e.Slave, i);
    EXPECT_EQ(e.ErrorCode, 0xF000 + i);
    EXPECT_EQ(e.Index, 2);
    EXPECT_EQ(e.Etype, EC_ERR_TYPE_PACKET_ERROR);
  }
  EXPECT_FALSE(ec_poperror(&e));
  EXPECT_FALSE(EcatError.load());
  EXPECT_STREQ(ec_elist2string(), "");
}

TEST(Osal, TimeDiffAndSleep) {
  ec_timet a{10, 900000}, b{12, 100000}, d{};
  osal_time_diff(&a, &b, &d);
  EXPECT_EQ(d.sec, 1u);
  EXPECT_EQ(d.usec, 200000u);
  const ec_timet t0 = osal_current_time();
  osal_usleep(20000);
  const ec_timet t1 = osal_current_time();
  ec_timet e{};
  osal_time_diff(const_cast<ec_timet*>(&t0), const_cast<ec_timet*>(&t1), &e);
  EXPECT_GE(e.sec * 1000000 + e.usec, 20000u);
  EXPECT_EQ(ec_linkstate("no-such-if0"), EC_LINK_FAILED);
}

}  // namespace

namespace {

class Devices : public Bus {
 protected:
  void SetUp() override {
    Bus::SetUp();
    toSafeOp(false);
    toOp();
  }
  uint8_t* out(int slave, int m) { return ec_slave[slave].outputs + (slave == 3 ? 26 : 20) * m; }
  uint8_t* in(int slave, int m) { return ec_slave[slave].inputs + 16 * m; }
};

TEST_F(Devices, JointBoardSideChannelAndMultiTurnClear) {
  // Each statistics request is echoed with an answer; 0 releases it.
  for (uint8_t req = 0x80; req <= 0x86; ++req) {
    out(2, 3)[17] = req;
    cycle();
    cycle();
    EXPECT_EQ(in(2, 3)[13], req);
    EXPECT_EQ(r16(in(2, 3) + 14), uint16_t((req << 8) | (2 << 4) | 3));
    out(2, 3)[17] = 0;
    cycle();
    cycle();
    EXPECT_EQ(in(2, 3)[13], 0);
  }
  // The clear is confirmed only with the board's guard value.
  struct Case {
    uint16_t guard;
    uint8_t echo;
    uint16_t data;
  } cases[] = {{0x1111, 0, 0}, {0x1234, 3, 0x4321}};
  for (const Case& c : cases) {
    out(1, 0)[17] = 3;
    w16(out(1, 0) + 18, c.guard);
    cycle();
    cycle();
    EXPECT_EQ(in(1, 0)[13], c.echo);
    EXPECT_EQ(r16(in(1, 0) + 14), c.data);
  }
  EXPECT_EQ(w.lines("clear_multiturn").size(), 1u);
  // A board that never echoes.
  w.control("no_echo 2");
  out(2, 0)[17] = 0x81;
  cycle();
  cycle();
  EXPECT_EQ(in(2, 0)[13], 0);
}

TEST_F(Devices, JointBoardModesFaultsAndWarnings) {
  uint8_t* o = out(1, 1);
  w16(o, 0x800);
  o[16] = 10;
  w32(o + 4, 15000);  // 1.5 rad
  for (int k = 0; k < 200; ++k) cycle();
  EXPECT_EQ(r16(in(1, 1)) & 0x0108, 0x0100);
  EXPECT_NEAR(int32_t(r32(in(1, 1) + 4)), 15000, 2);
  EXPECT_EQ(in(1, 1)[12], 10);
  // Velocity mode 9: 0.5 rad/s for 1 s of bus time.
  o[16] = 9;
  w16(o + 8, 50);
  const int32_t p0 = int32_t(r32(in(1, 1) + 4));
  for (int k = 0; k < 1000; ++k) cycle();
  EXPECT_NEAR(int32_t(r32(in(1, 1) + 4)) - p0, 5000, 10);
  EXPECT_EQ(int16_t(r16(in(1, 1) + 8)), 50);
  // Hold.
  o[16] = 12;
  cycle();
  const int32_t held = int32_t(r32(in(1, 1) + 4));
  for (int k = 0; k < 50; ++k) cycle();
  EXPECT_EQ(int32_t(r32(in(1, 1) + 4)), held);
  // Warning and fault bits with the error word; the fault drops the enable
  // and needs a reset once the cause is gone.
  w.control("warning 1 2 0x14");
  cycle();
  cycle();
  EXPECT_EQ(r16(in(1, 1)) & 0x0088, 0x0080);
  EXPECT_EQ(r16(in(1, 1) + 10), 0x14);
  w.control("fault 1 2 0x21");
  cycle();
  cycle();
  EXPECT_EQ(r16(in(1, 1)) & 0x0108, 0x0008);
  EXPECT_EQ(r16(in(1, 1) + 10), 0x21);
  w.control("clear 1 2");
  cycle();
  EXPECT_EQ(r16(in(1, 1)) & 0x0008, 0x0008);  // latched
  w16(o, 0x80);
  cycle();
  w16(o, 0x800);
  cycle();
  cycle();
  EXPECT_EQ(r16(in(1, 1)) & 0x0108, 0x0100);
  EXPECT_EQ(r16(in(1, 1) + 10), 0);
}

TEST_F(Devices, Cia402StateMachineFaultResetAndModes) {
  uint8_t* o = out(3, 0);
  struct Step {
    uint16_t cw, sw;
  } walk[] = {{0x00, 0x0040}, {0x06, 0x0021}, {0x07, 0x0023}, {0x0F, 0x0027}, {0x07, 0x0023},
              {0x06, 0x0021}, {0x0F, 0x0027}, {0x00, 0x0040}, {0x0F, 0x0040}, {0x06, 0x0021}, {0x0F, 0x0027}};
  // Inputs show the step after the frame that carried the command.
  for (const Step& s : walk) {
    w16(o + 12, s.cw);
    cycle();
    cycle();
    EXPECT_EQ(r16(in(3, 0) + 6), s.sw) << std::hex << s.cw;
  }
  // Position mode follows the target in counts.
  w16(o + 14, 8);
  w32(o, 20000);
  for (int k = 0; k < 200; ++k) cycle();
  EXPECT_NEAR(int32_t(r32(in(3, 0))), 20000, 2);
  uint16_t sw = 0;
  int size = 2;
  ASSERT_EQ(ec_SDOread(3, 0x6041, 0, FALSE, &size, &sw, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(sw, 0x0027);
  uint8_t mode = 0;
  size = 1;
  ASSERT_EQ(ec_SDOread(3, 0x6061, 0, FALSE, &size, &mode, EC_TIMEOUTRXM), 1);
  EXPECT_EQ(mode, 8);
  // Torque mode accelerates.
  w16(o + 14, 10);
  w16(o + 8, 100);
  for (int k = 0; k < 100; ++k) cycle();
  EXPECT_GT(int32_t(r32(in(3, 0) + 10)), 0);
  EXPECT_EQ(int16_t(r16(in(3, 0) + 4)), 100);
  // Fault: 0x0008 with the error code; reset on the rising edge of 0x80.
  w.control("fault 3 1 0x2310");
  cycle();
  cycle();
  EXPECT_EQ(r16(in(3, 0) + 6) & 0x004F, 0x0008);
  EXPECT_EQ(r16(in(3, 0) + 14), 0x2310);
  w.control("clear 3 1");
  cycle();
  cycle();
  EXPECT_EQ(r16(in(3, 0) + 6) & 0x004F, 0x0008);
  w16(o + 12, 0x80);
  cycle();
  cycle();
  EXPECT_EQ(r16(in(3, 0) + 6), 0x0040);
  // The changed output records are logged.
  EXPECT_FALSE(w.lines("\"ev\":\"out\",\"slave\":3").empty());
}

}  // namespace

namespace {

TEST(BusSii, WithoutCoeSizesComeFromTheEeprom) {
  ecbus_test::drainErrors();
  Wire w;
  w.open(R"(
slaves:
  - {device: joint_board, name: "plain", motors: 3, coe: false}
  - {device: cia402, name: "drive", motors: 2}
)");
  ASSERT_EQ(ec_config_init(FALSE), 2);
  EXPECT_EQ(ec_slave[1].mbx_l, 0);
  EXPECT_EQ(ec_slave[1].mbx_proto, 0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  uint32_t v;
  int size = 4;
  EXPECT_EQ(ec_SDOread(1, 0x1018, 1, FALSE, &size, &v, 10000), 0);  // no mailbox
  ASSERT_EQ(ec_config_overlap_map(IOmap), 3 * 20 + 3 * 16 + 2 * 26 + 2 * 16);
  EXPECT_EQ(ec_slave[1].Obytes, 60u);
  EXPECT_EQ(ec_slave[1].Ibytes, 48u);
  EXPECT_EQ(ec_slave[2].Obytes, 52u);
  EXPECT_EQ(ec_slave[2].Ibytes, 32u);
  EXPECT_EQ(ec_slave[2].logstart, 60u);
  EXPECT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  // Nothing was asked of the first slave's mailbox.
  EXPECT_TRUE(w.lines("\"ev\":\"sdo\",\"slave\":1").empty());
  EXPECT_FALSE(w.lines("\"ev\":\"sdo\",\"slave\":2").empty());
}

}  // namespace

namespace {

// A slave that does not answer keeps the inputs of its last answer: its
// bytes in the returned frame are the master's own outputs. With a datagram
// per slave the others' inputs still count; when the image is too large for
// that, a short group count drops every slave's inputs of that frame.
TEST(PdAnswered, SilentSlaveKeepsItsLastInputs) {
  struct Row {
    const char* name;
    int slaves, motors;
    bool othersFresh;
  } rows[] = {{"datagram per slave", 3, 3, true}, {"one group datagram", 9, 8, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string yaml = "slaves:\n";
    for (int i = 0; i < row.slaves; ++i)
      yaml += "  - {device: joint_board, name: ZK-JB4, motors: " + std::to_string(row.motors) + "}\n";
    ecbus_test::Wire w;
    w.open(yaml.c_str());
    ASSERT_EQ(ec_config_init(FALSE), row.slaves);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
    ASSERT_GT(ec_config_overlap_map(IOmap), 0);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
    ec_slave[0].state = EC_STATE_OPERATIONAL;
    ec_writestate(0);
    ASSERT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
    const int n = row.slaves;
    const int expected = ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
    // Outputs that differ from any input record: a position target.
    for (int i = 1; i <= n; ++i)
      for (int m = 0; m < row.motors; ++m) {
        uint8_t* o = ec_slave[i].outputs + 20 * m;
        o[4] = 0x11;
        o[5] = 0x22;
        o[6] = 0x33;
        o[7] = 0x44;
      }
    for (int k = 0; k < 3; ++k) {
      w.now += 1'000'000;
      ec_send_overlap_processdata();
      ASSERT_EQ(ec_receive_processdata(0), expected);
    }
    for (int i = 1; i <= n; ++i) EXPECT_TRUE(ec_pd_answered(uint16(i))) << i;
    const std::vector<uint8_t> last(ec_slave[n].inputs, ec_slave[n].inputs + ec_slave[n].Ibytes);
    // The last slave goes silent.
    w.control("silent " + std::to_string(n));
    w.now += 1'000'000;
    ec_send_overlap_processdata();
    const int wkc = ec_receive_processdata(0);
    EXPECT_EQ(wkc, expected - 3);
    EXPECT_FALSE(ec_pd_answered(uint16(n)));
    EXPECT_EQ(std::vector<uint8_t>(ec_slave[n].inputs, ec_slave[n].inputs + ec_slave[n].Ibytes), last)
        << "inputs of a slave that did not answer changed";
    for (int i = 1; i < n; ++i) EXPECT_EQ(bool(ec_pd_answered(uint16(i))), row.othersFresh) << i;
    // Answered again.
    w.control("silent off");
    w.now += 1'000'000;
    ec_send_overlap_processdata();
    EXPECT_EQ(ec_receive_processdata(0), expected);
    for (int i = 1; i <= n; ++i) EXPECT_TRUE(ec_pd_answered(uint16(i))) << i;
    // No frame back: nobody answered.
    w.control("drop 1");
    ec_send_overlap_processdata();
    EXPECT_EQ(ec_receive_processdata(0), EC_NOFRAME);
    for (int i = 1; i <= n; ++i) EXPECT_FALSE(ec_pd_answered(uint16(i))) << i;
  }
}

}  // namespace
