// Drive profiles on raw process-data bytes, the side channel's answer table
// and the register items against the simulator's engine.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "ethercat/Elmo/elmo_mc.h"
#include "ethercat/Zelk/zelk_async.h"
#include "ethercat/Zelk/zelk_board.h"
#include "ethercat/Zelk/zelk_mc.h"
#include "ethercat/src/ecm_driver.h"
#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/engine.h"

namespace {

uint16_t g16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int16_t s16(const uint8_t* p) { return int16_t(g16(p)); }
int32_t s32(const uint8_t* p) { return int32_t(uint32_t(g16(p)) | (uint32_t(g16(p + 2)) << 16)); }
void p16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void p32(uint8_t* p, uint32_t v) {
  p16(p, uint16_t(v));
  p16(p + 2, uint16_t(v >> 16));
}
// One drive command, its fields in record order.
ec_drive_command driveCommand(float q, float v, float tau, float kp, float kd, uint8_t mode, int dir, int currentLimit,
                              float gear, float ratio) {
  ec_drive_command c;
  c.q = q;
  c.v = v;
  c.tau = tau;
  c.kp = kp;
  c.kd = kd;
  c.mode = mode;
  c.dir = dir;
  c.currentLimit = currentLimit;
  c.gear = gear;
  c.ratio = ratio;
  return c;
}

std::vector<ec_errort> drainErrors() {
  std::vector<ec_errort> v;
  ec_errort e;
  while (ec_poperror(&e)) v.push_back(e);
  return v;
}

struct Board {
  uint8_t out[4][ZELK_OUT_SIZE] = {};
  uint8_t in[4][ZELK_IN_SIZE] = {};
  Board() {
    ZelkMcReset();
    for (int d = 1; d <= 4; ++d) ZelkMcBind(d, out[d - 1], in[d - 1], 4);
    drainErrors();
  }
};

TEST(ZelkProfile, MotionCommandFields) {
  Board b;
  ZelkMcMotionControl(1, driveCommand(1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0, -1, 60, 1.0f, 1.0f));
  EXPECT_EQ(s32(b.out[0] + 4), -10000);
  EXPECT_EQ(s16(b.out[0] + 8), -200);
  EXPECT_EQ(b.out[0][16], 10);
  EXPECT_EQ(g16(b.out[0] + 14), 60);
  ZelkMcMotionControl(1, driveCommand(0.0f, 0.0f, 1.0f, 20.0f, 3.0f, 1, 1, 0, 1.0f, 0.5f));
  EXPECT_EQ(s16(b.out[0] + 2), 200);
  EXPECT_EQ(s16(b.out[0] + 10), 400);
  EXPECT_EQ(s16(b.out[0] + 12), 60);
  EXPECT_EQ(b.out[0][16], 9);
  ZelkMcMotionControl(1, driveCommand(0, 0, 0, 0, 0, 3, 1, 0, 1.0f, 1.0f));
  EXPECT_EQ(b.out[0][16], 9) << "motion mode 3 keeps the mode byte";
  ZelkMcMotionControl(1, driveCommand(0, 0, 0, 0, 0, 2, 1, 0, 1.0f, 1.0f));
  EXPECT_EQ(b.out[0][16], 8);
}

TEST(ZelkProfile, IntegerFieldsSaturate) {
  Board b;
  struct Case {
    float q, v, tau, kp;
    int cur;
    int32_t pos;
    int16_t vel, ff, kpf;
    uint16_t curf;
  } cases[] = {
      {1e9f, 1e9f, 1e9f, 1e9f, 70000, INT32_MAX, INT16_MAX, INT16_MAX, INT16_MAX, 65535},
      {-1e9f, -1e9f, -1e9f, -1e9f, -5, INT32_MIN, INT16_MIN, INT16_MIN, INT16_MIN, 0},
      {NAN, NAN, NAN, NAN, 10, 0, 0, 0, 0, 10},
      {400.0f, 400.0f, 400.0f, 0.0f, 1, 4000000, INT16_MAX, INT16_MAX, 0, 1},
  };
  for (const Case& c : cases) {
    ZelkMcMotionControl(2, driveCommand(c.q, c.v, c.tau, c.kp, 0, 0, 1, c.cur, 1.0f, 1.0f));
    EXPECT_EQ(s32(b.out[1] + 4), c.pos) << c.q;
    EXPECT_EQ(s16(b.out[1] + 8), c.vel) << c.v;
    EXPECT_EQ(s16(b.out[1] + 2), c.ff) << c.tau << " saturates, never wraps";
    EXPECT_EQ(s16(b.out[1] + 10), c.kpf) << c.kp;
    EXPECT_EQ(g16(b.out[1] + 14), c.curf) << c.cur;
  }
}

TEST(ZelkProfile, DampingIsByteExact) {
  Board b;
  p32(b.in[0] + 4, uint32_t(-123456));
  p16(b.in[0] + 8, uint16_t(int16_t(-250)));  // 0.01 rad/s units, raw
  memset(b.out[0], 0xEE, ZELK_OUT_SIZE);
  EXPECT_EQ(ZelKMcEntorDamplingMode(1, -1, 2.5f, 1.5f, 4.0f), 1);
  // -(dir x kd x (raw velocity / gear) x ratio) = -(-1 x 4 x (-100) x 1.5) = -600
  const uint8_t want[ZELK_OUT_SIZE] = {0xEE, 0xEE, 0xA8, 0xFD, 0xC0, 0x1D, 0xFE, 0xFF, 0x00, 0x00,
                                       0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 12,   0xEE, 0xEE, 0xEE};
  for (int i = 0; i < ZELK_OUT_SIZE; ++i) EXPECT_EQ(b.out[0][i], want[i]) << "byte " << i;
}

TEST(ZelkProfile, ExceptionCheckReportsEachCodeOnce) {
  Board b;
  p16(b.in[0], 0x88);
  p16(b.in[0] + 10, 0x14);
  EXPECT_EQ(ZelkMcExceptionCheck(1, 4), 1);
  std::vector<ec_errort> e = drainErrors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ErrorCode, 0xF009);
  EXPECT_EQ(e[0].Index, 2) << "warning";
  EXPECT_EQ(e[0].Slave, 5);
  EXPECT_EQ(e[1].ErrorCode, 0xF00B);
  EXPECT_EQ(e[1].Index, 1) << "error";
  EXPECT_EQ(ZelkMcExceptionCheck(1, 4), 1);
  EXPECT_TRUE(drainErrors().empty()) << "the same codes are not reported again";
  // Communication error word 1: silent for 1000 calls, then fault 0xF001.
  p16(b.in[1], 0x08);
  p16(b.in[1] + 10, 1);
  int reports = 0;
  for (int i = 0; i < 1001; ++i) {
    const int r = ZelkMcExceptionCheck(2, 1);
    if (i < 1000) EXPECT_EQ(r, 0) << i;
    else EXPECT_EQ(r, 1);
    reports += int(drainErrors().size());
  }
  EXPECT_EQ(reports, 1);
}

