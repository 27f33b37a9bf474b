// Joint-board drive profile.
#include "ethercat/Zelk/zelk_mc.h"

#include <stdio.h>
#include <string.h>

#include "ethercat/Zelk/zelk_board.h"
#include "ethercat/src/ecm_sat.h"
#include "platform/ecbus/ecbus.h"
#include "robotkit/mtrace.h"

namespace {
uint8_t* outRec[ZELK_MAX_DRIVES + 1];
uint8_t* inRec[ZELK_MAX_DRIVES + 1];
uint8_t target_bck[ZELK_MAX_DRIVES + 1][ZELK_OUT_SIZE];
uint8_t val_bck[ZELK_MAX_DRIVES + 1][ZELK_IN_SIZE];
uint16_t lastWarn[ZELK_MAX_DRIVES + 1], lastFault[ZELK_MAX_DRIVES + 1];
int driveCount = 0;
uint32_t commErrorCount = 0;

inline bool valid(int drive) { return drive >= 1 && drive <= driveCount && outRec[drive] && inRec[drive]; }

void hold(int drive) {
  uint8_t* o = outRec[drive];
  const uint8_t* in = inRec[drive];
  ecmPut16(o + 2, 0);
  o[16] = 12;
  memcpy(o + 4, in + 4, 4);
  ecmPut16(o + 8, 0);
}

void controlWord(int drive, uint16_t cw) {
  ecmPut16(outRec[drive], cw);
  ecmPut16(target_bck[drive], cw);
}
}  // namespace

void ZelkMcReset() {
  memset(outRec, 0, sizeof outRec);
  memset(inRec, 0, sizeof inRec);
  memset(target_bck, 0, sizeof target_bck);
  memset(val_bck, 0, sizeof val_bck);
  memset(lastWarn, 0, sizeof lastWarn);
  memset(lastFault, 0, sizeof lastFault);
  driveCount = 0;
  commErrorCount = 0;
}

void ZelkMcBind(int drive, uint8_t* out, uint8_t* in, int drives) {
  if (drive < 1 || drive > ZELK_MAX_DRIVES) return;
  outRec[drive] = out;
  inRec[drive] = in;
  driveCount = drives > ZELK_MAX_DRIVES ? ZELK_MAX_DRIVES : drives;
}

int ZelkMcDriveCount() { return driveCount; }

int ZelkMcPdoPrepare(ecat_driver_obj* d) {
  printf("Calling Zelk PDO prepare.\r\n");
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Calling Zelk PDO prepare.");
  if (!d) return -1;
  int total = d->slaveCount * d->syncUnit;
  if (total > ZELK_MAX_DRIVES) total = ZELK_MAX_DRIVES;
  driveCount = total;
  for (int s = 1; s <= d->slaveCount; ++s)
    for (int u = 0; u < d->syncUnit; ++u) {
      const int drive = (s - 1) * d->syncUnit + u + 1;
      if (drive > ZELK_MAX_DRIVES) continue;
      outRec[drive] = ec_slave[s].outputs ? ec_slave[s].outputs + ZELK_OUT_SIZE * u : nullptr;
      inRec[drive] = ec_slave[s].inputs ? ec_slave[s].inputs + ZELK_IN_SIZE * u : nullptr;
      ecmSetDriveSlave(drive, s);
    }
  return 0;
}

void ZelkMcUpdateRtnFd(int drive, float* position, float* velocity, float* torque) {
  if (!valid(drive)) return;
  const uint8_t* in = inRec[drive];
  *position = float(int32_t(ecmGet32(in + 4)) * 0.0001);
  *velocity = float(int16_t(ecmGet16(in + 8)) * 0.01);
  *torque = float(int16_t(ecmGet16(in + 2)) * 0.01);
  memcpy(val_bck[drive], in, ZELK_IN_SIZE);
}

