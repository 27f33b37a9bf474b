#pragma once
// Motion layer: joint commands -> drive commands, drive feedback -> joint
// states, through the drive family's operation table; power-on sequence;
// calibration hand-over. Hand-over records between threads are fixed-size
// and pass through wait-free triple buffers.
#include <semaphore.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define ECM_MAX_SLOTS 64

enum POWER_SEQ_COMMAND {
  PS_RESET_FAULT = 0,
  PS_SHUTDOWN = 1,
  PS_READY_CHECK = 2,
  PS_FAULT_QUERY = 3,
  PS_SWITCH_ON = 4,
  PS_STATUS_WORD = 5,
  PS_POSITION = 6,
  PS_RAW_POSITION = 7,
  PS_SWITCHED_ON_CHECK = 8,
  PS_POWER_OFF = 9,
  PS_ENABLE_OP = 10,
  PS_OP_ENABLED_CHECK = 11
};

struct ec_power_seq {
  int motorNum;
  const int* motorEnable;
  std::atomic<uint8_t> start;
  std::atomic<uint8_t> powerOffRequest;
  std::atomic<uint8_t> done;
  uint16_t resetWait, resetWaitLimit;
  uint16_t readyWait, readyWaitLimit;
  uint16_t switchOnWait, switchOnWaitLimit;
  uint16_t groupWait, groupPeriod;
  uint16_t finalWait;
  std::atomic<uint16_t> finalWaitLimit;
  std::atomic<uint8_t> errorBits;
  int groupSize;
  std::atomic<uint32_t> errorCode;
  int state;
  int (*getPowerState)(int slot, POWER_SEQ_COMMAND c);
  int (*setPowerCommand)(int slot, POWER_SEQ_COMMAND c);
  void (*pushError)(int slot, int code);
};

void EcPowerSequenceTaskInit(ec_power_seq* s);
int EcPowerSequenceTask(void* s);
// The group counter and count live as long as the process; tests reset them.
void EcPowerSequenceResetGroups();

// One drive's command of a cycle: the motor-side targets and gains, the
// motion mode (0 position/PD, 1 velocity, 2 cyclic position) and the slot's
// constants that turn them into the drive's units. A record, so that no two
// of its numbers can be swapped at a call.
struct ec_drive_command {
  float q = 0, v = 0, tau = 0, kp = 0, kd = 0;
  uint8_t mode = 0;
  int dir = 1;
  int currentLimit = 0;
  float gear = 1.0f, ratio = 1.0f;
};

struct ec_motion {
  std::atomic<uint8_t> faultLatched;
  std::atomic<uint8_t> dampingReached;
  const int* motorOrder;
  const int* motorEnable;
  int motorNum;
  ec_power_seq powerSeq;
  void (*updateRtnFd)(int drive, float* position, float* velocity, float* torque);
  int (*exceptionCheck)(int drive, int slot);
  void (*motionControl)(int drive, const ec_drive_command& c);
  int (*enterDampingMode)(int drive, int dir, float gear, float ratio, float kd);
  int (*getState)(int drive, POWER_SEQ_COMMAND c);
  int (*powerOperation)(int drive, POWER_SEQ_COMMAND c);
  int (*keepMotorStill)(int drive);
  void (*bypassCyclicTask)(int drive);
};

// Fixed-size records handed between threads.
struct EcJointCmdRec {
  int na = 0;
  // Newest joint state handed out when the command arrived: a command can
  // only have been computed from states up to this one.
  uint64_t stateSeq = 0;
  float q[ECM_MAX_SLOTS] = {}, v[ECM_MAX_SLOTS] = {}, tau[ECM_MAX_SLOTS] = {}, kp[ECM_MAX_SLOTS] = {},
        kd[ECM_MAX_SLOTS] = {};
  uint8_t mode[ECM_MAX_SLOTS] = {};
};
struct EcJointStateRec {
  uint64_t seq = 0;  // cycle that produced it
  int na = 0;
  float q[ECM_MAX_SLOTS] = {}, v[ECM_MAX_SLOTS] = {}, tau[ECM_MAX_SLOTS] = {};
};

