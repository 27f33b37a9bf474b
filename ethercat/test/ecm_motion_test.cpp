// Power-on sequence and motion layer over a recording drive-profile table.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"

namespace {

// ---- power-on sequence -------------------------------------------------------

struct Call {
  int cycle, command, slot;
  bool operator==(const Call& o) const { return cycle == o.cycle && command == o.command && slot == o.slot; }
};
std::vector<Call> g_calls;
int g_cycle = 0;
std::map<std::pair<int, int>, int> g_answer;  // (command, slot) -> result
std::vector<std::pair<int, int>> g_pushed;

int recordSet(int slot, POWER_SEQ_COMMAND c) {
  g_calls.push_back({g_cycle, int(c), slot});
  auto it = g_answer.find({int(c), slot});
  if (it != g_answer.end()) return it->second;
  return (c == PS_SWITCHED_ON_CHECK || c == PS_OP_ENABLED_CHECK) ? 1 : 0;
}
int recordGet(int slot, POWER_SEQ_COMMAND c) { return recordSet(slot, c); }
void recordPush(int slot, int code) { g_pushed.push_back({slot, code}); }

struct Seq {
  ec_power_seq s{};
  std::vector<int> enable;
  Seq(int motors, int group, std::vector<int> en = {}) {
    enable = en.empty() ? std::vector<int>(size_t(motors), 1) : en;
    s.motorNum = motors;
    s.motorEnable = enable.data();
    s.groupSize = group;
    s.getPowerState = recordGet;
    s.setPowerCommand = recordSet;
    s.pushError = recordPush;
    EcPowerSequenceTaskInit(&s);
    EcPowerSequenceResetGroups();
    g_calls.clear();
    g_answer.clear();
    g_pushed.clear();
    g_cycle = 0;
  }
  // Steps until the run ends; the number of calls.
  int run(int limit = 100000) {
    s.start = 1;
    while (g_cycle < limit) {
      ++g_cycle;
      EcPowerSequenceTask(&s);
      if (!s.start) break;
    }
    return g_cycle;
  }
};

// The script written out from the phase table: call numbers at which each
// command goes to which slots.
std::vector<Call> expectedScript(int motors, int group) {
  std::vector<Call> v;
  auto all = [&](int cycle, int cmd) {
    for (int i = 0; i < motors; ++i) v.push_back({cycle, cmd, i});
  };
  all(2, 0);          // call 1: 0 -> 1; call 2: fault reset
  all(202, 1);        // 200 calls of state 2
  all(402, 2);        // 200 calls of state 3
  all(403, 4);        // state 5
  all(803, 8);        // 400 calls of state 6
  const int groups = (motors + group - 1) / group;
  for (int g = 0; g < groups; ++g)
    for (int i = g * group; i < (g + 1) * group && i < motors; ++i) v.push_back({803 + 600 * (g + 1), 10, i});
  all(803 + 600 * groups + 200, 11);
  return v;
}

TEST(EcmPowerSequence, ExactScriptTwelveMotorsGroupsOfFour) {
  Seq q(12, 4);
  EXPECT_EQ(q.run(), 2804);
  EXPECT_EQ(q.s.done, 1);
  EXPECT_EQ(q.s.errorBits, 0);
  EXPECT_EQ(q.s.state, 0);
  const std::vector<Call> want = expectedScript(12, 4);
  ASSERT_EQ(g_calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(g_calls[i] == want[i]) << i << ": got (" << g_calls[i].cycle << "," << g_calls[i].command << ","
                                       << g_calls[i].slot << ") want (" << want[i].cycle << "," << want[i].command
                                       << "," << want[i].slot << ")";
}

TEST(EcmPowerSequence, GroupsDisabledSlotsAndNoMotors) {
  {
    Seq q(6, 4);
    q.run();
    std::vector<Call> enables;
    for (const Call& c : g_calls)
      if (c.command == 10) enables.push_back(c);
    ASSERT_EQ(enables.size(), 6u);
    EXPECT_EQ(enables[0].cycle, 1403);
    EXPECT_EQ(enables[3].cycle, 1403);
    EXPECT_EQ(enables[4].cycle, 2003);
    EXPECT_EQ(enables[5].slot, 5);
  }
  {
    Seq q(4, 0, {1, 0, 1, 1});
    q.s.groupSize = 4;
    q.run();
    EXPECT_EQ(q.s.done, 1);
    for (const Call& c : g_calls) EXPECT_NE(c.slot, 1) << "a disabled slot never receives a command";
  }
  {
    Seq q(0, 0);
    q.run();
    EXPECT_EQ(q.s.done, 1) << "no motors: every phase without commands";
    EXPECT_TRUE(g_calls.empty());
  }
}

TEST(EcmPowerSequence, ThreeFailures) {
  {
    Seq q(4, 4);
    g_answer[{2, 2}] = 0xF004;
    q.run();
    EXPECT_EQ(q.s.errorBits, 3);
    EXPECT_EQ(q.s.errorCode, 0xF004u);
    EXPECT_EQ(q.s.done, 0);
    int asked = 0;
    for (const Call& c : g_calls) {
      if (c.command == 2) ++asked;
      EXPECT_NE(c.command, 9) << "no power-off command after a readiness failure";
    }
    EXPECT_EQ(asked, 3) << "the later slots are not asked";
    ASSERT_EQ(g_pushed.size(), 1u);
    EXPECT_EQ(g_pushed[0], std::make_pair(2, 0xF004));
  }
  {
    Seq q(3, 3);
    g_answer[{8, 1}] = 0;  // slot 1 not switched on, no code from the drive
    q.run();
    EXPECT_EQ(q.s.errorBits, 6);
    EXPECT_EQ(q.s.errorCode, 0xF007u);
    int offs = 0;
    for (const Call& c : g_calls) offs += c.command == 9;
    EXPECT_EQ(offs, 3) << "every drive powered off";
  }
  {
    Seq q(3, 3);
    g_answer[{11, 0}] = 0;
    g_answer[{11, 2}] = 0;
    g_answer[{3, 2}] = 0xF00B;
    q.run();
    EXPECT_EQ(q.s.errorBits, 8);
    EXPECT_EQ(q.s.errorCode, 0xF00Bu) << "the last failing slot's code";
    ASSERT_EQ(g_pushed.size(), 2u);
    EXPECT_EQ(g_pushed[0], std::make_pair(0, 0xF002));
    EXPECT_EQ(g_pushed[1], std::make_pair(2, 0xF00B));
  }
}

TEST(EcmPowerSequence, PowerOffWaitsForIdle) {
  Seq q(2, 2);
  q.s.start = 1;
  q.s.powerOffRequest = 1;
  for (int i = 0; i < 10; ++i) EcPowerSequenceTask(&q.s);
  for (const Call& c : g_calls) EXPECT_NE(c.command, 9);
  q.s.start = 0;
  q.s.state = 0;
  g_calls.clear();
  EcPowerSequenceTask(&q.s);
  EcPowerSequenceTask(&q.s);
  EcPowerSequenceTask(&q.s);
  ASSERT_EQ(g_calls.size(), 4u) << "command 9 to each slot every cycle from state 10";
  EXPECT_EQ(g_calls[0].command, 9);
}

// ---- motion layer ------------------------------------------------------------

struct Drive {
  float p = 0, w = 0, c = 0;
  int fault = 0;
  int commands = 0;
  float q = NAN, v = NAN, tau = NAN, kp = NAN, kd = NAN;
  int dir = 0, damping = 0, still = 0;
  float dampKd = NAN;
};
Drive g_drive[8];

void fd(int d, float* p, float* w, float* c) {
  *p = g_drive[d].p;
  *w = g_drive[d].w;
  *c = g_drive[d].c;
}
int exc(int d, int) { return g_drive[d].fault; }
void ctl(int d, const ec_drive_command& c) {
  Drive& x = g_drive[d];
  ++x.commands;
  x.q = c.q;
  x.v = c.v;
  x.tau = c.tau;
  x.kp = c.kp;
  x.kd = c.kd;
  x.dir = c.dir;
}
int damp(int d, int, float, float, float kd) {
  ++g_drive[d].damping;
  g_drive[d].dampKd = kd;
  return 1;
}
int state(int d, POWER_SEQ_COMMAND c) { return c == PS_POSITION ? int(g_drive[d].p) : 0; }
int power(int, POWER_SEQ_COMMAND c) { return (c == PS_SWITCHED_ON_CHECK || c == PS_OP_ENABLED_CHECK) ? 1 : 0; }
int still(int d) {
  ++g_drive[d].still;
  return 1;
}

ec_motion g_motion;

class Motion : public ::testing::Test {
 protected:
  ec_motion& m = g_motion;
  std::string dataDir;
  void SetUp() override {
    char t[] = "/tmp/ecm_motion_XXXXXX";
    dataDir = mkdtemp(t);
    setenv("QUOR_IMPTDATA", dataDir.c_str(), 1);
    for (Drive& d : g_drive) d = Drive();
    EcMotionResetForTest();
    ecmStopRequest = 0;
  }
  void setup(std::vector<int> order, std::vector<int> enable, std::vector<int> dir, float alpha = 1.0f) {
    const size_t n = order.size();
    MOTOR_NUM = int(n);
    MOTOR_ORDER = order;
    MOTOR_ENABLE = enable;
    MOTOR_DIR = dir;
    CURRENT_LIMIT.assign(n, 60);
    GEAR_RATIO.assign(n, 1.0f);
    TAU_CURRENT_RATIO.assign(n, 2.0f);
    QVEL_ALPHA.assign(n, alpha);
    g_motion.~ec_motion();
    new (&g_motion) ec_motion();
    m.updateRtnFd = fd;
    m.exceptionCheck = exc;
    m.motionControl = ctl;
    m.enterDampingMode = damp;
    m.getState = state;
    m.powerOperation = power;
    m.keepMotorStill = still;
    m.powerSeq.groupSize = int(n);
    EcMotionInit(&m);
    m.powerSeq.finalWaitLimit = 1;
  }
  void powerUp() {
    m.powerSeq.start = 1;
    for (int i = 0; i < 5000 && !m.powerSeq.done; ++i) EcMotionCyclicTask(nullptr);
    ASSERT_EQ(m.powerSeq.done, 1);
    EcMotionSync();
  }
  void writeCalibration(const std::string& offsets, const std::string& limits) {
    std::ofstream(dataDir + "/" + "joint_offset.yaml") << offsets;
    std::ofstream(dataDir + "/" + "joint_limit.yaml") << limits;
  }
  static void command(const std::vector<float>& q, float kp, float kd, bool calibration, int na = -1) {
    EcJointCmdRec r;
    r.na = na < 0 ? int(q.size()) : na;
    for (size_t i = 0; i < q.size(); ++i) {
      r.q[i] = q[i];
      r.kp[i] = kp;
      r.kd[i] = kd;
      r.v[i] = 0.5f;
      r.tau[i] = 0.25f;
    }
    auto& b = calibration ? ecmCalibrationCmd : ecmRobotCmd;
    b.write(r);
  }
  static EcJointStateRec lastState() {
    EcJointStateRec s;
    EXPECT_TRUE(ecmRobotState.read(&s));
    return s;
  }
};

TEST_F(Motion, PermutedOrderDisabledSlotAndSync) {
  setup({3, 1, 2}, {1, 1, 0}, {1, -1, 1});
  g_drive[3].p = 2.7f;  // slot 0
  g_drive[1].p = 1.2f;  // slot 1
  g_drive[2].p = 9.0f;  // slot 2, disabled
  for (int i = 0; i < 3; ++i) EcMotionCyclicTask(nullptr);
  EXPECT_GT(g_drive[2].still, 0) << "holding still addresses every slot's drive";
  powerUp();
  EcJointCmdRec cal, cmd;
  ASSERT_TRUE(ecmCalibrationCmd.read(&cal));
  ASSERT_TRUE(ecmRobotCmd.read(&cmd));
  EXPECT_FLOAT_EQ(cal.q[0], 2.0f) << "whole radians of drive 3";
  EXPECT_FLOAT_EQ(cmd.q[1], -1.0f) << "drive 1 x dir -1";
  EXPECT_FLOAT_EQ(cmd.q[2], 0.0f) << "disabled slot untouched";
  // Not calibrated, no calibration command: joints follow the drives.
  EcMotionCyclicTask(nullptr);
  EcJointStateRec s = lastState();
  EXPECT_FLOAT_EQ(s.q[0], 2.7f);
  EXPECT_FLOAT_EQ(s.q[1], -1.2f);
  EXPECT_FLOAT_EQ(s.q[2], 0.0f) << "no feedback for a disabled slot";
  EXPECT_EQ(g_drive[2].commands, 0);
  EXPECT_EQ(g_drive[3].commands, 0) << "the seeded calibration command was taken before the mapping began";
  command({0.1f, 0.2f, 0.3f}, 5, 1, true);
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(g_drive[3].commands, 1);
  EXPECT_FLOAT_EQ(g_drive[3].q, 0.1f);
  EXPECT_FLOAT_EQ(g_drive[1].q, 0.2f);
  EXPECT_EQ(g_drive[1].dir, -1);
  EXPECT_EQ(g_drive[2].commands, 0);
}

TEST_F(Motion, VelocityFilterAndDirection) {
  setup({1}, {1}, {-1}, 0.5f);
  powerUp();
  g_drive[1].w = 1.0f;
  float v = 0;
  for (int i = 0; i < 30; ++i) {
    EcMotionCyclicTask(nullptr);
    v = lastState().v[0];
    if (i == 0) EXPECT_FLOAT_EQ(v, -0.5f);
    if (i == 1) EXPECT_FLOAT_EQ(v, -0.75f);
  }
  EXPECT_NEAR(v, -1.0f, 1e-6);
  g_drive[1].c = 3.0f;
  EcMotionCyclicTask(nullptr);
  EXPECT_FLOAT_EQ(lastState().tau[0], -6.0f) << "dir x current x torque ratio";
}

TEST_F(Motion, ShortCommandCommandsNoDrive) {
  setup({1, 2}, {1, 1}, {1, 1});
  powerUp();
  writeCalibration("joint_offset: [0.0, 0.0]\n", "joint_limit: [0.0, 0.0]\n");
  atomic_calibration_initialized = 0;
  EcMotionCalibrationSync();
  EcMotionCalibrationSync();
  ASSERT_EQ(atomic_calibration_done, 1);
  EcMotionCyclicTask(nullptr);
  const int before = g_drive[1].commands;
  command({0.4f, 0.5f}, 1, 1, false, 1);
  for (int i = 0; i < 3; ++i) EcMotionCyclicTask(nullptr);
  EXPECT_EQ(g_drive[1].commands, before) << "na one short: no drive is commanded";
  command({0.4f, 0.5f}, 1, 1, false);
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(g_drive[1].commands, before + 1);
  EXPECT_FLOAT_EQ(g_drive[2].q, 0.5f);
}

TEST_F(Motion, CalibrationSequencesAndHandOver) {
  setup({1, 2}, {1, 1}, {1, -1});
  powerUp();
  writeCalibration("joint_offset: [0.25, -0.5]\n", "joint_limit: [1.0, 2.0]\n");
  // Code 1 (initial): calibrating, offsets zero, calibration stream.
  EcMotionCalibrationSync();
  EXPECT_EQ(atomic_calibration_done, 0);
  command({0.3f, 0.4f}, 2, 1, true);
  EcMotionCyclicTask(nullptr);
  EXPECT_FLOAT_EQ(g_drive[1].q, 0.3f);
  // Code 0: offsets loaded, calibration done.
  atomic_calibration_initialized = 0;
  EcMotionCalibrationSync();
  EXPECT_EQ(atomic_calibration_done, 1);
  EXPECT_DOUBLE_EQ(ecmJointOffset(1), -0.5);
  EXPECT_DOUBLE_EQ(ecmJointLimit(1), 2.0);
  // First cycle after loading: normal q = last calibration q - offset + limit,
  // handed to the drive as q + offset - limit, i.e. where the joint was.
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(atomic_motion_sync, 1);
  EXPECT_FLOAT_EQ(g_drive[1].q, 0.3f);
  EXPECT_FLOAT_EQ(g_drive[2].q, 0.4f);
  EXPECT_FLOAT_EQ(g_drive[1].kp, 2.0f);
  // Published joint q = dir x drive q - offset + limit.
  g_drive[2].p = 1.0f;
  EcMotionCyclicTask(nullptr);
  EXPECT_FLOAT_EQ(lastState().q[1], -1.0f + 0.5f + 2.0f);
  // A normal command moves the drives.
  command({0.0f, 1.0f}, 3, 1, false);
  EcMotionCyclicTask(nullptr);
  EXPECT_FLOAT_EQ(g_drive[1].q, 0.0f + 0.25f - 1.0f);
  EXPECT_FLOAT_EQ(g_drive[2].q, float(1.0 - 0.5 - 2.0));
  // A new calibration clears the offsets and goes back to the calibration stream.
  atomic_calibration_initialized = 1;
  EcMotionCalibrationSync();
  EXPECT_EQ(atomic_calibration_done, 0);
  EXPECT_DOUBLE_EQ(ecmJointOffset(0), 0.0);
  // -1 while calibrating: failure, done stays 0.
  atomic_calibration_initialized = -1;
  EcMotionCalibrationSync();
  EXPECT_EQ(atomic_calibration_done, 0);
}

TEST_F(Motion, InvalidOffsetsKeepTheCalibrationStream) {
  setup({1, 2}, {1, 1}, {1, 1});
  powerUp();
  for (const char* text : {"joint_offset: [0.1]\n", "joint_offset: [0.1, .nan]\n"}) {
    writeCalibration(text, "joint_limit: [0.0, 0.0]\n");
    atomic_calibration_initialized = 1;
    EcMotionCalibrationSync();
    atomic_calibration_initialized = 0;
    EcMotionCalibrationSync();
    EXPECT_EQ(atomic_calibration_done, 0) << text;
    EXPECT_DOUBLE_EQ(ecmJointOffset(0), 0.0) << text;
  }
}

TEST_F(Motion, FaultDampingThenPowerOff) {
  setup({1, 2, 3}, {1, 0, 1}, {1, 1, 1});
  powerUp();
  command({0.1f, 0.2f, 0.3f}, 1, 4, true);
  EcMotionCyclicTask(nullptr);
  const int commanded = g_drive[1].commands;
  g_drive[3].fault = 1;
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(m.faultLatched, 1);
  EXPECT_EQ(m.powerSeq.done, 0);
  EXPECT_EQ(m.dampingReached, 1) << "all drives answer damping in the same cycle";
  EXPECT_EQ(g_drive[2].damping, 1) << "damping addresses disabled slots too";
  EXPECT_FLOAT_EQ(g_drive[1].dampKd, 4.0f);
  EXPECT_EQ(g_drive[1].commands, commanded) << "no motion command once the fault is latched";
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(m.powerSeq.powerOffRequest, 1);
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(m.powerSeq.state, 10);
  EXPECT_EQ(g_drive[1].commands, commanded);
}

TEST_F(Motion, StopWithPoweredDrivesTakesTheFaultPath) {
  setup({1}, {1}, {1});
  powerUp();
  ecmStopRequest = 1;
  EcMotionCyclicTask(nullptr);
  EXPECT_EQ(m.faultLatched, 1);
  EXPECT_EQ(m.dampingReached, 1);
  ecmStopRequest = 0;
}

// ---- real-time cycle pieces -----------------------------------------------

TEST(EcmCycle, ClockLockStep) {
  struct Case {
    int64_t integral, dctime, period;
    int64_t delta, integralAfter, offset;
  } cases[] = {
      {0, 1250000, 500000, 250000, 1, -2500},
      {0, 1250001, 500000, -249999, -1, 2499},
      {0, 1000000, 500000, 0, 0, 0},
      {40, 1000000 + 10000, 1000000, 10000, 41, -100 - 2},
      {-40, 999990, 1000000, -10, -41, 0 + 2},
  };
  for (const Case& c : cases) {
    ecat_driver_obj d{};
    ecmIntegral = c.integral;
    EcDriverSyncPID(&d, c.dctime, c.period);
    EXPECT_EQ(d.dcDelta, c.delta) << c.dctime;
    EXPECT_EQ(ecmIntegral, c.integralAfter) << c.dctime;
    EXPECT_EQ(d.timeOffset, c.offset) << c.dctime;
  }
  ecmIntegral = 0;
}

TEST(EcmCycle, WorkCounterRingKeepsTwentyAndReportsOnce) {
  ecat_driver_obj d{};
  d.inOp = 1;
  d.expectedWkc = 99;
  d.dcOutOfSync = 1000;
  for (auto& s : EcDriverWkcErrorList.slot) s.used = 0;
  for (int i = 0; i < 25; ++i) {
    d.wkc = i;
    EcDriverCycleChecks(&d, 100 + i, 8, 0);
  }
  EXPECT_EQ(d.wkcErrorCount, 25u);
  int used = 0;
  for (auto& s : EcDriverWkcErrorList.slot) used += s.used;
  EXPECT_EQ(used, 20);
  // One line stands for every kept record (a line per record made a line
  // per cycle while slaves were missing); each record is taken once.
  testing::internal::CaptureStdout();
  EcDriverPopError(&d, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING : PDO frameidx = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("< expected wkc(99), and 19 more"), std::string::npos) << out;
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 1u);
  used = 0;
  for (auto& s : EcDriverWkcErrorList.slot) used += s.used;
  EXPECT_EQ(used, 0);
  testing::internal::CaptureStdout();
  EcDriverPopError(&d, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Records of a steady mismatch: at most one line a second, which counts
  // the ones held back.
  std::string later;
  int lineCount = 0;
  for (int pass = 0; pass < 400 && later.find("more") == std::string::npos; ++pass) {
    d.wkc = 1;
    EcDriverCycleChecks(&d, 7, 8, 0);
    testing::internal::CaptureStdout();
    EcDriverPopError(&d, 1);
    const std::string o = testing::internal::GetCapturedStdout();
    for (char ch : o) lineCount += ch == '\n';
    later += o;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lineCount, 1) << later;
  EXPECT_NE(later.find("wkc(1) < expected wkc(99), and "), std::string::npos) << later;
}

TEST(EcmCycle, DeltaWindowRestartsAtZeroAndSixtyThousand) {
  ecat_driver_obj d{};
  d.inOp = 1;
  d.dcOutOfSync = 1u << 30;
  struct Step {
    uint16_t count;
    int64_t delta, max, min;
  } steps[] = {{59999, 50, 50, 0}, {60000, 7, 7, 7}, {60001, -3, 7, -3}, {0, 4, 4, 4}, {1, 9, 9, 4}};
  for (const Step& s : steps) {
    d.rtCycleCount = s.count;
    d.dcDelta = s.delta;
    d.wkc = d.expectedWkc;
    EcDriverCycleChecks(&d, 0, 8, 0);
    EXPECT_EQ(d.dcDeltaMax, s.max) << s.count;
    EXPECT_EQ(d.dcDeltaMin, s.min) << s.count;
  }
}

TEST(EcmDiagnosis, StatusTextsAndOrder) {
  EXPECT_STREQ(EcDriverGetStatusCodeText(0xF001), "Motor RS485 communication timeout.");
  EXPECT_STREQ(EcDriverGetStatusCodeText(0xF108), "Line crossed.");
  for (int c : {0xF000, 0xF00E, 0xF109, -1}) EXPECT_STREQ(EcDriverGetStatusCodeText(c), "No text found.");
  ec_errort e;
  while (ec_poperror(&e)) {
  }
  testing::internal::CaptureStdout();
  ec_packeterror(3, 2, 1, 0xF009);
  EXPECT_EQ(EcDriverDiagnosis(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[EcDriverDiagnosis] RobotDiagnosis: WARN: motor = 3, 0xf009, Motor over heat."),
            std::string::npos);
  ec_packeterror(1, 1, 1, 0xF003);
  ec_packeterror(1, 2, 1, 0xF009);
  EXPECT_EQ(EcDriverDiagnosis(), 0) << "a warning after the error";
  ec_packeterror(1, 2, 1, 0xF009);
  ec_packeterror(1, 1, 1, 0xF003);
  EXPECT_EQ(EcDriverDiagnosis(), 0xF003);
  testing::internal::CaptureStdout();
  ec_packeterror(0xFFFF, 1, 0, 0xF105);
  EXPECT_EQ(EcDriverDiagnosis(), 0xF105);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: slave = 65535, 0xf105, EtherCAT cable disconnection."),
            std::string::npos);
}

}  // namespace

// ---- drive file and command records -------------------------------------------

#include <controller_msgs/JointCmd.h>

#include "ethercat/src/ecm_quor.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EcmDriveFile, TemplateCopiedOnceAndSerialNumbersChecked) {
  char t[] = "/tmp/ecm_drive_XXXXXX";
  const std::string dir = mkdtemp(t);
  setenv("QUOR_IMPTDATA", (dir + "/imptdata").c_str(), 1);
  setenv("QUOR_ROOT", (dir + "/root").c_str(), 1);
  const std::string cfg = dir + "/root/etc/zelk_ethercat/config";
  ASSERT_EQ(system(("mkdir -p " + cfg).c_str()), 0);
  std::ofstream(cfg + "/ethercat_PF_SORL_xxx.yaml") << "robot_type: \"PF\"\n# pf template\n";
  std::ofstream(cfg + "/ethercat_WL_V728K_xxx.yaml") << "robot_type: \"WL\"\n# wl template\n";
  const std::string pf = ecmPrepareDriveFile("PF_SORLA_0001");
  EXPECT_EQ(pf, dir + "/imptdata/ethercat/ethercat_PF_SORLA_0001.yaml");
  EXPECT_EQ(slurp(pf), "robot_type: \"PF\"\n# pf template\n");
  std::ofstream(pf) << "robot_type: \"PF\"\n# edited\n";
  EXPECT_EQ(ecmPrepareDriveFile("PF_SORLA_0001"), pf);
  EXPECT_EQ(slurp(pf), "robot_type: \"PF\"\n# edited\n") << "an existing file is never overwritten";
  EXPECT_EQ(slurp(ecmPrepareDriveFile("WL_PF_0002")), "robot_type: \"WL\"\n# wl template\n") << "WL wins";
  // The name from the first "KEST" on; no template for other numbers.
  const std::string kest = ecmPrepareDriveFile("XY_KEST1A_0003");
  EXPECT_EQ(kest, dir + "/imptdata/ethercat/ethercat_KEST1A_0003.yaml");
  EXPECT_FALSE(std::ifstream(kest).good());
  for (const std::string& bad : std::vector<std::string>{"../etc", "a b", "", std::string(65, 'A'), "PF/../../x"})
    EXPECT_EQ(ecmPrepareDriveFile(bad), "") << bad;
  int leftovers = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir + "/imptdata/ethercat"))
    leftovers += f.path().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(leftovers, 0);
}

