#pragma once
// Driver module: bus bring-up, the real-time cycle with its clock lock,
// supervision, diagnosis, statistics and exit.
// The real-time cycle never locks, logs or allocates: commands, calibration
// commands and states cross to and from it as fixed records (64 slots)
// through triple buffers, it keeps its own command in force between new
// ones, and offsets and limits are two arrays switched by an atomic index.
#include <stdint.h>

#include <atomic>
#include <climits>

#include "ethercat/src/ecm_config.h"

// Status codes of the master and the drives.
#define ECM_MOTOR_COMM_TIMEOUT 0xF001
#define ECM_POWER_ON_TIMEOUT 0xF002
#define ECM_DRIVER_ERROR 0xF003
#define ECM_NOT_READY 0xF004
#define ECM_FAULT_STATE 0xF005
#define ECM_WARNING_STATE 0xF006
#define ECM_SERVO_ON_FAILED 0xF007
#define ECM_NIC_INIT 0xF100
#define ECM_NO_SLAVES 0xF101
#define ECM_NOT_PREOP 0xF102
#define ECM_NOT_SAFEOP 0xF103
#define ECM_NOT_OP 0xF104
#define ECM_CABLE 0xF105
#define ECM_NODE_MISSING 0xF106
#define ECM_UNSUPPORTED 0xF107
#define ECM_LINE_CROSSED 0xF108

// Process-wide stop flag, set by the middleware's shutdown callback.
extern std::atomic<uint8_t> ecExited;

// Process image shared with the bus library.
extern uint8_t IOmap[4096];

const char* EcDriverGetStatusCodeText(int code);

int EcDriverCreate(ecat_driver_obj* driver);
int EcDriverLinkLayerInit(ecat_driver_obj* driver);
// Step 6 of the link layer: SII General category of every slave (mailbox
// details, block-LRW, E-bus current).
void EcDriverReadSiiGeneral();
int EcDriverConfiguration(ecat_driver_obj* driver);
int EcDriverPO2SOGroupconfig(uint16_t slave);
int EcDriverLineCrossCheck(ecat_driver_obj* driver);

void* EcDriverRtTask(void* driver);
void EcDriverSyncPID(ecat_driver_obj* driver, int64_t reftime, int64_t period);
void EcDriverPushError(const void* record, int kind);
void EcDriverPopError(ecat_driver_obj* driver, int kind);
// Runs one exchanged cycle's checks (steps 11 and 12 of the loop); exposed
// for tests.
void EcDriverCycleChecks(ecat_driver_obj* driver, int frameIndex, uint16_t pdState, uint32_t pdDcDiff);

void* EcDriverStatusCheck(void* driver);
int EcDriverDiagnosis();
int EcDriverStaticsTask(ecat_driver_obj* driver, int period);
// Slaves that missed cycles since the last call: a WARN naming each, and a
// warning 0xF106, at most once a second per slave (main thread).
void EcDriverStaleReport();
// Cycles each slave did not answer (real-time thread counts, report takes).
extern std::atomic<uint32_t> ecmSlaveMissed[64];
// Set when a slave has missed kEcmSilentCycles cycles in a row.
extern std::atomic<uint8_t> ecmSlaveSilent[64];

// At most one line per period from one place; the lines held back are
// counted and handed to the next line that goes out.
struct EcmRate {
  std::atomic<int64_t> windowStart{INT64_MIN};
  std::atomic<uint32_t> count{0}, suppressed{0};
  bool allow(uint32_t* held = nullptr, int64_t periodMs = 1000, uint32_t burst = 1);
};
int EcDriverExit(ecat_driver_obj* driver, int code);

// Slot table checks against the bus (sizes): 0, or 0xF103 with an ERROR line.
using EcSlotCheck = int (*)(ecat_driver_obj*);
extern EcSlotCheck ecmSlotCheckHook;

// Rings of the real-time cycle (for tests).
struct EcWkcError { int32_t wkc; uint8_t frame; };
struct EcSyncError { int64_t delta; uint8_t frame; };
struct EcDcDiffError { int32_t diff; uint8_t frame; };
struct EcStateError { uint16_t state; uint8_t frame; };
template <class R>
struct EcRing {
  struct Slot {
    std::atomic<uint8_t> used{0};
    R rec{};
  } slot[20];
  uint8_t head = 0;
};
extern EcRing<EcWkcError> EcDriverWkcErrorList;
extern EcRing<EcSyncError> EcDriverSyncErrorList;
extern EcRing<EcDcDiffError> EcDriverDcDiffErrorList;
extern EcRing<EcStateError> EcDriverStateErrorList;
extern int64_t ecmIntegral;
// The print switches of the statistics report.
extern std::atomic<uint8_t> print_perf_switch, print_pdo_switch;
// Published by the exit: the task state "ECM start canceled.".
void ecmPublishTaskState(int state, const char* text);
// Whether the drives are powered: the exit's stop path waits for damping.
extern std::atomic<uint8_t> ecmStopRequest;
