// Motion layer of the EtherCAT master.
#include "ethercat/src/ecm_motion.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ethercat/src/ecm_driver.h"
#include "platform/ecbus/ecbus.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"
#include "robotkit/stop_watch.h"

int MOTOR_NUM = 16;
int ENCODER_BIT = 17;
std::vector<int> CURRENT_LIMIT, MOTOR_DIR, MOTOR_ORDER, MOTOR_ENABLE;
std::vector<float> GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA;
int ecmProfileDriveLimit = ECM_MAX_SLOTS;

TripleBuffer<EcJointCmdRec> ecmRobotCmd;
TripleBuffer<EcJointCmdRec> ecmCalibrationCmd;
TripleBuffer<EcJointStateRec> ecmRobotState;
sem_t ecmStateReady;
namespace {
struct SemInit {
  SemInit() { sem_init(&ecmStateReady, 0, 0); }
} semInit;
}  // namespace
std::atomic<uint8_t> myAppWorkPdRunning{0};
std::atomic<int8_t> atomic_calibration_initialized{1};
std::atomic<int8_t> atomic_calibration_done{-1};
std::atomic<uint64_t> ecmRobotCmdsReceived{0};
std::atomic<uint8_t> ecmCalibrationHeard{0};
std::atomic<uint8_t> atomic_motion_sync{0};
std::atomic<uint8_t> atomic_motor_initialized{0};
ec_motion* EcMotionBck = nullptr;
std::atomic<uint64_t> ecmPublishedSeq{0};
std::atomic<uint8_t> ecmSlaveHolding[ECM_MAX_SLOTS + 1];
void (*ecmTaskStateHook)(int state, const char* text) = nullptr;
std::atomic<robotkit::StopWatch*> ecmStopWatch{nullptr};