TEST(ZelkProfile, PowerCommandsAndStates) {
  Board b;
  p16(b.in[0], 0x08);
  EXPECT_EQ(ZelKMcMotionPowerOperation(1, PS_READY_CHECK), 0xF005);
  EXPECT_EQ(ZelKMcMotionPowerOperation(1, PS_RESET_FAULT), 0);
  EXPECT_EQ(g16(b.out[0]), 0x80);
  p16(b.in[0], 0x80);
  EXPECT_EQ(ZelKMcMotionPowerOperation(1, PS_FAULT_QUERY), 0xF006);
  p16(b.in[0], 0x100);
  p32(b.in[0] + 4, 31416);
  EXPECT_EQ(ZelKMcMotionPowerOperation(1, PS_ENABLE_OP), 0);
  EXPECT_EQ(g16(b.out[0]), 0x800);
  EXPECT_EQ(s32(b.out[0] + 4), 31416) << "held at the present position";
  EXPECT_EQ(b.out[0][16], 12);
  EXPECT_EQ(ZelKMcMotionPowerOperation(1, PS_OP_ENABLED_CHECK), 1);
  EXPECT_EQ(ZelKMcMotionPowerOperation(40, PS_OP_ENABLED_CHECK), 1) << "out of range";
  EXPECT_EQ(ZelKMcMotionGetState(40, PS_STATUS_WORD), -1);
  float p, v, t;
  ZelkMcUpdateRtnFd(1, &p, &v, &t);
  EXPECT_EQ(ZelKMcMotionGetState(1, PS_POSITION), 3);
  EXPECT_EQ(ZelKMcMotionGetState(1, PS_RAW_POSITION), 31416);
  EXPECT_NEAR(p, 3.1416f, 1e-5);
}

