// Codec, per-motor mapping, parameter channel, calibration data steps and
// the UDP transport of the bridge, called directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "ecat_relay/include/ecat_relay_node/board_datagram.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"
#include "ecat_relay/test/robot_setup.h"
#include "quor/testing/netns.h"

using namespace ecat_relay;

namespace {

// ---- error codes ----------------------------------------------------------------

TEST(ErrorCodes, EscapeTable) {
  struct Case { int bits, kind, code; } cases[] = {
      {0x01, 1, 0xF00B}, {0x02, 1, 0xF00D}, {0x04, 1, 0xF009}, {0x06, 1, 0x06},  {0x02, 2, 0xF009},
      {0x04, 2, 0xF010}, {0x08, 2, 0xF00A}, {0x10, 2, 0xF00B}, {0x20, 2, 0xF00C}, {0x40, 2, 0xF011},
      {0x80, 2, 0xF012}, {0x01, 2, 0x01},   {0x02, 3, 0},      {0x02, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(ecat_relay_error_escape(c.bits, c.kind), c.code) << c.bits << "/" << c.kind;
}

TEST(ErrorCodes, Texts) {
  EXPECT_STREQ(ecat_relay_error_text(0xF001), "Motor RS485 communication timeout.");
  EXPECT_STREQ(ecat_relay_error_text(0xF00E), "Motor peak torque overlimit.");
  EXPECT_STREQ(ecat_relay_error_text(0xF108), "Line crossed.");
  EXPECT_STREQ(ecat_relay_error_text(0xF000), "No text found.");
  EXPECT_STREQ(ecat_relay_error_text(0xF013), "No text found.");
}

TEST(Filter, MeanOverWindow) {
  static ECAT_RELAY_FILTER_Typedef f;
  ecat_relay_filter_init(&f, 3000, 2);
  ecat_relay_filter_sample(&f, 9.0f);
  EXPECT_NEAR(ecat_relay_filter(&f), 0.003f, 1e-7);
  ecat_relay_filter_sample(&f, -3.0f);  // kept as an absolute value
  EXPECT_NEAR(ecat_relay_filter(&f), 0.004f, 1e-7);
  ecat_relay_filter_init(&f, 0, 2);
  EXPECT_TRUE(std::isnan(ecat_relay_filter(&f)));
}

TEST(Packets, FileDataBlocks) {
  // A 261-byte image: blocks 128, 128, 5; the end marker carries length 128.
  uint8_t image[261];
  for (int i = 0; i < 261; ++i) image[i] = static_cast<uint8_t>(i);
  uint8_t pkt[kPcFileDataSize];
  makeFileData(pkt, image + 256, 5, 3);
  EXPECT_EQ(pkt[0], kPcFileData);
  EXPECT_EQ(getU16(pkt + 2), 1);
  EXPECT_EQ(getU16(pkt + 13), 3);
  EXPECT_EQ(getU16(pkt + 15), 5);
  EXPECT_EQ(pkt[17], 0);
  EXPECT_EQ(pkt[21], 4);
  EXPECT_EQ(pkt[22], 0);  // beyond the valid bytes
  uint8_t last_block[kFileBlock] = {0, 1, 2, 3, 4};  // the zeroed block buffer of the last read
  makeFileData(pkt, last_block, kFileBlock, kFileEndMarker);
  EXPECT_EQ(getU16(pkt + 13), 0xFFFF);
  EXPECT_EQ(getU16(pkt + 15), 128);
}

// Kind and size rules of the board's datagrams, written out by hand.
TEST(Packets, BoardDatagramKindsAndSizes) {
  using K = BoardDatagram;
  struct Case {
    uint8_t b0, b1, sub;
    int len;
    K::Kind kind;
    bool whole;
  } cases[] = {
      {1, 0, 0, 18, K::kInitReply, false}, {1, 0, 0, 17, K::kIgnored, false},  {1, 0, 0, 19, K::kIgnored, false},
      {3, 0, 0, 141, K::kState, false},    {3, 0, 0, 140, K::kIgnored, false}, {3, 0, 0, 142, K::kIgnored, false},
      {3, 1, 0, 141, K::kIgnored, false},  {4, 0, 0, 22, K::kScan, false},     {4, 0, 0, 21, K::kIgnored, false},
      {5, 0, 0, 14, K::kFileRequest, true}, {5, 0, 0, 20, K::kFileRequest, false}, {5, 0, 1, 14, K::kIgnored, false},
      {7, 0, 2, 16, K::kFileState, true},  {7, 0, 2, 3, K::kIgnored, false},   {7, 0, 2, 4, K::kFileState, false},
      {7, 0, 0, 16, K::kIgnored, false},   {8, 0, 1, 2, K::kBootState, false}, {2, 0, 0, 173, K::kIgnored, false},
      {0, 0, 0, 1, K::kIgnored, false},
  };
  for (const auto& c : cases) {
    uint8_t buf[256] = {};
    buf[0] = c.b0;
    buf[1] = c.b1;
    buf[2] = c.sub;
    buf[4] = 9;
    buf[13] = 2;
    putU32(buf + 14, 0x01020003);
    const BoardDatagram d = parseBoardDatagram(buf, c.len);
    EXPECT_EQ(d.kind, c.kind) << int(c.b0) << "/" << int(c.b1) << " sub " << int(c.sub) << " len " << c.len;
    EXPECT_EQ(d.whole, c.whole) << int(c.b0) << " len " << c.len;
    if (d.kind == K::kInitReply) {
      EXPECT_EQ(d.mode, 2);
      EXPECT_EQ(d.version, 0x01020003u);
    }
    if (d.kind == K::kState) EXPECT_EQ(d.sequence, 9);
  }
  EXPECT_EQ(parseBoardDatagram(nullptr, 18).kind, K::kIgnored);
}

TEST(Packets, ScanAndProductVerdicts) {
  struct ScanCase {
    uint8_t s[9];
    ScanVerdict v;
  } scans[] = {
      {{0, 1, 1, 1, 1, 1, 1, 1, 1}, ScanVerdict::kIgnore},    {{2, 1, 1, 1, 1, 1, 1, 1, 1}, ScanVerdict::kIgnore},
      {{1, 1, 0, 1, 1, 1, 1, 0, 0}, ScanVerdict::kLegMissing}, {{1, 1, 1, 1, 1, 1, 0, 1, 1}, ScanVerdict::kLegMissing},
      {{1, 1, 1, 1, 1, 1, 1, 0, 0}, ScanVerdict::kPointFoot},  {{1, 1, 1, 1, 1, 1, 1, 1, 0}, ScanVerdict::kEndMissing},
      {{1, 1, 1, 1, 1, 1, 1, 0, 3}, ScanVerdict::kEndMissing}, {{1, 2, 2, 2, 2, 2, 2, 2, 2}, ScanVerdict::kEndMotors},
  };
  for (const auto& c : scans) EXPECT_EQ(evaluateScan(c.s), c.v) << int(c.s[0]) << int(c.s[2]) << int(c.s[6]);
  struct ProductCase {
    uint8_t echo7, echo8;
    uint16_t v7, v8;
    ProductVerdict v;
  } products[] = {
      {0x41, 0x41, 4, 4, ProductVerdict::kSoleFoot},      {0x41, 0x41, 5, 5, ProductVerdict::kWheelFoot},
      {0x41, 0x41, 5, 4, ProductVerdict::kMismatch},      {0x41, 0x41, 0xFFFF, 4, ProductVerdict::kMismatch},
      {0x41, 0x40, 4, 4, ProductVerdict::kNotAnswered},   {0x01, 0x41, 5, 5, ProductVerdict::kNotAnswered},
  };
  for (const auto& c : products) {
    UDP_ROBOT_JOINTSTATE st[kRecords] = {};
    st[6].param_echo = c.echo7;
    st[7].param_echo = c.echo8;
    st[6].param_value = c.v7;
    st[7].param_value = c.v8;
    int16_t c7 = 99, c8 = 99;
    EXPECT_EQ(evaluateProducts(st, &c7, &c8), c.v) << c.v7 << "/" << c.v8;
    if (c.v != ProductVerdict::kNotAnswered) {
      EXPECT_EQ(c7, static_cast<int16_t>(c.v7));
      EXPECT_EQ(c8, static_cast<int16_t>(c.v8));
    }
  }
}

// ---- per-motor mapping -------------------------------------------------------------

class Mapping : public ::testing::Test {
 protected:
  UDP_ROBOT_JOINTSTATE st[kRecords]{};
  UDP_ROBOT_JOINTCMD cmd[kRecords]{};

  void SetUp() override { configure(6, 8); }

  void configure(int n, int type) {
    ecat_test::setUpRobot({n, type});
    exception_state = 0;
    for (auto& d : g_RobotDiagnosis) {
      d.flags = 0;
      d.code = 0;
    }
    for (auto& s : st) s = UDP_ROBOT_JOINTSTATE{};
    for (auto& s : st) s.status = kStatusEnabled;
    for (auto& c : cmd) c = UDP_ROBOT_JOINTCMD{};
  }
  static quor::controller_msgs::JointCmd cmdOf(int n, float q) {
    quor::controller_msgs::JointCmd c;
    c.q.assign(n, q);
    c.v.assign(n, 0.5f);
    c.tau.assign(n, 1.0f);
    c.kp.assign(n, 30.0f);
    c.kd.assign(n, 2.0f);
    c.mode.assign(n, 10);
    c.na = n;
    return c;
  }
  void command(const quor::controller_msgs::JointCmd& c) { atomic_robot_cmd_ = c; }
  void cycle() { ecat_relay_work_pd(st, cmd); }
};

TEST_F(Mapping, EncodesCommandPerMotor) {
  MOTOR_DIR[1] = -1;
  MOTOR_ORDER = {2, 1, 3, 4, 5, 6};
  command(cmdOf(6, 0.25f));
  cycle();
  // Motor 0 sits in slot 2 (record 1), motor 1 in slot 1 (record 0).
  EXPECT_EQ(cmd[1].control_word, 0x0800);
  EXPECT_EQ(cmd[1].position, 2500);
  EXPECT_EQ(cmd[1].velocity, 50);
  EXPECT_EQ(cmd[1].torque, 50);   // 1 * 100 / 2
  EXPECT_EQ(cmd[1].kp, 150);      // 30 * 10 / 2
  EXPECT_EQ(cmd[1].kd, 10);
  EXPECT_EQ(cmd[1].current_limit, 60);
  EXPECT_EQ(cmd[1].mode, 10);
  EXPECT_EQ(cmd[0].position, -2500);
  EXPECT_EQ(cmd[0].velocity, -50);
  EXPECT_EQ(cmd[0].torque, -50);
  EXPECT_EQ(cmd[0].kp, 150);      // gains keep their sign
  EXPECT_EQ(cmd[6].control_word, 0);  // unused slots untouched
}

// The state publishers sleep until the mapping hands them a new state.
TEST_F(Mapping, CycleRaisesBothStateFlagsAndWakesThePublishers) {
  atomic_robotstate_on_ = 0;
  atomic_robotstate_raw_on_ = 0;
  const uint32_t seen = g_state_event.current();
  std::atomic<uint32_t> woke_at{seen};
  std::thread sleeper([&] {
    g_state_event.wait(seen, 10000);
    woke_at = g_state_event.current();
  });
  command(cmdOf(6, 0.25f));
  cycle();
  sleeper.join();  // without a wake-up it ends at its bound, the count unchanged
  EXPECT_NE(woke_at.load(), seen);
  EXPECT_EQ(atomic_robotstate_on_, 1);
  EXPECT_EQ(atomic_robotstate_raw_on_, 1);
}

TEST(StateEvent, WaitEndsAtOnceForAnOldCountAndAtItsBoundOtherwise) {
  StateEvent ev;
  const uint32_t before = ev.current();
  ev.post();
  auto t0 = std::chrono::steady_clock::now();
  ev.wait(before, 60000);  // the count moved already
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  t0 = std::chrono::steady_clock::now();
  ev.wait(ev.current(), 50);  // nothing posted: its bound
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
}

TEST_F(Mapping, WrongJointCountOrShortListsLeaveRecordsUnchanged) {
  configure(8, 9);
  command(cmdOf(8, 0.1f));
  cycle();
  UDP_ROBOT_JOINTCMD before[kRecords];
  std::memcpy(before, cmd, sizeof cmd);
  auto c = cmdOf(6, 0.3f);  // na 6 on an 8-motor robot
  command(c);
  cycle();
  EXPECT_EQ(std::memcmp(before, cmd, sizeof cmd), 0);
  c = cmdOf(8, 0.3f);
  c.kd.resize(3);  // na fits, a list does not
  command(c);
  cycle();
  EXPECT_EQ(std::memcmp(before, cmd, sizeof cmd), 0);
}

// Motor values that come out non-finite (a command value, a calibration
// offset, a torque-to-current ratio of 0) are never converted: that motor's
// record keeps its last command, the others are updated.
TEST_F(Mapping, NonFiniteMotorValuesKeepTheLastRecord) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(quor::controller_msgs::JointCmd&)> spoil;
  };
  const std::vector<Case> cases = {
      {"q NaN", [&](quor::controller_msgs::JointCmd& c) { c.q[2] = nan; }},
      {"v inf", [&](quor::controller_msgs::JointCmd& c) { c.v[2] = inf; }},
      {"tau -inf", [&](quor::controller_msgs::JointCmd& c) { c.tau[2] = -inf; }},
      {"kp NaN", [&](quor::controller_msgs::JointCmd& c) { c.kp[2] = nan; }},
      {"kd inf", [&](quor::controller_msgs::JointCmd& c) { c.kd[2] = inf; }},
      {"ratio 0", [&](quor::controller_msgs::JointCmd&) { TAU_CURRENT_RATIO[2] = 0.0f; }},
      {"offset NaN", [&](quor::controller_msgs::JointCmd&) { joint_offset_[2] = std::nan(""); }},
  };
  for (const Case& k : cases) {
    configure(6, 8);
    command(cmdOf(6, 0.25f));
    cycle();
    const UDP_ROBOT_JOINTCMD before = cmd[2];
    ASSERT_EQ(before.position, 2500) << k.what;
    auto c = cmdOf(6, 0.5f);
    k.spoil(c);
    command(c);
    const uint64_t drops = non_finite_cmd_drops;
    cycle();
    EXPECT_EQ(std::memcmp(&before, &cmd[2], sizeof before), 0) << k.what << ": record 2 converted";
    EXPECT_EQ(cmd[1].position, 5000) << k.what << ": the other motors follow";
    EXPECT_EQ(cmd[3].position, 5000) << k.what;
    EXPECT_GT(non_finite_cmd_drops, drops) << k.what;
  }
}

// Each command field saturates at its record field's range, whatever the
// sign; nothing wraps into a value of the opposite sign. Ratio 1, so the
// scales are q * 1e4, v * 100, tau * 100, kp * 10, kd * 10 (truncated).
TEST_F(Mapping, CommandFieldsSaturateAtTheirRange) {
  enum Field { Q, V, TAU, KP, KD };
  struct Case {
    Field field;
    float value;
    int dir;
    int64_t expected;
  };
  const int64_t i32max = INT32_MAX, i32min = INT32_MIN;
  const Case cases[] = {
      {Q, 100000.0f, 1, 1000000000},       {Q, 214748.35f, 1, 2147483392},   {Q, -214748.35f, 1, -2147483392},
      {Q, -214748.3648f, 1, i32min},       {Q, 214748.3647f, 1, i32max},     {Q, 1e6f, 1, i32max},
      {Q, -1e6f, 1, i32min},               {Q, 1e6f, -1, i32min},
      {V, 327.66f, 1, 32766},              {V, 327.67f, 1, 32767},           {V, 327.68f, 1, 32767},
      {V, 400.0f, 1, 32767},               {V, -327.66f, 1, -32766},         {V, -327.68f, 1, -32768},
      {V, -327.69f, 1, -32768},            {V, -400.0f, 1, -32768},          {V, 400.0f, -1, -32768},
      {TAU, 327.66f, 1, 32766},            {TAU, 327.67f, 1, 32767},         {TAU, 327.68f, 1, 32767},
      {TAU, 1000.0f, 1, 32767},            {TAU, 1e30f, 1, 32767},           {TAU, -327.66f, 1, -32766},
      {TAU, -327.68f, 1, -32768},          {TAU, -327.69f, 1, -32768},       {TAU, -1000.0f, 1, -32768},
      {TAU, 1000.0f, -1, -32768},          {TAU, -1000.0f, -1, 32767},
      {KP, 3276.6f, 1, 32766},             {KP, 3276.7f, 1, 32767},          {KP, 3276.9f, 1, 32767},
      {KP, 10000.0f, 1, 32767},            {KP, -3276.6f, 1, -32766},        {KP, -3276.8f, 1, -32768},
      {KP, -3276.9f, 1, -32768},           {KP, -10000.0f, 1, -32768},       {KP, 10000.0f, -1, 32767},
      {KD, 3276.6f, 1, 32766},             {KD, 3276.7f, 1, 32767},          {KD, 3276.9f, 1, 32767},
      {KD, 10000.0f, 1, 32767},            {KD, -3276.8f, 1, -32768},        {KD, -10000.0f, 1, -32768},
  };
  const char* names[] = {"q", "v", "tau", "kp", "kd"};
  for (const Case& k : cases) {
    ecat_test::setUpRobot({6, 8, 1, 1.0f});
    MOTOR_DIR[0] = k.dir;
    auto c = cmdOf(6, 0.0f);
    float* slot[] = {&c.q[0], &c.v[0], &c.tau[0], &c.kp[0], &c.kd[0]};
    *slot[k.field] = k.value;
    command(c);
    cycle();
    const int64_t got[] = {cmd[0].position, cmd[0].velocity, cmd[0].torque, cmd[0].kp, cmd[0].kd};
    EXPECT_EQ(got[k.field], k.expected) << names[k.field] << " " << k.value << " dir " << k.dir;
    EXPECT_EQ(cmd[1].torque, 100) << "the other motors are encoded as usual";
  }
}

TEST_F(Mapping, EmergencyStopSwitchesToDampingAndRecordsTheFault) {
  command(cmdOf(6, 0.25f));
  st[2].status = kStatusError;
  st[2].fault_code = 0x04;
  cycle();
  EXPECT_TRUE(emergency_stop.load());
  for (int s = 0; s < 6; ++s) {
    EXPECT_EQ(cmd[s].mode, 12) << s;
    EXPECT_EQ(cmd[s].position, 2500) << s;
    EXPECT_EQ(cmd[s].kp, 150) << s;
  }
  EXPECT_EQ(exception_state.load(), 2);
  EXPECT_EQ(g_RobotDiagnosis[2].flags & 0x01, 0x01);
  EXPECT_EQ(g_RobotDiagnosis[2].code.load(), 0xF010);
}

TEST_F(Mapping, ErrorWithWarningBitKeepsTheWarningCode) {
  st[0].status = kStatusError | kStatusWarning;
  st[0].fault_code = 0x01;
  EXPECT_TRUE(ecat_relay_diagnosis_pd(st));
  EXPECT_EQ(g_RobotDiagnosis[0].code.load(), 0xF00B);
  EXPECT_EQ(exception_state.load(), 1);
  EXPECT_EQ(g_RobotDiagnosis[0].flags.load() & 0x03, 0x03);
}

TEST_F(Mapping, TwoPiCompensationRoundTrip) {
  ENCODER_TYPE = 0;
  joint_offset_compensation_[0] = 1;
  st[0].position = -5000;
  cycle();
  const float q = atomic_robot_state_lowspeed_.q[0];
  EXPECT_FLOAT_EQ(q, -0.49999982f);
  EXPECT_NE(q, -0.5f);
  EXPECT_EQ(PI_DONE_ECHO[0], -1);
  EXPECT_EQ(PI_DONE[0], 1);
  auto c = cmdOf(6, 0.0f);
  c.q[0] = q;
  command(c);
  cycle();
  EXPECT_EQ(cmd[0].position, -4999);
}

TEST_F(Mapping, WrapComparesInDoublePrecision) {
  ENCODER_TYPE = 0;
  joint_limit_[0] = 3.1415927f;  // single-precision value nearest to pi lies above pi
  joint_limit_[1] = -3.1415925f;
  cycle();
  EXPECT_FLOAT_EQ(atomic_robot_state_lowspeed_.q[0], static_cast<float>(3.1415927f - 6.283185307179586));
  EXPECT_EQ(PI_DONE_ECHO[0], -1);
  EXPECT_FLOAT_EQ(atomic_robot_state_lowspeed_.q[1], -3.1415925f);
  EXPECT_EQ(PI_DONE_ECHO[1], 0);
}

TEST_F(Mapping, VelocityFilterAndDirection) {
  QVEL_ALPHA.assign(6, 0.5f);
  MOTOR_DIR[0] = -1;
  st[0].velocity = 100;  // 1 rad/s
  st[0].torque = 300;
  cycle();
  EXPECT_FLOAT_EQ(atomic_robot_state_lowspeed_.v[0], -0.5f);
  EXPECT_FLOAT_EQ(atomic_robot_state_lowspeed_.tau[0], -6.0f);  // 3 * ratio 2, direction -1
  cycle();  // the filter starts from the published (negated) value
  EXPECT_FLOAT_EQ(atomic_robot_state_lowspeed_.v[0], -0.25f);  // -(0.5 * -0.5 + 0.5 * 1)
  EXPECT_FLOAT_EQ(atomic_robot_state_raw_.v[0], 1.0f);
  EXPECT_FLOAT_EQ(atomic_robot_state_raw_.vd[0], 256.0f);
}

TEST_F(Mapping, DisabledWheelMotorStillCommanded) {
  configure(8, 7);
  MOTOR_ENABLE[3] = 0;
  joint_offset_[3] = 1.0;  // wheels take no offset
  command(cmdOf(8, 0.5f));
  cycle();
  EXPECT_EQ(cmd[3].control_word, 0x0800);
  EXPECT_EQ(cmd[3].position, 5000);
  st[0].status = kStatusError;  // emergency stop: only enabled motors are written
  cmd[3] = UDP_ROBOT_JOINTCMD{};
  cycle();
  EXPECT_EQ(cmd[3].control_word, 0);
}

TEST_F(Mapping, BeforeCalibrationFollowsCalibrationCommand) {
  atomic_calibration_done = 0;
  st[0].position = 1234;
  atomic_calibration_cmd_ = cmdOf(6, 0.2f);
  atomic_calibrationcmd_on_ = 1;
  command(cmdOf(6, 0.7f));
  cycle();
  EXPECT_EQ(cmd[0].position, 2000);
  // Without a new calibration command the controller record follows the motors.
  cycle();
  EXPECT_FLOAT_EQ(atomic_robot_cmd_.q[0], 0.1234f);
}

TEST_F(Mapping, PeakTorqueFilterFedEverySecondCycle) {
  st[3].torque = 800;  // 8.0
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_NEAR(ecat_relay_filter(&FilterPeakTorque[3]), 2 * 64.0f / 3000.0f, 1e-5);
}

// ---- drive parameter channel ----------------------------------------------------------

TEST(ParameterChannel, CycleAndVersion) {
  UDP_ROBOT_JOINTCMD c{};
  UDP_ROBOT_JOINTSTATE s{};
  EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);
  EXPECT_EQ(c.param_id, 0x01);
  EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);  // no echo yet: waits
  EXPECT_EQ(c.param_id, 0x01);
  s.param_echo = 0x01;
  s.param_value = 0x1203;
  EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);
  EXPECT_EQ(c.param_id, 0);
  EXPECT_EQ(rs485Statistics[5][2], 0x1203);
  EXPECT_EQ(ecat_relay_node_version[6].load(), 0x1203u);
  EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);  // echo not withdrawn yet
  EXPECT_EQ(c.param_id, 0);
  s.param_echo = 0;
  const uint8_t expected[] = {0x02, 0x43, 0x80, 0x81, 0x01};
  for (uint8_t id : expected) {
    EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);
    EXPECT_EQ(c.param_id, id);
    s.param_echo = id;
    s.param_value = 7;
    EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 5, 5);
    s.param_echo = 0;
  }
  EXPECT_EQ(rs485Statistics[5][3], 7);
}