namespace {

// Written by the entry's thread into the inactive array, then switched; the
// generation tells the cycle that a switch happened while it copied.
std::atomic<double> g_offset[2][ECM_MAX_SLOTS], g_limit[2][ECM_MAX_SLOTS];
std::atomic<int> g_calIndex{0};
std::atomic<uint32_t> g_calGeneration{0};
double cycOffset[ECM_MAX_SLOTS], cycLimit[ECM_MAX_SLOTS];

// The cycle's copy of offsets and limits; keeps the previous copy when the
// arrays were switched during every try.
void snapshotCalibration(int n) {
  for (int tries = 0; tries < 3; ++tries) {
    const uint32_t g1 = g_calGeneration.load(std::memory_order_acquire);
    const int idx = g_calIndex.load(std::memory_order_acquire);
    double off[ECM_MAX_SLOTS], lim[ECM_MAX_SLOTS];
    for (int i = 0; i < n; ++i) {
      off[i] = g_offset[idx][i].load(std::memory_order_relaxed);
      lim[i] = g_limit[idx][i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_calGeneration.load(std::memory_order_acquire) != g1) continue;
    for (int i = 0; i < n; ++i) {
      cycOffset[i] = off[i];
      cycLimit[i] = lim[i];
    }
    return;
  }
}

// Records of the cycle (real-time thread only).
EcJointCmdRec cycCmd;  // the normal command stream as the cycle holds it
EcJointCmdRec cycCal;  // the calibration command stream
EcJointStateRec cycState;
EcJointCmdRec cycStop;  // the master's own emergency stop
float velFilter[ECM_MAX_SLOTS];
bool bypassHeld = false;

int calibState = 0;
int lastCalib = -1;

// Drive -> slave, and per slot the feedback of the last cycle its slave
// answered. holdUntil: 0 follows commands; kAwaitFresh while its slave is
// silent; else the command stamp from which it follows again.
int driveSlave[ECM_MAX_SLOTS + 1];
float lastP[ECM_MAX_SLOTS], lastW[ECM_MAX_SLOTS], lastC[ECM_MAX_SLOTS];
bool haveFb[ECM_MAX_SLOTS];
constexpr uint64_t kAwaitFresh = ~uint64_t(0);
uint64_t holdUntil[ECM_MAX_SLOTS];
uint32_t missRun[ECM_MAX_SLOTS];

inline bool driveAnswered(int drive) {
  const int s = drive >= 1 && drive <= ECM_MAX_SLOTS ? driveSlave[drive] : 0;
  return s == 0 || ec_pd_answered(uint16(s));
}

inline bool slotEnabled(int i) { return MOTOR_ENABLE[size_t(i)] != 0; }

bool stiffnessFree(const EcJointCmdRec& c, int n) {
  for (int i = 0; i < n; ++i)
    if (c.kp[i] != 0.0f) return false;
  return true;
}
inline int driveOf(int i) { return MOTOR_ORDER[size_t(i)]; }

}  // namespace

void ecmSetCalibration(const double* offset, const double* limit, int n) {
  const int next = 1 - g_calIndex.load(std::memory_order_acquire);
  for (int i = 0; i < ECM_MAX_SLOTS; ++i) {
    g_offset[next][i].store((offset && i < n) ? offset[i] : 0.0, std::memory_order_relaxed);
    g_limit[next][i].store((limit && i < n) ? limit[i] : 0.0, std::memory_order_relaxed);
  }
  g_calIndex.store(next, std::memory_order_release);
  g_calGeneration.fetch_add(1, std::memory_order_release);
}
void ecmSetDriveSlave(int drive, int slave) {
  if (drive >= 1 && drive <= ECM_MAX_SLOTS) driveSlave[drive] = slave;
}

double ecmJointOffset(int slot) { return g_offset[g_calIndex.load(std::memory_order_acquire)][slot].load(); }
double ecmJointLimit(int slot) { return g_limit[g_calIndex.load(std::memory_order_acquire)][slot].load(); }

void EcMotionResetForTest() {
  EcMotionBck = nullptr;
  cycCmd = EcJointCmdRec();
  cycCal = EcJointCmdRec();
  cycState = EcJointStateRec();
  memset(velFilter, 0, sizeof velFilter);
  bypassHeld = false;
  calibState = 0;
  lastCalib = -1;
  memset(driveSlave, 0, sizeof driveSlave);
  memset(haveFb, 0, sizeof haveFb);
  memset(holdUntil, 0, sizeof holdUntil);
  memset(missRun, 0, sizeof missRun);
  for (auto& h : ecmSlaveHolding) h = 0;
  ecmPublishedSeq = 0;
  atomic_calibration_initialized = 1;
  atomic_calibration_done = -1;
  atomic_motion_sync = 0;
  atomic_motor_initialized = 0;
  myAppWorkPdRunning = 0;
  EcJointCmdRec z;
  EcJointStateRec zs;
  ecmRobotCmd.read(&z);
  ecmCalibrationCmd.read(&z);
  ecmRobotState.read(&zs);
  ecmSetCalibration(nullptr, nullptr, 0);
  ecmSetCalibration(nullptr, nullptr, 0);
  memset(cycOffset, 0, sizeof cycOffset);
  memset(cycLimit, 0, sizeof cycLimit);
  EcPowerSequenceResetGroups();
}

int ecmCheckSlots(int drives) {
  const int limit = drives < ecmProfileDriveLimit ? drives : ecmProfileDriveLimit;
  bool used[ECM_MAX_SLOTS + 1] = {};
  for (int i = 0; i < MOTOR_NUM; ++i) {
    if (!slotEnabled(i)) continue;
    const int d = driveOf(i);
    if (d < 1 || d > limit) {
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__,
                       "motor_order of slot %d is %d, the bus holds drives 1..%d", i + 1, d, limit);
      printf("ERROR : motor_order of slot %d is %d, the bus holds drives 1..%d\r\n", i + 1, d, limit);
      return 0xF103;
    }
    if (used[d]) {
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "motor_order %d is given to two slots", d);
      printf("ERROR : motor_order %d is given to two slots\r\n", d);
      return 0xF103;
    }
    used[d] = true;
  }
  return 0;
}

void EcMotionInit(ec_motion* m) {
  if (!m) return;
  EcMotionBck = m;
  m->faultLatched = 0;
  m->dampingReached = 0;
  m->motorOrder = MOTOR_ORDER.data();
  m->motorEnable = MOTOR_ENABLE.data();
  m->motorNum = MOTOR_NUM;
  m->powerSeq.motorNum = MOTOR_NUM;
  m->powerSeq.motorEnable = MOTOR_ENABLE.data();
  m->powerSeq.getPowerState = &EcMotionGetPowerState;
  m->powerSeq.setPowerCommand = &EcMotionSetPowerCommand;
  m->powerSeq.pushError = &EcMotionPushError;
  EcPowerSequenceTaskInit(&m->powerSeq);
}