TEST(ZelkProfile, MultiTurnClearLastsUntilReleased) {
  Board b;
  ZelKMcMotionClearMultiTurnEncorder(0, 0);
  EXPECT_EQ(b.out[0][17], 3);
  EXPECT_EQ(g16(b.out[0] + 18), kZelkClearGuard);
  ZelkMcMotionControl(1, driveCommand(0, 0, 0, 0, 0, 0, 1, 0, 1.0f, 1.0f));
  EXPECT_EQ(b.out[0][17], 3) << "motion commands carry the request";
  EXPECT_EQ(ZelKMcMotionCheckMultiTurnEncorder(0, 0), 0);
  b.in[0][13] = 3;
  p16(b.in[0] + 14, kZelkClearConfirm);
  EXPECT_EQ(ZelKMcMotionCheckMultiTurnEncorder(0, 0), 1);
  ZelKMcMotionReleaseMultiTurnEncorder(0);
  ZelkMcMotionControl(1, driveCommand(0, 0, 0, 0, 0, 0, 1, 0, 1.0f, 1.0f));
  EXPECT_EQ(b.out[0][17], 0);
}

TEST(ZelkProfile, BypassFields) {
  Board b;
  uint8_t v[4] = {0x34, 0x12, 0, 0};
  ZelkMcPdoBypassWrite(0, 2, v, 2, 1);
  ZelkMcBypassCyclicTask(2);
  EXPECT_EQ(g16(b.out[1]), 0x1234);
  uint8_t m = 7;
  ZelkMcPdoBypassWrite(0, 2, &m, 1, 12);
  ZelkMcBypassCyclicTask(2);
  EXPECT_EQ(b.out[1][16], 7);
  p16(b.in[1] + 10, 0xBEEF);
  uint8_t r[4] = {};
  ZelkMcPdoBypassRead(0, 2, r, 2, 2);
  EXPECT_EQ(g16(r), 0xBEEF);
  ZelkMcPdoBypassWrite(0, 9, v, 2, 1);  // out of range: nothing
}

struct Drives402 {
  uint8_t out[2][ELMO_OUT_SIZE] = {};
  uint8_t in[2][ELMO_IN_SIZE] = {};
};

// A command in position mode goes out in counts; the same counts read back
// as position actual give the joint angle again.
TEST(ElmoProfile, RoundTripThroughCounts) {
  for (int bits : {17, 19})
    for (float gear : {1.0f, 2.5f})
      for (int dir : {1, -1}) {
        Drives402 d;
        ElmoMcReset();
        const double coeff = ldexp(1.0, bits) / (2 * M_PI);
        ElmoMcBind(1, d.out[0], d.in[0], 1, coeff, gear);
        const float q = 0.7f, v = -1.5f;
        ElmoMcMotionControl(1, driveCommand(q, v, 0.0f, 0, 0, 2, dir, 100, gear, 1.0f));
        const int32_t counts = s32(d.out[0]);
        EXPECT_EQ(counts, int32_t(double(q) * dir * coeff * gear)) << bits << " " << gear << " " << dir;
        EXPECT_EQ(s16(d.out[0] + 14), 8);
        memcpy(d.in[0], d.out[0], 4);
        p32(d.in[0] + 10, uint32_t(s32(d.out[0] + 20)));
        float p, w, t;
        ElmoMcUpdateRtnFd(1, &p, &w, &t);
        EXPECT_NEAR(dir * p, q, 1e-4) << bits << " " << gear;
        EXPECT_NEAR(dir * w, v, 1e-4) << bits << " " << gear;
      }
  EXPECT_NEAR(ldexp(1.0, 17) / (2 * M_PI), 20860.76, 0.01);
}