int ZelkMcExceptionCheck(int drive, int slot) {
  if (!valid(drive)) return 0;
  const uint8_t* in = inRec[drive];
  const uint16_t s = ecmGet16(in);
  const uint16_t e = ecmGet16(in + 10);
  if (e == 1) {
    if (++commErrorCount <= 1000) return 0;
    commErrorCount = 0;
  }
  if ((s & 0x80) && e != 0) {
    uint16_t code = (e & 0x04) ? 0xF009 : (e & 0x01) ? 0xF00B : (e & 0x02) ? 0xF00D : e;
    if (code != lastWarn[drive]) {
      lastWarn[drive] = code;
      ec_packeterror(uint16(slot + 1), 2, 1, code);
    }
  }
  if (s & 0x08) {
    if (e != 0) {
      uint16_t code = (e & 0x01)   ? 0xF001
                      : (e & 0x02) ? 0xF009
                      : (e & 0x08) ? 0xF00A
                      : (e & 0x10) ? 0xF00B
                      : (e & 0x20) ? 0xF00C
                                   : e;
      if (code != lastFault[drive]) {
        lastFault[drive] = code;
        ec_packeterror(uint16(slot + 1), 1, 1, code);
      }
    }
    return 1;
  }
  return 0;
}

void ZelkMcMotionControl(int drive, const ec_drive_command& c) {
  const float q = c.q, v = c.v, tau = c.tau, kp = c.kp, kd = c.kd, gear = c.gear, ratio = c.ratio;
  const uint8_t mode = c.mode;
  const int dir = c.dir, currentLimit = c.currentLimit;
  (void)gear;
  if (!valid(drive)) return;
  uint8_t* o = outRec[drive];
  const float d = float(dir);
  ecmPut32(o + 4, uint32_t(ecmSat<int32_t>(double(q * 10000.0f * d))));
  ecmPut16(o + 8, uint16_t(ecmSat<int16_t>(double(v * 100.0f * d))));
  const int16_t t = ecmSat<int16_t>(double(tau * 100.0f * d));
  ecmPut16(o + 2, uint16_t(ecmSat<int16_t>(double(float(t) / ratio))));
  ecmPut16(o + 10, uint16_t(ecmSat<int16_t>(double(kp * 10.0f / ratio))));
  ecmPut16(o + 12, uint16_t(ecmSat<int16_t>(double(kd * 10.0f / ratio))));
  ecmPut16(o + 14, uint16_t(ecmSat<uint16_t>(double(currentLimit))));
  if (mode == 0) o[16] = 10;
  else if (mode == 1) o[16] = 9;
  else if (mode == 2) o[16] = 8;
  memcpy(o + 17, target_bck[drive] + 17, 3);
  memcpy(target_bck[drive] + 2, o + 2, 15);
}

int ZelKMcEntorDamplingMode(int drive, int dir, float gear, float ratio, float kd) {
  if (!valid(drive)) return 1;
  uint8_t* o = outRec[drive];
  const uint8_t* in = inRec[drive];
  o[16] = 12;
  memcpy(o + 4, in + 4, 4);
  ecmPut16(o + 8, 0);
  const float vel = float(int16_t(ecmGet16(in + 8)));
  const float ff = -(float(dir) * kd * (vel / gear) * ratio);
  ecmPut16(o + 2, uint16_t(ecmSat<int16_t>(double(ff))));
  return 1;
}

int ZelkMcKeepMotorStill(int drive) {
  if (!valid(drive)) return 1;
  hold(drive);
  return 1;
}

int ZelKMcMotionGetState(int drive, POWER_SEQ_COMMAND c) {
  if (!valid(drive)) return -1;
  switch (c) {
    case PS_STATUS_WORD: return ecmGet16(inRec[drive]);
    case PS_POSITION: return int(int32_t(ecmGet32(val_bck[drive] + 4)) * 0.0001);
    case PS_RAW_POSITION: return int32_t(ecmGet32(inRec[drive] + 4));
    default: return 0;
  }
}

int ZelKMcMotionPowerOperation(int drive, POWER_SEQ_COMMAND c) {
  if (!valid(drive)) return c == PS_OP_ENABLED_CHECK ? 1 : 0;
  const uint16_t s = ecmGet16(inRec[drive]);
  const uint16_t e = ecmGet16(inRec[drive] + 10);
  switch (c) {
    case PS_RESET_FAULT:
      if (s & 0x08) controlWord(drive, 0x80);
      return 0;
    case PS_SHUTDOWN:
      controlWord(drive, 0);
      return 0;
    case PS_READY_CHECK:
    case PS_FAULT_QUERY:
      if (e == 1) return 0;
      if (s & 0x08) return e ? e : 0xF005;
      if (s & 0x80) return e ? e : 0xF006;
      return 0;
    case PS_SWITCHED_ON_CHECK: return 1;
    case PS_POWER_OFF:
      hold(drive);
      return 0;
    case PS_ENABLE_OP:
      hold(drive);
      controlWord(drive, 0x800);
      return 0;
    case PS_OP_ENABLED_CHECK:
      hold(drive);
      return (s & 0x100) ? 1 : 0;
    default: return 0;
  }
}