// Single-reader triple buffer: the reader never waits; writers are
// serialised among themselves (the real-time thread is never a writer of a
// buffer that has another writer).
template <class T>
class TripleBuffer {
 public:
  void write(const T& v) {
    buf_[back_] = v;
    const uint8_t old = mid_.exchange(uint8_t(back_ | kFresh), std::memory_order_acq_rel);
    back_ = old & 3;
  }
  // The newest record into *out; false when nothing new was written since the
  // last read (then *out is untouched).
  bool read(T* out) {
    if (!(mid_.load(std::memory_order_acquire) & kFresh)) return false;
    const uint8_t old = mid_.exchange(front_, std::memory_order_acq_rel);
    front_ = old & 3;
    *out = buf_[front_];
    return true;
  }
  std::mutex& writers() { return writers_; }

 private:
  static constexpr uint8_t kFresh = 4;
  T buf_[3];
  uint8_t back_ = 0, front_ = 1;
  std::atomic<uint8_t> mid_{2};
  std::mutex writers_;
};

// Parameters of the drive file (filled by the middleware side).
extern int MOTOR_NUM;
extern int ENCODER_BIT;
extern std::vector<int> CURRENT_LIMIT, MOTOR_DIR, MOTOR_ORDER, MOTOR_ENABLE;
extern std::vector<float> GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA;
extern int ecmProfileDriveLimit;  // drives the family's table holds (32 or 64)

// Hand-over records.
extern TripleBuffer<EcJointCmdRec> ecmRobotCmd;       // command callbacks -> cycle
extern TripleBuffer<EcJointCmdRec> ecmCalibrationCmd; // calibration callbacks -> cycle
extern TripleBuffer<EcJointStateRec> ecmRobotState;   // cycle -> publishing thread
extern sem_t ecmStateReady;                           // posted by the cycle per state
extern std::atomic<uint8_t> myAppWorkPdRunning;
extern std::atomic<int8_t> atomic_calibration_initialized;
extern std::atomic<int8_t> atomic_calibration_done;
extern std::atomic<uint64_t> ecmRobotCmdsReceived;  // robot commands taken by the callback
extern std::atomic<uint8_t> ecmCalibrationHeard;    // a "calibration" diagnostic arrived
extern std::atomic<uint8_t> atomic_motion_sync;
extern std::atomic<uint8_t> atomic_motor_initialized;
extern ec_motion* EcMotionBck;

// Joint offsets and limits: two fixed arrays switched by an atomic index.
void ecmSetCalibration(const double* offset, const double* limit, int n);
double ecmJointOffset(int slot);
double ecmJointLimit(int slot);

void EcMotionInit(ec_motion* m);
int EcMotionGetPowerState(int slot, POWER_SEQ_COMMAND c);
int EcMotionSetPowerCommand(int slot, POWER_SEQ_COMMAND c);
void EcMotionPushError(int slot, int code);
int EcMotionGetEncoderBit();
void EcMotionCyclicTask(void*);
void EcMotionCyclicBypassTask(void*);
void EcMotionSync();
void EcMotionCalibrationSync();
int LoadJointParam();
// Slave that carries drive `drive` (set by the drive profiles; 0 = not on
// the bus, always answered).
void ecmSetDriveSlave(int drive, int slave);
// Sequence number of the newest joint state published (publishing thread).
extern std::atomic<uint64_t> ecmPublishedSeq;
// States a returning slave's joints must have published before a command
// may move them again (a command arriving later was computed from them).
constexpr uint64_t kEcmFreshStates = 20;
// Consecutive cycles without an answer after which a slave counts as silent:
// its joints hold once it answers again, and an "ethercat" warning names it.
constexpr uint32_t kEcmSilentCycles = 10;
// Per slave: 1 while its joints hold after it answered again, until a
// command computed from its fresh state arrives (read by the report).
extern std::atomic<uint8_t> ecmSlaveHolding[ECM_MAX_SLOTS + 1];
// The master's own emergency stop (robotkit/stop_watch.h), set by the
// middleware side once the node runs; the cycle damps every motor while it
// is active.
namespace robotkit {
class StopWatch;
}
extern std::atomic<robotkit::StopWatch*> ecmStopWatch;
// Resets the layer's module state (tests).
void EcMotionResetForTest();
// Publishes the task state (set by the middleware side; may be empty).
extern void (*ecmTaskStateHook)(int state, const char* text);
// Whether the slot table fits `drives` drives: 0, else an ERROR line and
// 0xF103 (checked during the bus configuration).
int ecmCheckSlots(int drives);
