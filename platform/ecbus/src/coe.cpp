// CoE SDO transfers over the slave's mailbox sync managers.
#include <string.h>

#include <mutex>

#include "platform/ecbus/src/coe.h"
#include "platform/ecbus/src/internal.h"

using namespace ecbus;

namespace ecbus {

SdoReply classifySdoReply(const uint8_t* m, uint16_t index, uint8_t sub, SdoReplyInfo* info) {
  const uint16_t len = rd16(m);
  const uint8_t type = m[5] & 0x0f;
  if (type == 0x00 && len >= 4) {  // mailbox error reply
    info->code = rd16(m + kMbxHeader + 2);
    return SdoReply::kMailboxError;
  }
  if (type != 0x03 || len < 2) return SdoReply::kOther;
  const uint16_t coe = rd16(m + kMbxHeader);
  const uint8_t service = uint8_t(coe >> 12);
  if (service == 0x01) {
    info->code = rd16(m + kMbxHeader + 2);
    info->reg = m[kMbxHeader + 4];
    return SdoReply::kEmergency;
  }
  if (service != 0x03 || len < 10) return SdoReply::kOther;
  const uint8_t* sdo = m + kMbxHeader + 2;
  if (rd16(sdo + 1) != index || sdo[3] != sub) return SdoReply::kOther;
  if (sdo[0] == 0x80) {
    info->abort = rd32(sdo + 4);
    return SdoReply::kAbort;
  }
  return SdoReply::kAnswer;
}

bool sdoUploadData(const uint8_t* r, uint16_t rl, const uint8_t** data, int* n, uint32_t* abort) {
  const uint8_t cmd = r[8];
  if ((cmd & 0xe0) != 0x40) {
    *abort = 0x05040001;
    return false;
  }
  if (cmd & 0x02) {  // expedited
    *n = (cmd & 0x01) ? 4 - ((cmd >> 2) & 3) : 4;
    *data = r + 12;
    return true;
  }
  const uint32_t size = rd32(r + 12);
  const uint32_t room = uint32_t(rd16(r)) >= 10 ? uint32_t(rd16(r)) - 10 : 0;
  if (size > room || 16u + size > rl) {
    *abort = 0x05040005;  // would need a segmented transfer
    return false;
  }
  *n = int(size);
  *data = r + 16;
  return true;
}

}  // namespace ecbus

namespace {

void sdoAbort(uint16_t slave, uint16_t index, uint8_t sub, uint32_t code) {
  ec_errort e{};
  e.Time = osal_current_time();
  e.Signal = 1;
  e.Slave = slave;
  e.Index = index;
  e.SubIdx = sub;
  e.Etype = EC_ERR_TYPE_SDO_ERROR;
  e.AbortCode = int32_t(code);
  pushError(e);
}

void mbxError(uint16_t slave, uint16_t type, uint16_t code) {
  ec_errort e{};
  e.Time = osal_current_time();
  e.Signal = 1;
  e.Slave = slave;
  e.Etype = type;
  e.ErrorCode = code;
  pushError(e);
}

bool mbxSend(uint16_t slave, const uint8_t* m, int timeout) {
  const ec_slavet& s = ec_slave[slave];
  const int64_t end = monoNs() + int64_t(timeout) * 1000;
  for (;;) {
    uint8_t st = 0;
    if (ec_FPRD(s.configadr, 0x0805, 1, &st, EC_TIMEOUTRET) > 0 && !(st & 0x08)) break;
    if (monoNs() >= end) return false;
    osal_usleep(50);
  }
  return ec_FPWR(s.configadr, s.mbx_wo, s.mbx_l, m, EC_TIMEOUTRET * 3) > 0;
}

// Next mailbox from the slave, or false at the time-out.
bool mbxReceive(uint16_t slave, uint8_t* m, int timeout) {
  const ec_slavet& s = ec_slave[slave];
  const int64_t end = monoNs() + int64_t(timeout) * 1000;
  for (;;) {
    uint8_t st = 0;
    if (ec_FPRD(s.configadr, 0x080D, 1, &st, EC_TIMEOUTRET) > 0 && (st & 0x08)) {
      if (ec_FPRD(s.configadr, s.mbx_ro, s.mbx_rl, m, EC_TIMEOUTRET * 3) > 0) return true;
    }
    if (monoNs() >= end) return false;
    osal_usleep(50);
  }
}

uint8_t nextCounter(uint16_t slave) {
  ec_slavet& s = ec_slave[slave];
  s.mbx_cnt = uint8_t(s.mbx_cnt % 7 + 1);
  return s.mbx_cnt;
}

// Waits for the SDO answer to (index, sub); emergencies go to the error list.
// 1 answer in m, 0 aborted or failed.
int sdoAnswer(uint16_t slave, uint16_t index, uint8_t sub, uint8_t* m, int timeout) {
  const int64_t end = monoNs() + int64_t(timeout) * 1000;
  for (;;) {
    const int64_t left = (end - monoNs()) / 1000;
    if (left <= 0 || !mbxReceive(slave, m, int(left))) {
      sdoAbort(slave, index, sub, 0x05040000);
      return 0;
    }
    SdoReplyInfo info;
    switch (classifySdoReply(m, index, sub, &info)) {
      case SdoReply::kOther:
        continue;
      case SdoReply::kMailboxError:
        mbxError(slave, EC_ERR_TYPE_MBX_ERROR, info.code);
        return 0;
      case SdoReply::kEmergency: {
        ec_errort e{};
        e.Time = osal_current_time();
        e.Signal = 1;
        e.Slave = slave;
        e.Etype = EC_ERR_TYPE_EMERGENCY;
        e.ErrorCode = info.code;
        e.ErrorReg = info.reg;
        pushError(e);
        continue;
      }
      case SdoReply::kAbort:
        sdoAbort(slave, index, sub, info.abort);
        return 0;
      case SdoReply::kAnswer:
        return 1;
    }
  }
}

bool usable(uint16_t slave) {
  return slave >= 1 && slave <= ec_slavecount && ec_slave[slave].mbx_l >= 16 && ec_slave[slave].mbx_rl >= 16 &&
         ec_slave[slave].mbx_l <= EC_MAXMBX && ec_slave[slave].mbx_rl <= EC_MAXMBX;
}

}  // namespace