TEST(ElmoProfile, TorqueModePdInRadiansAndTorqueUnits) {
  Drives402 d;
  ElmoMcReset();
  const double coeff = ldexp(1.0, 17) / (2 * M_PI);
  ElmoMcBind(1, d.out[0], d.in[0], 1, coeff, 2.0f);
  p32(d.in[0], uint32_t(int32_t(coeff * 2.0 * 0.5)));  // joint at 0.5 rad
  ElmoMcMotionControl(1, driveCommand(0.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0, -1, 50, 2.0f, 0.5f));
  EXPECT_EQ(s16(d.out[0] + 8), -6) << "d x tau / ratio";
  EXPECT_EQ(s16(d.out[0] + 24), 0) << "kp 0 and kd 0: no offset";
  ElmoMcMotionControl(1, driveCommand(1.0f, 0.0f, 0.0f, 10.0f, 0.0f, 0, 1, 50, 2.0f, 0.5f));
  // kp x (1.0 - 0.5 rad) / ratio = 10
  EXPECT_EQ(s16(d.out[0] + 24), 10);
  EXPECT_EQ(s16(d.out[0] + 14), 10);
  const int32_t wc = int32_t(lround(coeff * 2.0 * 2.0));  // 2 rad/s at the joint
  p32(d.in[0] + 10, uint32_t(wc));
  ElmoMcEntorDamplingMode(1, 1, 2.0f, 0.5f, 3.0f);
  EXPECT_EQ(s16(d.out[0] + 8), int16_t(-(3.0 * (wc / (coeff * 2.0))) / 0.5)) << "-(d x kd x w) / ratio";
  EXPECT_NEAR(s16(d.out[0] + 8), -12, 1);
  EXPECT_EQ(s16(d.out[0] + 24), 0) << "damping zeroes the offsets";
  EXPECT_EQ(s32(d.out[0] + 16), 0);
  EXPECT_EQ(s32(d.out[0] + 20), 0);
}

TEST(ElmoProfile, StatusAndPowerCommands) {
  Drives402 d;
  ElmoMcReset();
  ElmoMcBind(1, d.out[0], d.in[0], 1, 1000.0, 1.0f);
  drainErrors();
  p16(d.in[0] + 6, 0x0088);
  p16(d.in[0] + 14, 0x2310);
  EXPECT_EQ(ElmoMcExceptionCheck(1, 0), 1);
  EXPECT_EQ(drainErrors().size(), 2u);
  EXPECT_EQ(ElmoMcExceptionCheck(1, 0), 1);
  EXPECT_TRUE(drainErrors().empty());
  p16(d.in[0] + 6, 0x0080);
  p16(d.in[0] + 14, 0);
  EXPECT_EQ(ElmoMcExceptionCheck(1, 0), 0);
  EXPECT_TRUE(drainErrors().empty());
  p16(d.in[0] + 6, 0x0040);
  EXPECT_EQ(ElmoMcMotionPowerOperation(1, PS_READY_CHECK), 0xF004);
  ElmoMcMotionPowerOperation(1, PS_SHUTDOWN);
  EXPECT_EQ(g16(d.out[0] + 12), 6);
  p16(d.in[0] + 6, 0x0021);
  ElmoMcMotionPowerOperation(1, PS_SWITCH_ON);
  EXPECT_EQ(g16(d.out[0] + 12), 7);
  ElmoMcMotionPowerOperation(1, PS_ENABLE_OP);
  EXPECT_EQ(g16(d.out[0] + 12), 7) << "not switched on: controlword kept";
  EXPECT_EQ(g16(d.out[0] + 10), 200) << "held";
  p16(d.in[0] + 6, 0x0023);
  ElmoMcMotionPowerOperation(1, PS_ENABLE_OP);
  EXPECT_EQ(g16(d.out[0] + 12), 0x0F);
  p16(d.in[0] + 6, 0x0027);
  EXPECT_EQ(ElmoMcMotionPowerOperation(1, PS_OP_ENABLED_CHECK), 1);
  EXPECT_EQ(ElmoMcMotionGetState(5, PS_STATUS_WORD), -1);
}