TEST(EcmDriveFile, LoadDefaultsAndRefusals) {
  char t[] = "/tmp/ecm_load_XXXXXX";
  const std::string dir = mkdtemp(t);
  const std::string vec6 =
      "motor_current_limit: [1,1,1,1,1,1]\nmotor_dir: [1,1,1,1,1,1]\nmotor_order: [1,2,3,4,5,6]\n"
      "motor_enable: [1,1,1,1,1,1]\ngear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\n"
      "qvel_alpha: [1,1,1,1,1,1]\n";
  struct Case {
    std::string text;
    int rc, type;
    std::string log, dev;
  } cases[] = {
      {"motor_num: 0\n", 0, 1, "", ""},
      {"robot_type: \"PF\"\nmotor_num: 6\n" + vec6, 0, 4, "", ""},
      {"robot_type: \"QD\"\nmotor_num: 0\ndevice_name: \"enp9s0\"\n", 0, 3, "", "enp9s0"},
      {"robot_type: \"PF\"\nmotor_num: 0\ndevice_name: \"a123456789abcdef\"\n", 0, 4, "", ""},
      {"robot_type: \"wl\"\nmotor_num: 0\n", -1, 0, "No robot type input", ""},
      {"robot_type: \"WLX\"\nmotor_num: 0\n", -1, 0, "No robot type input", ""},
      {"robot_type: \"PF\"\n", -1, 0,
       "MOTOR_NUM is mismatch(16)-[current_limit: 0, motor_dir: 0, motor_order: 0, motor_enable: 0, gear_ration: 0, "
       "tau_ratio: 0, qvel_alpha: 0]",
       ""},
      {"robot_type: \"PF\"\nmotor_num: 6\n" + vec6.substr(0, vec6.find("gear_ratio")) +
           "gear_ratio: [1,1,1,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\nqvel_alpha: [1,1,1,1,1,1]\n",
       -1, 0, "gear_ration: 5", ""},
      {"robot_type: \"PF\"\nmotor_num: 65\n", -1, 0, "motor_num 65 outside 0..64", ""},
      {"robot_type: \"PF\"\nmotor_num: 6\n" + vec6.substr(0, vec6.find("gear_ratio")) +
           "gear_ratio: [1,1,1,0,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\nqvel_alpha: [1,1,1,1,1,1]\n",
       -1, 0, "slot 4: gear_ratio 0", ""},
      {"robot_type: [1\n", -1, 0, "MOTOR_NUM is mismatch(16)", ""},  // unparsable: all defaults
  };
  std::vector<Case> cases_extra;
  // Ratios that are not finite and at least 0.01, current limits outside the
  // field, filter factors that are not numbers: refused, naming key and slot.
  const std::string head = vec6.substr(0, vec6.find("gear_ratio"));
  struct Bad {
    std::string lists, log;
  } bad[] = {
      {"gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,-2.8,1,1,1,1]\n", "slot 2: tau_current_ratio -2.8 refused"},
      {"gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,1,0,1,1,1]\n", "slot 3: tau_current_ratio 0 refused"},
      {"gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [1,1,1,1,1,1e-6]\n", "slot 6: tau_current_ratio 1e-06 refused"},
      {"gear_ratio: [1,1,1,1,1,1]\ntau_current_ratio: [.nan,1,1,1,1,1]\n", "slot 1: tau_current_ratio nan refused"},
      {"gear_ratio: [1,1,1,-.inf,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\n", "slot 4: gear_ratio -inf refused"},
      {"gear_ratio: [1,1,1,1,-1,1]\ntau_current_ratio: [1,1,1,1,1,1]\n", "slot 5: gear_ratio -1 refused"},
      {"gear_ratio: [1,1e-6,1,1,1,1]\ntau_current_ratio: [1,1,1,1,1,1]\n", "slot 2: gear_ratio 1e-06 refused"},
  };
  for (const Bad& b : bad) {
    std::string text = "robot_type: \"PF\"\nmotor_num: 6\n" + head + b.lists + "qvel_alpha: [1,1,1,1,1,1]\n";
    cases_extra.push_back({text, -1, 0, b.log, ""});
  }
  cases_extra.push_back({"robot_type: \"PF\"\nmotor_num: 6\nmotor_current_limit: [1,1,1,-1,1,1]\n" +
                             vec6.substr(vec6.find("motor_dir")),
                         -1, 0, "slot 4: motor_current_limit -1 refused", ""});
  // A misspelt key would leave its list at the default: refused by name.
  cases_extra.push_back({"robot_type: \"PF\"\nmotor_num: 6\n" + vec6 + "qvel_alpah: [1,1,1,1,1,1]\n", -1, 0, "unknown key \"qvel_alpah\"", ""});
  int k = 0;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), cases_extra.begin(), cases_extra.end());
  for (const Case& c : all) {
    const std::string p = dir + "/f" + std::to_string(k++) + ".yaml";
    std::ofstream(p) << c.text;
    std::string log, diag, dev;
    int type = 0;
    EXPECT_EQ(ecmLoadDriveFile(p, &log, &diag, &type, &dev), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.text;
      EXPECT_EQ(dev, c.dev) << c.text;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      if (k > int(std::size(cases))) {
        EXPECT_NE(log.find(p), std::string::npos) << "names the file: " << log;
        EXPECT_NE(diag.find(p), std::string::npos) << diag;
      }
    }
  }
}

