// CiA-402 drive profile.
#include "ethercat/Elmo/elmo_mc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ethercat/src/ecm_sat.h"
#include "platform/ecbus/ecbus.h"
#include "robotkit/mtrace.h"

namespace {
uint8_t* outRec[ELMO_MAX_DRIVES + 1];
uint8_t* inRec[ELMO_MAX_DRIVES + 1];
uint8_t target_bck[ELMO_MAX_DRIVES + 1][ELMO_OUT_SIZE];
uint8_t val_bck[ELMO_MAX_DRIVES + 1][ELMO_IN_SIZE];
uint16_t lastWarn[ELMO_MAX_DRIVES + 1], lastFault[ELMO_MAX_DRIVES + 1];
float driveGear[ELMO_MAX_DRIVES + 1];
int driveCount = 0;
double encoder_coeff = 131072.0 / (2.0 * M_PI);

inline bool valid(int drive) { return drive >= 1 && drive <= driveCount && outRec[drive] && inRec[drive]; }
inline double gearOf(int drive) { return driveGear[drive] != 0.0f ? driveGear[drive] : 1.0; }
inline int32_t posActual(int drive) { return int32_t(ecmGet32(inRec[drive])); }
inline int32_t velActual(int drive) { return int32_t(ecmGet32(inRec[drive] + 10)); }
inline uint16_t statusWord(int drive) { return ecmGet16(inRec[drive] + 6); }
inline uint16_t errorCode(int drive) { return ecmGet16(inRec[drive] + 14); }

void hold(int drive) {
  uint8_t* o = outRec[drive];
  ecmPut32(o, uint32_t(posActual(drive)));
  ecmPut32(o + 4, 0);
  ecmPut16(o + 8, 0);
  ecmPut16(o + 10, 200);
  ecmPut16(o + 14, 10);
  ecmPut32(o + 16, 0);
  ecmPut32(o + 20, 0);
  ecmPut16(o + 24, 0);
  uint8_t* b = target_bck[drive];
  memcpy(b, o, 12);
  memcpy(b + 14, o + 14, 12);
}

void controlWord(int drive, uint16_t cw) { ecmPut16(outRec[drive] + 12, cw); }
}  // namespace

void ElmoMcReset() {
  memset(outRec, 0, sizeof outRec);
  memset(inRec, 0, sizeof inRec);
  memset(target_bck, 0, sizeof target_bck);
  memset(val_bck, 0, sizeof val_bck);
  memset(lastWarn, 0, sizeof lastWarn);
  memset(lastFault, 0, sizeof lastFault);
  for (float& g : driveGear) g = 1.0f;
  driveCount = 0;
}

double ElmoMcEncoderCoeff() { return encoder_coeff; }

void ElmoMcBind(int drive, uint8_t* out, uint8_t* in, int drives, double coeff, float gear) {
  if (drive < 1 || drive > ELMO_MAX_DRIVES) return;
  outRec[drive] = out;
  inRec[drive] = in;
  driveGear[drive] = gear;
  driveCount = drives > ELMO_MAX_DRIVES ? ELMO_MAX_DRIVES : drives;
  encoder_coeff = coeff;
}

int ElmoMcPdoPrepare(ecat_driver_obj* d) {
  if (!d) return -1;
  printf("Calling Elmo PDO prepare, rsize=%d, wsize=%d, su=%d, s=%d.\r\n", ELMO_IN_SIZE, ELMO_OUT_SIZE, d->syncUnit,
         d->slaveCount);
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__,
                   "Calling Elmo PDO prepare, rsize=%d, wsize=%d, su=%d, s=%d.", ELMO_IN_SIZE, ELMO_OUT_SIZE,
                   d->syncUnit, d->slaveCount);
  int total = d->slaveCount * d->syncUnit;
  if (total > ELMO_MAX_DRIVES) total = ELMO_MAX_DRIVES;
  driveCount = total;
  for (int s = 1; s <= d->slaveCount; ++s)
    for (int u = 0; u < d->syncUnit; ++u) {
      const int drive = (s - 1) * d->syncUnit + u + 1;
      if (drive > ELMO_MAX_DRIVES) continue;
      outRec[drive] = ec_slave[s].outputs ? ec_slave[s].outputs + ELMO_OUT_SIZE * u : nullptr;
      inRec[drive] = ec_slave[s].inputs ? ec_slave[s].inputs + ELMO_IN_SIZE * u : nullptr;
      ecmSetDriveSlave(drive, s);
    }
  for (int i = 1; i <= ELMO_MAX_DRIVES; ++i) driveGear[i] = 1.0f;
  for (int i = 0; i < MOTOR_NUM; ++i) {
    const int drive = MOTOR_ORDER[size_t(i)];
    if (drive >= 1 && drive <= ELMO_MAX_DRIVES) driveGear[drive] = GEAR_RATIO[size_t(i)];
  }
  encoder_coeff = ldexp(1.0, EcMotionGetEncoderBit()) / (2.0 * M_PI);
  return 0;
}

void ElmoMcUpdateRtnFd(int drive, float* position, float* velocity, float* torque) {
  if (!valid(drive)) return;
  const double k = encoder_coeff * gearOf(drive);
  *position = float(posActual(drive) / k);
  *velocity = float(velActual(drive) / k);
  *torque = float(int16_t(ecmGet16(inRec[drive] + 4)));
  memcpy(val_bck[drive], inRec[drive], ELMO_IN_SIZE);
}