int ec_SDOread(uint16 slave, uint16 index, uint8 subindex, boolean CA, int* psize, void* p, int timeout) {
  if (!usable(slave) || !psize || !p) return 0;
  std::lock_guard<std::mutex> lk(bus().mbxMu);
  const ec_slavet& s = ec_slave[slave];
  uint8_t m[EC_MAXMBX] = {};
  wr16(m, 10);
  m[5] = uint8_t(0x03 | (nextCounter(slave) << 4));
  wr16(m + 6, 0x2000);
  m[8] = uint8_t(0x40 | (CA ? 0x10 : 0));
  wr16(m + 9, index);
  m[11] = CA ? 1 : subindex;
  if (!mbxSend(slave, m, timeout)) {
    sdoAbort(slave, index, subindex, 0x05040000);
    return 0;
  }
  uint8_t r[EC_MAXMBX] = {};
  if (!sdoAnswer(slave, index, m[11], r, timeout)) return 0;
  int n = 0;
  const uint8_t* data = nullptr;
  uint32_t abort = 0;
  if (!sdoUploadData(r, s.mbx_rl, &data, &n, &abort)) {
    sdoAbort(slave, index, subindex, abort);
    return 0;
  }
  if (n > *psize) {
    ec_packeterror(slave, index, subindex, 3);  // answer larger than the buffer
    return 0;
  }
  memcpy(p, data, size_t(n));
  *psize = n;
  return 1;
}

int ec_SDOwrite(uint16 slave, uint16 index, uint8 subindex, boolean CA, int psize, const void* p, int timeout) {
  if (!usable(slave) || psize < 0 || (psize > 0 && !p)) return 0;
  std::lock_guard<std::mutex> lk(bus().mbxMu);
  const ec_slavet& s = ec_slave[slave];
  uint8_t m[EC_MAXMBX] = {};
  m[5] = uint8_t(0x03 | (nextCounter(slave) << 4));
  wr16(m + 6, 0x2000);
  wr16(m + 9, index);
  m[11] = CA ? 1 : subindex;
  if (psize <= 4 && psize > 0) {
    wr16(m, 10);
    m[8] = uint8_t(0x23 | ((4 - psize) << 2) | (CA ? 0x10 : 0));
    memcpy(m + 12, p, size_t(psize));
  } else {
    if (16 + psize > s.mbx_l) {
      sdoAbort(slave, index, subindex, 0x05040005);  // would need a segmented transfer
      return 0;
    }
    wr16(m, uint16_t(10 + psize));
    m[8] = uint8_t(0x21 | (CA ? 0x10 : 0));
    wr32(m + 12, uint32_t(psize));
    if (psize) memcpy(m + 16, p, size_t(psize));
  }
  if (!mbxSend(slave, m, timeout)) {
    sdoAbort(slave, index, subindex, 0x05040000);
    return 0;
  }
  uint8_t r[EC_MAXMBX] = {};
  if (!sdoAnswer(slave, index, m[11], r, timeout)) return 0;
  if (r[8] != 0x60) {
    sdoAbort(slave, index, subindex, 0x05040001);
    return 0;
  }
  return 1;
}