TEST(EcmCommands, ShortOrNonFiniteCommandsAreDropped) {
  quor::controller_msgs::JointCmd c;
  c.na = 3;
  c.q = {1, 2, 3};
  c.v = {0, 0, 0};
  c.tau = {0, 0, 0};
  c.kp = {1, 1, 1};
  c.kd = {0, 0, 0};
  c.mode = {0, 0, 0};
  EcJointCmdRec r;
  const uint64_t before = ecmDroppedCommands();
  ASSERT_TRUE(ecmCommandFromMessage(c, &r));
  EXPECT_EQ(r.na, 3);
  EXPECT_FLOAT_EQ(r.q[2], 3.0f);
  auto bad = c;
  bad.kd = {0, 0};
  EXPECT_FALSE(ecmCommandFromMessage(bad, &r));
  bad = c;
  bad.tau[1] = INFINITY;
  EXPECT_FALSE(ecmCommandFromMessage(bad, &r));
  bad = c;
  bad.q[0] = NAN;
  EXPECT_FALSE(ecmCommandFromMessage(bad, &r));
  bad = c;
  bad.na = 65;
  EXPECT_FALSE(ecmCommandFromMessage(bad, &r));
  EXPECT_EQ(ecmDroppedCommands() - before, 4u);
  EXPECT_EQ(r.na, 3) << "a dropped command leaves the record alone";
}

}  // namespace