int EcMotionGetPowerState(int slot, POWER_SEQ_COMMAND c) {
  ec_motion* m = EcMotionBck;
  if (!m || !m->getState || slot < 0 || slot >= MOTOR_NUM) return 0;
  if (!slotEnabled(slot)) return c == PS_OP_ENABLED_CHECK ? 1 : 0;
  return m->getState(driveOf(slot), c);
}

int EcMotionSetPowerCommand(int slot, POWER_SEQ_COMMAND c) {
  ec_motion* m = EcMotionBck;
  if (!m || !m->powerOperation || slot < 0 || slot >= MOTOR_NUM) return 0;
  if (!slotEnabled(slot)) return c == PS_OP_ENABLED_CHECK ? 1 : 0;
  return m->powerOperation(driveOf(slot), c);
}

// Runs on the real-time thread: no print; the bus error list carries it.
void EcMotionPushError(int slot, int code) {
  if (slot < 0 || slot >= MOTOR_NUM || !slotEnabled(slot)) return;
  ec_packeterror(uint16(slot + 1), 1, 1, uint16(code));
}

int EcMotionGetEncoderBit() { return ENCODER_BIT; }

void EcMotionCyclicTask(void*) {
  ec_motion* m = EcMotionBck;
  if (!m) return;
  const int n = MOTOR_NUM;
  ec_power_seq& ps = m->powerSeq;
  // Which slots' slaves answered this cycle: the inputs of the others are
  // not theirs to read this cycle, so they are neither diagnosed nor
  // published; their joints keep the last state their slave sent.
  bool fresh[ECM_MAX_SLOTS];
  bool anyFresh = false;
  const bool following = atomic_motor_initialized.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    fresh[i] = slotEnabled(i) && driveAnswered(driveOf(i));
    anyFresh |= fresh[i];
    if (!slotEnabled(i)) continue;
    missRun[i] = fresh[i] ? 0 : missRun[i] + 1;
    // A missed frame leaves a state one cycle old; a slave silent for
    // longer leaves its joints' state too old to command from.
    if (!following) holdUntil[i] = 0;
    else if (missRun[i] >= kEcmSilentCycles) holdUntil[i] = kAwaitFresh;
    else if (fresh[i] && holdUntil[i] == kAwaitFresh) holdUntil[i] = cycState.seq + 1 + kEcmFreshStates;
  }
  // 1. Fault check; a stop with the drives powered takes the same path.
  if (m->dampingReached) {
    ps.powerOffRequest = 1;
  } else {
    int fault = 0;
    if (m->exceptionCheck)
      for (int i = 0; i < n; ++i)
        if (fresh[i]) fault |= m->exceptionCheck(driveOf(i), i);
    if ((fault || ecmStopRequest) && ps.done) {
      m->faultLatched = 1;
      ps.done = 0;
    }
  }
  // 2. Power sequence.
  EcPowerSequenceTask(&ps);
  // 3. Hold until motion sync.
  if (!atomic_motor_initialized.load(std::memory_order_acquire)) {
    if (m->keepMotorStill)
      for (int i = 0; i < n; ++i) m->keepMotorStill(driveOf(i));
    return;
  }
  // 4./5. Feedback.
  float p[ECM_MAX_SLOTS], w[ECM_MAX_SLOTS], c[ECM_MAX_SLOTS];
  float hq[ECM_MAX_SLOTS] = {}, hv[ECM_MAX_SLOTS] = {}, ht[ECM_MAX_SLOTS] = {};
  if (m->updateRtnFd)
    for (int i = 0; i < n; ++i) {
      p[i] = w[i] = c[i] = 0;
      if (fresh[i]) {
        m->updateRtnFd(driveOf(i), &p[i], &w[i], &c[i]);
        lastP[i] = p[i];
        lastW[i] = w[i];
        lastC[i] = c[i];
        haveFb[i] = true;
      } else if (haveFb[i]) {
        p[i] = lastP[i];
        w[i] = lastW[i];
        c[i] = lastC[i];
      }
    }
  for (int i = 0; i < n; ++i) {
    if (!slotEnabled(i) || !m->updateRtnFd) continue;
    hq[i] = p[i];
    ht[i] = c[i] * TAU_CURRENT_RATIO[size_t(i)];
    const float a = QVEL_ALPHA[size_t(i)];
    if (fresh[i]) velFilter[i] = (1.0f - a) * velFilter[i] + a * w[i];
    hv[i] = velFilter[i];
  }
  snapshotCalibration(n);
  // 6. Command in force.
  ecmRobotCmd.read(&cycCmd);
  const bool calNew = ecmCalibrationCmd.read(&cycCal);
  const EcJointCmdRec* cmd;
  if (atomic_calibration_done.load(std::memory_order_acquire) == 1) {
    if (!atomic_motion_sync.load(std::memory_order_acquire)) {
      atomic_motion_sync.store(1, std::memory_order_release);
      // The normal stream starts where the calibration stream left the joints.
      for (int i = 0; i < n; ++i) {
        if (MOTOR_ENABLE[size_t(i)] != 1) continue;
        cycCmd.q[i] = float(double(cycCal.q[i]) - cycOffset[i] + cycLimit[i]);
        cycCmd.v[i] = cycCal.v[i];
        cycCmd.tau[i] = cycCal.tau[i];
        cycCmd.kp[i] = cycCal.kp[i];
        cycCmd.kd[i] = cycCal.kd[i];
        cycCmd.mode[i] = cycCal.mode[i];
      }
      cycCmd.na = cycCal.na;
    }
    cmd = &cycCmd;
  } else if (calNew) {
    cmd = &cycCal;
  } else {
    for (int i = 0; i < n; ++i) {
      if (MOTOR_ENABLE[size_t(i)] != 1) continue;
      cycCmd.q[i] = float(MOTOR_DIR[size_t(i)]) * hq[i];
      cycCmd.v[i] = cycCal.v[i];
      cycCmd.tau[i] = cycCal.tau[i];
      cycCmd.kp[i] = cycCal.kp[i];
      cycCmd.kd[i] = cycCal.kd[i];
      cycCmd.mode[i] = cycCal.mode[i];
    }
    cmd = &cycCal;
  }
  // The master's own emergency stop: damping on every motor from this cycle
  // on, whatever the controllers send or whether they still send at all.
  // The target is where the joint is, so a drive that still read it would
  // not pull.
  robotkit::StopWatch* stop = ecmStopWatch.load(std::memory_order_acquire);
  if (stop && stop->active()) {
    if (cmd->na == n && stiffnessFree(*cmd, n)) stop->commandsDamped();
    cycStop.na = n;
    cycStop.stateSeq = cmd->stateSeq;
    for (int i = 0; i < n; ++i) {
      cycStop.q[i] = float(double(MOTOR_DIR[size_t(i)]) * hq[i] - cycOffset[i] + cycLimit[i]);
      cycStop.v[i] = cycStop.tau[i] = cycStop.kp[i] = 0.0f;
      cycStop.kd[i] = robotkit::kDampingKd;
      cycStop.mode[i] = 0;
    }
    cmd = &cycStop;
  }
  // 7. Drive commands.
  if (ps.done && cmd->na == n && m->motionControl) {
    for (int i = 0; i < n; ++i) {
      if (!slotEnabled(i)) continue;
      // A slot whose slave was silent holds where it is until a command
      // arrives that was computed from its fresh state.
      if (holdUntil[i] != 0) {
        if (holdUntil[i] != kAwaitFresh && cmd->stateSeq >= holdUntil[i]) {
          holdUntil[i] = 0;
        } else {
          if (m->keepMotorStill) m->keepMotorStill(driveOf(i));
          continue;
        }
      }
      const float qm = float(double(cmd->q[i]) + cycOffset[i] - cycLimit[i]);
      ec_drive_command c;
      c.q = qm;
      c.v = cmd->v[i];
      c.tau = cmd->tau[i];
      c.kp = cmd->kp[i];
      c.kd = cmd->kd[i];
      c.mode = 0;
      c.dir = MOTOR_DIR[size_t(i)];
      c.currentLimit = CURRENT_LIMIT[size_t(i)];
      c.gear = GEAR_RATIO[size_t(i)];
      c.ratio = TAU_CURRENT_RATIO[size_t(i)];
      m->motionControl(driveOf(i), c);
    }
  }
  // 8. Damping.
  if (m->faultLatched) {
    int sum = 0;
    if (m->enterDampingMode)
      for (int i = 0; i < n; ++i)
        sum += m->enterDampingMode(driveOf(i), MOTOR_DIR[size_t(i)], GEAR_RATIO[size_t(i)], TAU_CURRENT_RATIO[size_t(i)],
                                   i < cmd->na ? cmd->kd[i] : 0.0f);
    if (sum == n) m->dampingReached = 1;
  }
  // 9. Joint-side state.
  {
    uint8_t holding[ECM_MAX_SLOTS + 1] = {};
    for (int i = 0; i < n; ++i) {
      const int d = driveOf(i);
      const int s = d >= 1 && d <= ECM_MAX_SLOTS ? driveSlave[d] : 0;
      if (s > 0 && s <= ECM_MAX_SLOTS && slotEnabled(i) && holdUntil[i] != 0 && holdUntil[i] != kAwaitFresh)
        holding[s] = 1;
    }
    for (int s = 1; s <= ECM_MAX_SLOTS; ++s) ecmSlaveHolding[s].store(holding[s], std::memory_order_relaxed);
  }
  // Nothing answered: nothing new to hand over.
  if (!anyFresh) return;
  cycState.na = n;
  ++cycState.seq;
  for (int i = 0; i < n; ++i) {
    if (!fresh[i]) continue;
    const double dir = MOTOR_DIR[size_t(i)];
    cycState.q[i] = float(dir * hq[i] - cycOffset[i] + cycLimit[i]);
    cycState.v[i] = float(dir * hv[i]);
    cycState.tau[i] = float(dir * ht[i]);
  }
  // 10. Hand the state over.
  ecmRobotState.write(cycState);
  if (!myAppWorkPdRunning.load(std::memory_order_relaxed)) myAppWorkPdRunning.store(1, std::memory_order_release);
  sem_post(&ecmStateReady);
}