void ZelkMcBypassCyclicTask(int drive) {
  if (!valid(drive)) return;
  memcpy(outRec[drive], target_bck[drive], ZELK_OUT_SIZE);
}

void ZelKMcMotionClearMultiTurnEncorder(int driveIndex, int slot) {
  (void)slot;
  const int drive = driveIndex + 1;
  if (!valid(drive)) return;
  uint8_t req[3] = {3, uint8_t(kZelkClearGuard & 0xff), uint8_t(kZelkClearGuard >> 8)};
  // Also into the backup, so motion commands keep carrying the request.
  memcpy(target_bck[drive] + 17, req, 3);
  memcpy(outRec[drive] + 17, req, 3);
}

void ZelKMcMotionReleaseMultiTurnEncorder(int driveIndex) {
  const int drive = driveIndex + 1;
  if (!valid(drive)) return;
  uint8_t zero[3] = {0, 0, 0};
  memcpy(target_bck[drive] + 17, zero, 3);
  memcpy(outRec[drive] + 17, zero, 3);
}

int ZelKMcMotionCheckMultiTurnEncorder(int driveIndex, int slot) {
  (void)slot;
  const int drive = driveIndex + 1;
  if (!valid(drive)) return 0;
  const uint8_t* in = inRec[drive];
  return in[13] == 3 && ecmGet16(in + 14) == kZelkClearConfirm ? 1 : 0;
}

int ZelkMcPdoBypassRead(uint8_t channel, uint8_t drive, uint8_t* buf, uint16_t length, uint16_t field) {
  (void)channel;
  if (!valid(drive) || !buf) return 0;
  const uint8_t* in = inRec[drive];
  const uint8_t* o = outRec[drive];
  switch (field) {
    case 0: memcpy(buf, in, 2); break;
    case 1: memcpy(buf, o, 2); break;
    case 2: memcpy(buf, in + 10, 2); break;
    case 3: memcpy(buf, o + 4, 4); break;
    case 4: memcpy(buf, o + 8, 2); break;
    case 5: memcpy(buf, o + 2, 2); break;
    case 6: memcpy(buf, in + 4, 4); break;
    case 7: memcpy(buf, in + 8, 2); break;
    case 8: memcpy(buf, in + 2, 2); break;
    case 9: memcpy(buf, o + 10, 2); break;
    case 10: memcpy(buf, o + 12, 2); break;
    case 11: memcpy(buf, o + 14, 2); break;
    case 12: buf[0] = o[16]; break;
    case 13: buf[0] = in[12]; break;
    case 14: buf[0] = o[17]; break;
    case 15: memcpy(buf, in + 13, length > 3 ? 3 : length); break;
    case 16: memcpy(buf, in + 14, 2); break;
    default: break;
  }
  return 0;
}

int ZelkMcPdoBypassWrite(uint8_t channel, uint8_t drive, uint8_t* buf, uint16_t length, uint16_t field) {
  (void)channel;
  (void)length;
  if (!valid(drive) || !buf) return 0;
  uint8_t* b = target_bck[drive];
  switch (field) {
    case 1: memcpy(b, buf, 2); break;
    case 3: memcpy(b + 4, buf, 4); break;
    case 4: memcpy(b + 8, buf, 2); break;
    case 5: memcpy(b + 2, buf, 2); break;
    case 9: memcpy(b + 10, buf, 2); break;
    case 10: memcpy(b + 12, buf, 2); break;
    case 11: memcpy(b + 14, buf, 2); break;
    case 12: b[16] = buf[0]; break;
    case 14: b[17] = buf[0]; break;
    default: break;
  }
  return 0;
}
