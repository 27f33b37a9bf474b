#pragma once
// CiA-402 drive profile: 26-byte output and 16-byte input record per drive.
// Topics carry rad, rad/s and Nm; this profile converts with the slot's gear
// ratio and the encoder resolution (joint rad = counts / (coeff x gear)).
#include <stdint.h>

#include "ethercat/src/ecm_config.h"
#include "ethercat/src/ecm_motion.h"

#define ELMO_MAX_DRIVES 64
#define ELMO_OUT_SIZE 26
#define ELMO_IN_SIZE 16

int ElmoMcPdoPrepare(ecat_driver_obj* d);
void ElmoMcBind(int drive, uint8_t* out, uint8_t* in, int drives, double encoderCoeff, float gear);
void ElmoMcReset();
double ElmoMcEncoderCoeff();
void ElmoMcUpdateRtnFd(int drive, float* position, float* velocity, float* torque);
int ElmoMcExceptionCheck(int drive, int slot);
void ElmoMcMotionControl(int drive, const ec_drive_command& c);
int ElmoMcEntorDamplingMode(int drive, int dir, float gear, float ratio, float kd);
int ElmoMcKeepMotorStill(int drive);
int ElmoMcMotionGetState(int drive, POWER_SEQ_COMMAND c);
int ElmoMcMotionPowerOperation(int drive, POWER_SEQ_COMMAND c);
void ElmoMcBypassCyclicTask(int drive);