void EcMotionCyclicBypassTask(void*) {
  ec_motion* m = EcMotionBck;
  if (!m) return;
  const int n = MOTOR_NUM;
  ec_power_seq& ps = m->powerSeq;
  if (m->dampingReached) {
    ps.powerOffRequest = 1;
  } else {
    int fault = 0;
    if (m->exceptionCheck)
      for (int i = 0; i < n; ++i)
        if (slotEnabled(i) && driveAnswered(driveOf(i))) fault |= m->exceptionCheck(driveOf(i), i);
    if (fault && ps.done) {
      m->faultLatched = 1;
      ps.done = 0;
    }
  }
  EcPowerSequenceTask(&ps);
  if (ps.done && !bypassHeld) {
    bypassHeld = true;
    if (m->keepMotorStill)
      for (int i = 0; i < n; ++i) m->keepMotorStill(driveOf(i));
  }
  if (m->bypassCyclicTask)
    for (int i = 0; i < n; ++i) m->bypassCyclicTask(driveOf(i));
}

void EcMotionSync() {
  ec_motion* m = EcMotionBck;
  const int n = MOTOR_NUM;
  EcJointCmdRec a, b;
  a.na = b.na = n;
  for (int i = 0; i < n; ++i) {
    if (MOTOR_ENABLE[size_t(i)] != 1) continue;
    const int raw = EcMotionGetPowerState(i, PS_POSITION) * MOTOR_DIR[size_t(i)];
    const float q0 = float(raw) / GEAR_RATIO[size_t(i)];
    a.q[i] = b.q[i] = q0;
  }
  (void)m;
  {
    std::lock_guard<std::mutex> l(ecmRobotCmd.writers());
    ecmRobotCmd.write(a);
  }
  {
    std::lock_guard<std::mutex> l(ecmCalibrationCmd.writers());
    ecmCalibrationCmd.write(b);
  }
  atomic_motor_initialized.store(1, std::memory_order_release);
  if (ecmTaskStateHook) ecmTaskStateHook(3, "ECM start finished.");
  printf("motion sync done\r\n");
  fflush(stdout);
}