TEST(ParameterChannel, LeavesOtherRequestsAlone) {
  for (uint8_t id : {0x41, 0x45, 0xC1}) {
    UDP_ROBOT_JOINTCMD c{};
    UDP_ROBOT_JOINTSTATE s{};
    c.param_id = id;
    c.param_value = 9;
    s.param_echo = id;
    EcZelkPdParmsSequence(&c.param_id, &s.param_echo, 2, 2);
    EXPECT_EQ(c.param_id, id);
    EXPECT_EQ(c.param_value, 9);
  }
}

// ---- calibration data in the motors --------------------------------------------------

TEST(CalibrationData, SaveThenReadNegativeOffset) {
  UDP_ROBOT_JOINTCMD cmd[kRecords]{};
  UDP_ROBOT_JOINTSTATE st[kRecords]{};
  const int32_t offset = static_cast<int32_t>(-0.00015 * 10000.0);
  ASSERT_EQ(offset, -1);
  uint8_t step = 5;
  const uint8_t ids[] = {0x44, 0x46, 0x48, 0x4A, 0x4C};
  const uint16_t values[] = {0, 0xFFFF, 0xFFFF, 28000, 1};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(ecat_relay_calib_save(cmd, st, 28000, offset, 1, 4, &step), 5 - k);
    EXPECT_EQ(cmd[4].param_id, ids[k]);
    EXPECT_EQ(cmd[4].param_value, values[k]);
    st[4].param_echo = ids[k];
    ecat_relay_calib_save(cmd, st, 28000, offset, 1, 4, &step);
    EXPECT_EQ(cmd[4].param_id, 0);
  }
  EXPECT_EQ(step, 0);
  EXPECT_EQ(ecat_relay_calib_save(cmd, st, 0, 0, 0, 4, &step), 0);

  uint16_t ratio = 0, comp = 0;
  int32_t read_offset = 0;
  step = 4;
  const uint8_t rids[] = {0x45, 0x47, 0x49, 0x4B};
  const uint16_t answers[] = {0xFFFF, 0xFFFF, 28000, 1};
  for (int k = 0; k < 4; ++k) {
    ecat_relay_calib_read(cmd, st, &ratio, &read_offset, &comp, 4, &step);
    EXPECT_EQ(cmd[4].param_id, rids[k]);
    st[4].param_echo = rids[k];
    st[4].param_value = answers[k];
    ecat_relay_calib_read(cmd, st, &ratio, &read_offset, &comp, 4, &step);
  }
  EXPECT_EQ(step, 0);
  EXPECT_EQ(read_offset, -1);
  EXPECT_EQ(ratio, 28000);
  EXPECT_EQ(comp, 1);
  uint8_t s = 4;
  EXPECT_EQ(ecat_relay_calib_read(cmd, st, &ratio, &read_offset, &comp, 8, &s), 0);  // outside 0..7
  s = 9;
  EXPECT_EQ(ecat_relay_calib_read(cmd, st, &ratio, &read_offset, &comp, 1, &s), 9);
}