TEST(AsyncHash, ProbingDuplicatesAndLimit) {
  static HashTable t;
  HashTableInit(&t);
  // Two keys with the same hash (reference: (k x 0x7FFFFFED mod 2^32) mod 1000):
  // 1 and 1001 both land in slot 629.
  ASSERT_EQ(HashFuncDefault(1), 629u);
  ASSERT_EQ(HashFuncDefault(1001), 629u);
  IdnNode a{}, b{};
  a.item = 1;
  b.item = 2;
  EXPECT_EQ(HashTableInsert(&t, 1, &a), 1);
  EXPECT_EQ(HashTableInsert(&t, 1001, &b), 1);
  EXPECT_EQ(HashTableInsert(&t, 1001, &a), 0) << "a key already present is refused";
  int slot = -1;
  ASSERT_EQ(HashTableFindCur(&t, 1001, &slot), 1);
  EXPECT_EQ(slot, 630) << "the second goes to the next free slot";
  IdnNode out{};
  ASSERT_EQ(HashTableFind(&t, 1001, &out), 1);
  EXPECT_EQ(out.item, 2);
  ASSERT_EQ(HashTableFind(&t, 1, &out), 1);
  EXPECT_EQ(out.item, 1);
  HashRemove(&t, 1);
  EXPECT_EQ(HashTableFind(&t, 1, &out), 0);
  EXPECT_EQ(HashTableFind(&t, 1001, &out), 1) << "probing goes on past a removed slot";
  EXPECT_EQ(HashTableInsert(&t, 1, &a), 0) << "a removed slot still holds its key";
  HashTableInit(&t);
  for (uint32_t k = 1; k <= 800; ++k) ASSERT_EQ(HashTableInsert(&t, k, &a), 1) << k;
  EXPECT_EQ(HashTableInsert(&t, 801, &a), 0) << "the 801st insert is refused";
  EXPECT_EQ(HashSize(&t), 800u);
  EXPECT_EQ(HashEmpty(nullptr), 0);
}

TEST(AsyncSideChannel, ProtocolWalksTheCodesAndKeepsAnswers) {
  Board b;
  ZelKAsyncCreate(2, 1);
  EcAsyncSrvRegister(ZelkMcPdoBypassWrite, ZelkMcPdoBypassRead);
  // A board that answers at once: echo the request byte of the output record
  // (the side channel's output goes through the backup into motion commands).
  auto board = [&](int drive) {
    ZelkMcMotionControl(drive, driveCommand(0, 0, 0, 0, 0, 0, 1, 0, 1.0f, 1.0f));
    const uint8_t req = b.out[drive - 1][17];
    b.in[drive - 1][13] = req;
    p16(b.in[drive - 1] + 14, req ? uint16_t(0x1000 + req) : 0);
  };
  for (int step = 0; step < 28; ++step) {
    ZelKAsyncAdditionDataProtocol(1, 1);  // slot 1 on drive index 1
    board(2);
  }
  EXPECT_EQ(ZelKAsyncMotorValue(1, 0x80), 0x1080);
  EXPECT_EQ(ZelKAsyncMotorValue(1, 0x81), 0x1081);
  EXPECT_EQ(ZelKAsyncDriveValue(1, 0x82), 0x1082);
  EXPECT_EQ(ZelKAsyncDriveValue(1, 0x86), 0x1086);
  EXPECT_EQ(ZelKAsyncDriveValue(0, 0x82), 0) << "nothing for the other drive";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZelKAsyncIDNHandler(0, 1, 1, 0, nullptr, 0, 0x90), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("No hash node found with key = 0x0, motor=1, slave=1, IDN=0x90"),
            std::string::npos);
}