int LoadJointParam() {
  const size_t n = size_t(MOTOR_NUM);
  printf("[Joint Controller Param Loading] Joint Offset: ");
  std::vector<double> off = robotkit::ImptData::getJointOffset();
  bool ok = off.size() == n;
  for (double v : off)
    if (!std::isfinite(v)) ok = false;
  if (!ok) {
    off.resize(n, 0.0);
    for (double& v : off)
      if (!std::isfinite(v)) v = 0.0;
    printf("\n");
    fflush(stdout);
    return -1;
  }
  for (double v : off) printf("%f \t", v);
  printf("\n[Joint Controller Param Loading] Joint Limit: ");
  std::vector<double> lim = robotkit::ImptData::getJointLimit();
  lim.resize(n, 0.0);
  for (double& v : lim)
    if (!std::isfinite(v)) v = 0.0;
  for (double v : lim) printf("%f \t", v);
  printf("\n");
  fflush(stdout);
  ecmSetCalibration(off.data(), lim.data(), int(n));
  return 0;
}

namespace {

// Robot commands that arrive while the joints are not calibrated are not
// followed (the joints hold): said once as a diagnostic and once a second in
// the log while they keep coming. Not while a calibration program runs one.
void ecmReportUncalibrated() {
  static uint64_t seen = 0;
  static bool reported = false;
  static int64_t lastLogNs = 0;
  static uint64_t sinceLog = 0;
  const uint64_t n = ecmRobotCmdsReceived.load(std::memory_order_relaxed);
  const uint64_t fresh = n - seen;
  seen = n;
  if (atomic_calibration_done.load() == 1) {
    if (reported) {
      reported = false;
      robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__,
                       "joints calibrated: robot commands are followed again");
      robotkit::Diagnostics::publish("ethercat", 0, 0, "");
    }
    return;
  }
  if (ecmCalibrationHeard.load() && atomic_calibration_initialized.load() == 1) return;
  if (fresh == 0) return;
  sinceLog += fresh;
  if (!reported) {
    reported = true;
    robotkit::Diagnostics::publish("ethercat", robotkit::kEthercatUncalibrated, 1, robotkit::kEthercatUncalibratedText);
  }
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t now = int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
  if (lastLogNs == 0 || now - lastLogNs >= 1000000000LL) {
    robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "%s (%llu robot commands since the last line)",
                     robotkit::kEthercatUncalibratedText, (unsigned long long)sinceLog);
    lastLogNs = now;
    sinceLog = 0;
  }
}

}  // namespace