// ---- joint parameter files ---------------------------------------------------------------

class JointParams : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/ecat_relay_unit_XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("QUOR_IMPTDATA", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& section, int limits) {
    std::ofstream f(dir / "ctrl_KEST1.yaml");
    f << section << ":\n  joint_offset: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]\n  joint_limit: [";
    for (int i = 0; i < limits; ++i) f << (i ? ", " : "") << "1.5";
    f << "]\n  joint_offset_compensation: [0, 1, 0, 0, 0, 0, 0, 0]\n";
  }
};

TEST_F(JointParams, CountRules) {
  struct Case { int type, motors; const char* section; int limits, result; } cases[] = {
      {7, 8, "WF_KEST1", 6, -1},  // wheel foot: missing limits are invalid
      {9, 8, "SF_KEST1", 5, 0},   // sole foot: padded
      {9, 8, "SF_KEST1", 8, 0},
      {8, 6, "PF_KEST1", 5, -1},  // 8 offsets for 6 motors
  };
  for (const auto& c : cases) {
    ROBOT_TYPE = c.type;
    MOTOR_NUM = c.motors;
    write(c.section, c.limits);
    EXPECT_EQ(LoadJointParam(), c.result) << c.section << " " << c.limits;
    ASSERT_EQ(joint_limit_.size(), static_cast<size_t>(c.motors));
    EXPECT_EQ(joint_offset_.size(), static_cast<size_t>(c.motors));
    EXPECT_DOUBLE_EQ(joint_limit_[c.motors - 1], c.limits >= c.motors ? 1.5 : 0.0);
    EXPECT_EQ(joint_offset_compensation_[1], 1);
  }
}