// Register items 0x87 and 0x88 read and clear the error counters of a slave
// controller of the simulator's engine, over the in-memory wire.
TEST(AsyncRegisters, ErrorCountersAgainstTheEngine) {
  std::string err;
  auto engine = ecsim::Engine::fromText(
      "slaves:\n  - {device: joint_board, name: ZK-JB4, motors: 2}\n  - {device: joint_board, name: ZK-JB4, motors: 2}\n",
      &err);
  ASSERT_TRUE(engine) << err;
  ecsim::Engine* e = engine.get();
  ASSERT_GT(ecbus::init_memory([e](const uint8_t* f, size_t n) { return e->handle(f, n); }), 0);
  ASSERT_EQ(ec_config_init(FALSE), 2);
  std::string why;
  ASSERT_TRUE(e->control("counter 2 0 7", &why)) << why;
  ASSERT_TRUE(e->control("counter 2 16 3", &why)) << why;
  ZelKAsyncCreate(4, 2);
  uint8_t buf[20] = {};
  EXPECT_GT(ZelKAsyncIDNHandler(0, 1, 1, 1, buf, 20, 0x87), 0);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[16], 3);
  EXPECT_EQ(ZelKAsyncSlaveCounters(1)[0], 7);
  EXPECT_EQ(ZelKAsyncSlaveCounters(0)[0], 0);
  EXPECT_GT(ZelKAsyncIDNHandler(0, 0, 1, 1, buf, 20, 0x88), 0);
  EXPECT_EQ(ZelKAsyncSlaveCounters(1)[0], 0);
  EXPECT_EQ(e->peek(2, 0x300, 1)[0], 0) << "the controller cleared its counters";
  memset(buf, 0xAA, sizeof buf);
  EXPECT_GT(ZelKAsyncIDNHandler(0, 1, 1, 1, buf, 20, 0x87), 0);
  EXPECT_EQ(buf[16], 0);
  EXPECT_EQ(ZelKAsyncIDNHandler(0, 0, 1, 1, buf, 20, 0x87), -1) << "clear on a read-only item";
  ec_close();
}

}  // namespace

namespace {

// The SII General category as the simulated slave writes it: CoE details in
// data byte 5, flags in byte 11 (bit 1: no LRW), E-bus current in bytes 12-13.
TEST(SiiGeneral, MailboxDetailsFlagsAndCurrent) {
  std::string err;
  auto engine = ecsim::Engine::fromText(
      "slaves:\n"
      "  - {device: joint_board, name: ZK-JB4, motors: 4, coe: true, ebus_current: 120}\n"
      "  - {device: joint_board, name: ZK-JB4, motors: 4, coe: false, no_lrw: true, ebus_current: 250}\n",
      &err);
  ASSERT_TRUE(engine) << err;
  ecsim::Engine* e = engine.get();
  ASSERT_GT(ecbus::init_memory([e](const uint8_t* f, size_t n) { return e->handle(f, n); }), 0);
  ASSERT_EQ(ec_config_init(FALSE), 2);
  EcDriverReadSiiGeneral();
  EXPECT_EQ(ec_slave[1].CoEdetails, 0x2D);
  EXPECT_EQ(ec_slave[1].FoEdetails, 0);
  EXPECT_EQ(ec_slave[1].EoEdetails, 0);
  EXPECT_EQ(ec_slave[1].SoEdetails, 0);
  EXPECT_EQ(ec_slave[2].CoEdetails, 0) << "a slave without CoE has no CoE details";
  EXPECT_EQ(ec_slave[1].blockLRW, 0);
  EXPECT_EQ(ec_slave[2].blockLRW, 1);
  EXPECT_EQ(ec_slave[0].blockLRW, 1);
  EXPECT_EQ(ec_slave[1].Ebuscurrent, 120);
  EXPECT_EQ(ec_slave[0].Ebuscurrent, 370);
  ec_close();
}

}  // namespace