void EcMotionCalibrationSync() {
  ecmReportUncalibrated();
  const int c = atomic_calibration_initialized.load(std::memory_order_acquire);
  if (calibState == 0 && c == 1 && c != lastCalib) {
    lastCalib = c;
    printf("calibrating\r\n");
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Calibration state change, calibration state = 1");
    ecmSetCalibration(nullptr, nullptr, 0);
    atomic_calibration_done = 0;
    atomic_motion_sync = 0;
    calibState = 1;
    // The calibration programs wait for their back-end to be ready (the
    // bridge may still be storing motor data); this one never has such a
    // stage, so it says ready as it starts following their commands.
    robotkit::Diagnostics::publish("calibrating_waiting", 0, 0, "");
  } else if (calibState == 0 && c == 0 && c != lastCalib) {
    lastCalib = 0;
    calibState = 1;
  } else if (calibState == 1 && c == 0) {
    lastCalib = 0;
    printf("calibration done\r\n");
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Calibration state change, calibration state = 0");
    calibState = 0;
    if (LoadJointParam() == 0) {
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Calibration success");
      atomic_calibration_done = 1;
    } else {
      robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "Calibration fail, joint offset value invalid");
      robotkit::Diagnostics::publish("ethercat", -1, 1, "Calibration fail, joint offset value invalid");
      atomic_calibration_done = 0;
    }
  } else if (calibState == 1 && c == -1) {
    calibState = 0;
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Calibration state change, calibration state = -1");
    robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "Calibration fail, calibration state = -1");
    robotkit::Diagnostics::publish("ethercat", -1, 1, "Calibration fail, calibration state = -1");
    atomic_calibration_done = 0;
  }
  fflush(stdout);
}
