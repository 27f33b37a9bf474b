#pragma once
// Joint-board drive profile: 20-byte output and 16-byte input record per
// motor, several motors per slave.
#include <stdint.h>

#include "ethercat/src/ecm_config.h"
#include "ethercat/src/ecm_motion.h"

#define ZELK_MAX_DRIVES 32
#define ZELK_OUT_SIZE 20
#define ZELK_IN_SIZE 16

int ZelkMcPdoPrepare(ecat_driver_obj* d);
// Points drive `drive` (1-based) at records of the caller's (tests).
void ZelkMcBind(int drive, uint8_t* out, uint8_t* in, int drives);
void ZelkMcReset();
void ZelkMcUpdateRtnFd(int drive, float* position, float* velocity, float* torque);
int ZelkMcExceptionCheck(int drive, int slot);
void ZelkMcMotionControl(int drive, const ec_drive_command& c);
int ZelKMcEntorDamplingMode(int drive, int dir, float gear, float ratio, float kd);
int ZelkMcKeepMotorStill(int drive);
int ZelKMcMotionGetState(int drive, POWER_SEQ_COMMAND c);
int ZelKMcMotionPowerOperation(int drive, POWER_SEQ_COMMAND c);
void ZelkMcBypassCyclicTask(int drive);
void ZelKMcMotionClearMultiTurnEncorder(int driveIndex, int slot);
int ZelKMcMotionCheckMultiTurnEncorder(int driveIndex, int slot);
// Ends a clear request (confirmed or given up): request byte back to 0.
void ZelKMcMotionReleaseMultiTurnEncorder(int driveIndex);
int ZelkMcPdoBypassRead(uint8_t channel, uint8_t drive, uint8_t* buffer, uint16_t length, uint16_t field);
int ZelkMcPdoBypassWrite(uint8_t channel, uint8_t drive, uint8_t* buffer, uint16_t length, uint16_t field);
int ZelkMcDriveCount();