int ElmoMcExceptionCheck(int drive, int slot) {
  if (!valid(drive)) return 0;
  const uint16_t s = statusWord(drive), e = errorCode(drive);
  if ((s & 0x80) && e != 0 && e != lastWarn[drive]) {
    lastWarn[drive] = e;
    ec_packeterror(uint16(slot + 1), 2, 1, e);
  }
  if ((s & 0x08) && e != 0 && e != lastFault[drive]) {
    lastFault[drive] = e;
    ec_packeterror(uint16(slot + 1), 1, 1, e);
  }
  return (s & 0x08) ? 1 : 0;
}

void ElmoMcMotionControl(int drive, const ec_drive_command& c) {
  const float q = c.q, v = c.v, tau = c.tau, kp = c.kp, kd = c.kd, gear = c.gear, ratio = c.ratio;
  const uint8_t mode = c.mode;
  const int dir = c.dir, currentLimit = c.currentLimit;
  if (!valid(drive)) return;
  uint8_t* o = outRec[drive];
  const double d = dir, qd = double(q) * d, vd = double(v) * d;
  const double g = gear != 0.0f ? double(gear) : 1.0;
  const double k = encoder_coeff * g;
  switch (mode) {
    case 0: {
      const double p = posActual(drive) / k, w = velActual(drive) / k;
      ecmPut16(o + 14, 10);
      ecmPut16(o + 10, ecmSat<uint16_t>(currentLimit));
      ecmPut16(o + 8, uint16_t(ecmSat<int16_t>(d * tau / ratio)));
      ecmPut16(o + 24, uint16_t(ecmSat<int16_t>((kp * (qd - p) + kd * (vd - w)) / ratio)));
      break;
    }
    case 1:
      ecmPut16(o + 14, 9);
      ecmPut16(o + 10, ecmSat<uint16_t>(currentLimit));
      ecmPut32(o + 4, uint32_t(ecmSat<int32_t>(vd * k)));
      ecmPut32(o + 20, 0);
      ecmPut16(o + 24, uint16_t(ecmSat<int16_t>(tau / ratio)));
      break;
    case 2:
      ecmPut16(o + 14, 8);
      ecmPut16(o + 10, ecmSat<uint16_t>(currentLimit));
      ecmPut32(o, uint32_t(ecmSat<int32_t>(qd * k)));
      ecmPut32(o + 20, uint32_t(ecmSat<int32_t>(vd * k)));
      ecmPut32(o + 16, 0);
      ecmPut16(o + 24, uint16_t(ecmSat<int16_t>(d * tau / ratio)));
      break;
    default:
      return;
  }
  uint8_t* b = target_bck[drive];
  memcpy(b, o, 12);
  memcpy(b + 14, o + 14, 12);
}

int ElmoMcEntorDamplingMode(int drive, int dir, float gear, float ratio, float kd) {
  if (!valid(drive)) return 1;
  uint8_t* o = outRec[drive];
  const double g = gear != 0.0f ? double(gear) : 1.0;
  const double w = velActual(drive) / (encoder_coeff * g);
  ecmPut16(o + 14, 10);
  ecmPut32(o + 4, 0);
  ecmPut32(o, uint32_t(posActual(drive)));
  ecmPut16(o + 8, uint16_t(ecmSat<int16_t>(-(double(dir) * kd * w) / ratio)));
  ecmPut32(o + 16, 0);
  ecmPut32(o + 20, 0);
  ecmPut16(o + 24, 0);
  uint8_t* b = target_bck[drive];
  memcpy(b, o, 12);
  memcpy(b + 14, o + 14, 12);
  return 1;
}

int ElmoMcKeepMotorStill(int drive) {
  if (!valid(drive)) return 1;
  hold(drive);
  return 1;
}

int ElmoMcMotionGetState(int drive, POWER_SEQ_COMMAND c) {
  if (!valid(drive)) return -1;
  switch (c) {
    case PS_STATUS_WORD: return statusWord(drive);
    case PS_POSITION: return int(int32_t(ecmGet32(val_bck[drive])) / encoder_coeff);
    case PS_RAW_POSITION: return posActual(drive);
    default: return 0;
  }
}

int ElmoMcMotionPowerOperation(int drive, POWER_SEQ_COMMAND c) {
  if (!valid(drive)) return c == PS_SWITCHED_ON_CHECK ? 1 : 0;
  const uint16_t s = statusWord(drive), e = errorCode(drive);
  switch (c) {
    case PS_RESET_FAULT:
      if (s & 0x08) controlWord(drive, 0x80);
      return 0;
    case PS_SHUTDOWN:
      controlWord(drive, 6);
      return 0;
    case PS_READY_CHECK:
      if (s & 0x08) return e ? e : 0xF005;
      if (s & 0x80) return e ? e : 0xF006;
      if (!(s & 0x01)) return 0xF004;
      return 0;
    case PS_FAULT_QUERY:
      if (s & 0x08) return e ? e : 0xF005;
      if (s & 0x80) return e ? e : 0xF006;
      return 0;
    case PS_SWITCH_ON:
      if (s & 0x01) controlWord(drive, 7);
      return 0;
    case PS_SWITCHED_ON_CHECK: return (s & 0x02) ? 1 : 0;
    case PS_POWER_OFF:
      hold(drive);
      controlWord(drive, 6);
      return 0;
    case PS_ENABLE_OP:
      hold(drive);
      if (s & 0x02) controlWord(drive, 0x0F);
      return 0;
    case PS_OP_ENABLED_CHECK:
      hold(drive);
      return (s & 0x04) ? 1 : 0;
    default: return 0;
  }
}

void ElmoMcBypassCyclicTask(int drive) {
  if (!valid(drive)) return;
  memcpy(outRec[drive], target_bck[drive], ELMO_OUT_SIZE);
}