namespace {

// The cycle against the simulated line in memory: a board that stops
// answering is neither diagnosed nor published, and once it answers again
// its motors hold until a command computed from its fresh state arrives.
TEST(EcmStale, ReturningBoardHoldsUntilAFreshCommand) {
  std::string err;
  auto engine = ecsim::Engine::fromText(
      "slaves:\n  - {device: joint_board, name: ZK-JB4, motors: 3}\n  - {device: joint_board, name: ZK-JB4, motors: 3}\n",
      &err);
  ASSERT_TRUE(engine) << err;
  ecsim::Engine* e = engine.get();
  ASSERT_GT(ecbus::init_memory([e](const uint8_t* f, size_t n) { return e->handle(f, n); }), 0);
  ASSERT_EQ(ec_config_init(FALSE), 2);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  MOTOR_NUM = 6;
  MOTOR_ORDER = {1, 2, 3, 4, 5, 6};
  MOTOR_ENABLE.assign(6, 1);
  MOTOR_DIR.assign(6, 1);
  CURRENT_LIMIT.assign(6, 60);
  GEAR_RATIO.assign(6, 1.0f);
  TAU_CURRENT_RATIO.assign(6, 2.0f);
  QVEL_ALPHA.assign(6, 0.5f);
  EcMotionResetForTest();
  ZelkMcReset();
  ecat_driver_obj d{};
  d.syncUnit = 3;
  d.slaveCount = 2;
  ZelkMcPdoPrepare(&d);
  static ec_motion m;
  m.updateRtnFd = ZelkMcUpdateRtnFd;
  m.exceptionCheck = ZelkMcExceptionCheck;
  m.motionControl = ZelkMcMotionControl;
  m.enterDampingMode = ZelKMcEntorDamplingMode;
  m.getState = ZelKMcMotionGetState;
  m.powerOperation = ZelKMcMotionPowerOperation;
  m.keepMotorStill = ZelkMcKeepMotorStill;
  m.powerSeq.groupSize = 6;
  EcMotionInit(&m);
  m.powerSeq.finalWaitLimit = 20;
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_send_overlap_processdata();
  ec_receive_processdata(0);
  ec_writestate(0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  auto cycle = [] {
    ec_send_overlap_processdata();
    ec_receive_processdata(0);
    EcMotionCyclicTask(nullptr);
  };
  m.powerSeq.start = 1;
  for (int k = 0; k < 20000 && !m.powerSeq.done; ++k) cycle();
  ASSERT_EQ(m.powerSeq.done, 1);
  EcMotionSync();
  atomic_calibration_done = 1;
  EcJointCmdRec c;
  c.na = 6;
  for (int i = 0; i < 6; ++i) {
    c.q[i] = 0.2f;
    c.kp[i] = 20.0f;
    c.kd[i] = 1.0f;
  }
  EcJointStateRec st;
  uint64_t published = 0;  // what a publishing thread would have handed out
  auto command = [&](uint64_t stamp) {
    c.stateSeq = stamp;
    ecmRobotCmd.write(c);
  };
  auto step = [&](uint64_t stamp) {
    command(stamp);
    cycle();
    if (ecmRobotState.read(&st)) published = st.seq;
  };
  auto mode = [](int slave, int motor) { return int(ec_slave[slave].outputs[ZELK_OUT_SIZE * motor + 16]); };
  for (int k = 0; k < 50; ++k) step(published);
  for (int mo = 0; mo < 3; ++mo) EXPECT_EQ(mode(2, mo), 10) << mo;
  const EcJointStateRec before = st;
  const uint64_t seqBefore = published;
  ecsim::Engine* eng = e;
  ASSERT_TRUE(eng->control("silent 2", &err)) << err;
  for (int k = 0; k < 40; ++k) {
    step(published);
    for (int i = 3; i < 6; ++i) ASSERT_EQ(st.q[i], before.q[i]) << "slot " << i << " changed while its board was silent";
    for (int mo = 0; mo < 3; ++mo) ASSERT_EQ(mode(1, mo), 10) << "the other board's motors stopped";
  }
  EXPECT_EQ(m.faultLatched, 0) << "a silent board is no motor fault";
  ASSERT_TRUE(eng->control("silent off", &err)) << err;
  // Commands computed before the silence never move it again.
  for (int k = 0; k < 60; ++k) {
    step(seqBefore);
    for (int mo = 0; mo < 3; ++mo) ASSERT_EQ(mode(2, mo), 12) << "cycle " << k << " motor " << mo;
  }
  // A command computed from its fresh states does.
  step(published);
  for (int mo = 0; mo < 3; ++mo) EXPECT_EQ(mode(2, mo), 10) << mo;
  // Silent again; commands stamped with the newest state each cycle: it
  // follows once states from its answers have gone out.
  ASSERT_TRUE(eng->control("silent 2", &err)) << err;
  for (int k = 0; k < 20; ++k) step(published);
  ASSERT_TRUE(eng->control("silent off", &err)) << err;
  int holding = 0;
  for (int k = 0; k < 100 && mode(2, 0) != 10; ++k, ++holding) step(published);
  for (int mo = 0; mo < 3; ++mo) EXPECT_EQ(mode(2, mo), 10) << mo;
  EXPECT_GE(holding, int(kEcmFreshStates)) << "followed a command computed before its fresh state";
  EXPECT_LE(holding, int(kEcmFreshStates) + 3);
  EXPECT_EQ(m.faultLatched, 0);
  ec_close();
}

}  // namespace