// ---- transport -----------------------------------------------------------------------------

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(quortest::privateNetwork()); }
  // A plain socket standing for the board (or a stranger) on 127.0.0.x.
  static int peer(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static void sendTo(int fd, const char* addr, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLocalPort);
    inet_pton(AF_INET, addr, &a.sin_addr);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

TEST_F(Transport, ExchangeCutAndOnlyTheBoard) {
  EthercatTransport t;
  ASSERT_TRUE(t.init("127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(t.connected());
  const int board = peer("127.0.0.2", kBoardPort);
  const int stranger = peer("127.0.0.3", 5555);
  const int wrong_port = peer("127.0.0.2", kBoardPort + 1);  // board address, another port
  uint8_t out[13] = {255};
  EXPECT_TRUE(t.write(out, 13));
  char got[64];
  EXPECT_EQ(recv(board, got, sizeof got, 0), 13);
  EXPECT_FALSE(t.write(out, 0));
  sendTo(board, "127.0.0.1", std::string(20, 'x'));
  uint8_t in[8];
  EXPECT_EQ(t.read(in, sizeof in), 8);  // cut to the buffer
  // Datagrams of other senders are dropped: the read returns the board's
  // next datagram, not theirs.
  sendTo(stranger, "127.0.0.1", "hello");
  sendTo(wrong_port, "127.0.0.1", "spoofed");
  sendTo(board, "127.0.0.1", "board");
  uint8_t in2[64];
  EXPECT_EQ(t.read(in2, sizeof in2), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in2), 5), "board");
  EXPECT_EQ(t.foreignDrops(), 2u);
  // close wakes a blocked reader and later reads return at once.
  std::thread reader([&] {
    uint8_t b[16];
    EXPECT_EQ(t.read(b, sizeof b), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.close();
  reader.join();
  EXPECT_FALSE(t.connected());
  EXPECT_EQ(t.read(in2, sizeof in2), 0);
  close(board);
  close(stranger);
  close(wrong_port);
}

// The link check follows the kernel's address announcements: an address
// that goes or comes is seen at the next look, every look after a loss
// still reports the loss, and the answer is the one a fresh enumeration gives.
TEST_F(Transport, AddressWatchFollowsTheLinkAddress) {
  setenv("ECAT_RELAY_LOCAL_ADDR", "10.77.0.1", 1);
  auto ip = [](const char* verb) {
    return runCommand({"ip", "addr", verb, "10.77.0.1/32", "dev", "lo"});
  };
  AddressWatch watch;
  EXPECT_FALSE(watch.present());
  ASSERT_EQ(ip("add"), 0);
  for (int look = 0; look < 3; ++look) {
    EXPECT_TRUE(watch.present()) << "look " << look;
    EXPECT_TRUE(has_ip_address(""));
  }
  ASSERT_EQ(ip("del"), 0);
  for (int look = 0; look < 3; ++look) {
    EXPECT_FALSE(watch.present()) << "look " << look;
    EXPECT_FALSE(has_ip_address(""));
  }
  ASSERT_EQ(ip("add"), 0);
  EXPECT_TRUE(watch.present());
  ASSERT_EQ(ip("del"), 0);
  unsetenv("ECAT_RELAY_LOCAL_ADDR");
}

TEST_F(Transport, BindFailureLeavesLinkClosed) {
  EthercatTransport t;
  EXPECT_FALSE(t.init("10.255.255.1", "127.0.0.2"));  // not an address of this namespace
  EXPECT_FALSE(t.connected());
  uint8_t b[16] = {};
  EXPECT_EQ(t.read(b, sizeof b), 0);
  EXPECT_TRUE(t.write(b, 13));
  EXPECT_THROW(t.init("not-an-address", "127.0.0.2"), std::invalid_argument);
  EXPECT_THROW(parseEndpoint("127.0.0.1%lo", 1, nullptr), std::invalid_argument);
  socklen_t len = 0;
  EXPECT_EQ(parseEndpoint("::1%lo", 7, &len).ss_family, AF_INET6);
}

}  // namespace
