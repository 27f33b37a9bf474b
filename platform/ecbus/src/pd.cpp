// Process-data exchange of the real-time thread: one frame per cycle carrying
// the image (LRW, or LWR and LRD), the reference clock's time and the AL status.
#include <stdlib.h>
#include <string.h>

#include "platform/ecbus/src/internal.h"

using namespace ecbus;

namespace {

constexpr int kMaxPdDatagrams = 2 * EC_MAXSLAVE + 2;

uint32_t slaveSpan(const ec_slavet& s) { return s.Obytes > s.Ibytes ? s.Obytes : s.Ibytes; }

// Work counter a slave adds to its own datagram when it processed it.
uint16_t expectedOf(const ec_slavet& s, uint8_t cmd) {
  if (cmd == LRW) return uint16_t((s.Ibytes ? 1 : 0) + (s.Obytes ? 2 : 0));
  if (cmd == LWR) return s.Obytes ? 1 : 0;
  return s.Ibytes ? 1 : 0;  // LRD
}

bool perSlaveFits(bool block, bool dc) {
  size_t need = kEthHeader + kEcHeader + kDgHeader + 2 + kWkcSize;  // AL status
  if (dc) need += kDgHeader + 8 + kWkcSize;
  int n = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    const uint32_t span = slaveSpan(ec_slave[i]);
    if (!span) continue;
    n += block ? 2 : 1;
    need += (block ? 2 : 1) * (kDgHeader + span + kWkcSize);
  }
  return n > 0 && n <= kMaxPdDatagrams - 2 && ec_slavecount < EC_MAXSLAVE && need <= kMaxFrame;
}

void markAll(Bus& B, uint8_t ok) {
  for (auto& f : B.pdOk) f.store(ok, std::memory_order_relaxed);
}

}  // namespace

int ec_send_overlap_processdata(void) {
  Bus& B = bus();
  if (!B.rt) return 0;
  const ec_groupt& g = ec_group[0];
  const uint8_t idx = uint8_t(kRtIndexBase | (B.rtNext & 0x7f));
  B.rtNext = uint8_t((B.rtNext + 1) & 0x7f);
  FrameBuilder& f = B.rtFrame;
  f.start();
  B.rtBlock = g.blockLRW != 0;
  B.rtPdOff = B.rtPdOff2 = B.rtDcOff = 0;
  B.rtDc = ec_slave[0].hasdc && g.DCnext;
  B.rtPdCount = 0;
  B.rtPerSlave = g.logsize && perSlaveFits(B.rtBlock, B.rtDc);
  if (B.rtPerSlave) {
    for (int i = 1; i <= ec_slavecount; ++i) {
      const ec_slavet& s = ec_slave[i];
      const uint32_t span = slaveSpan(s);
      if (!span) continue;
      const size_t off = f.add(B.rtBlock ? LWR : LRW, idx, s.logstart, nullptr, uint16_t(span));
      if (s.Obytes && s.outputs) memcpy(f.buf + off, s.outputs, s.Obytes);
      B.rtDgSlave[B.rtPdCount++] = uint8_t(i);
      if (B.rtBlock) {
        f.add(LRD, idx, s.logstart, nullptr, uint16_t(span));
        B.rtDgSlave[B.rtPdCount++] = uint8_t(i);
      }
    }
  } else if (g.logsize) {
    if (B.rtBlock) {
      B.rtPdOff = f.add(LWR, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
      B.rtPdOff2 = f.add(LRD, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
      B.rtPdCount = 2;
    } else {
      B.rtPdOff = f.add(LRW, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
      B.rtPdCount = 1;
    }
    for (int i = 1; i <= ec_slavecount; ++i) {
      const ec_slavet& s = ec_slave[i];
      if (s.Obytes && s.outputs) memcpy(f.buf + B.rtPdOff + (s.logstart - g.logstartaddr), s.outputs, s.Obytes);
    }
  }
  if (B.rtDc) B.rtDcOff = f.add(FRMW, idx, uint32_t(ec_slave[g.DCnext].configadr) | (0x0910u << 16), nullptr, 8);
  B.rtStOff = f.add(BRD, idx, 0x0130u << 16, nullptr, 2);
  B.rtLen = f.finish();
  if (!B.rt->send(f.buf, B.rtLen)) {
    B.rtPending = -1;
    return 0;
  }
  B.rtPending = idx;
  return 1;
}

int ec_send_processdata(void) { return ec_send_overlap_processdata(); }

int ec_receive_processdata(int timeout, int* frameIndex) {
  Bus& B = bus();
  if (frameIndex) *frameIndex = B.rtPending;
  if (!B.rt || B.rtPending < 0) {
    markAll(B, 0);
    return EC_NOFRAME;
  }
  const int64_t end = monoNs() + int64_t(timeout > 0 ? timeout : 0) * 1000;
  for (;;) {
    const int64_t left = end - monoNs();
    const int n = B.rt->recv(B.rtBuf, sizeof B.rtBuf, timeout > 0 && left > 0 ? int(left / 1000) + 1 : 0);
    if (n <= 0) {
      if (n == 0 && timeout > 0 && monoNs() < end) continue;
      markAll(B, 0);
      return EC_NOFRAME;
    }
    Datagram d[kMaxPdDatagrams];
    int nd = 0;
    if (!parseFrame(B.rtBuf, size_t(n), d, kMaxPdDatagrams, &nd) || nd < 1) {
      B.malformed++;
      continue;
    }
    if (d[0].idx != B.rtPending) {
      if (d[0].idx & kRtIndexBase) B.stale++;
      else B.foreign++;
      continue;
    }
    if (!check_reply(B.rtFrame.buf, B.rtLen, B.rtBuf, size_t(n))) {
      B.malformed++;
      continue;
    }
    const ec_groupt& g = ec_group[0];
    int k = B.rtPdCount;
    int wkc = 0;
    if (B.rtPerSlave) {
      // A slave's inputs are taken only when it answered each of its own
      // datagrams; otherwise its bytes in the frame are what the master sent.
      bool ok[EC_MAXSLAVE];
      for (int i = 0; i <= ec_slavecount; ++i) ok[i] = true;
      for (int j = 0; j < B.rtPdCount; ++j) {
        const int i = B.rtDgSlave[j];
        if (d[j].wkc != expectedOf(ec_slave[i], d[j].cmd)) ok[i] = false;
        if (d[j].cmd != LWR) wkc += d[j].wkc;
      }
      for (int j = 0; j < B.rtPdCount; ++j) {
        const int i = B.rtDgSlave[j];
        const ec_slavet& s = ec_slave[i];
        if (d[j].cmd == LWR) continue;
        if (ok[i] && s.Ibytes && s.inputs) memcpy(s.inputs, B.rtBuf + d[j].dataOff, s.Ibytes);
      }
      for (int i = 1; i <= ec_slavecount; ++i) B.pdOk[i].store(ok[i] ? 1 : 0, std::memory_order_relaxed);
    } else if (g.logsize) {
      const Datagram& in = B.rtBlock ? d[1] : d[0];
      wkc = in.wkc;
      const int expected = B.rtBlock ? g.inputsWKC : g.inputsWKC + 2 * g.outputsWKC;
      const bool complete = wkc == expected;
      if (complete)
        for (int i = 1; i <= ec_slavecount; ++i) {
          const ec_slavet& s = ec_slave[i];
          if (s.Ibytes && s.inputs) memcpy(s.inputs, B.rtBuf + in.dataOff + (s.logstart - g.logstartaddr), s.Ibytes);
        }
      markAll(B, complete ? 1 : 0);
    }
    if (B.rtDc && k < nd) {
      // The reference clock's time only when it answered.
      if (d[k].wkc > 0) {
        ec_DCtime = int64_t(rd64(B.rtBuf + d[k].dataOff));
        const int64_t cycle = ec_slave[g.DCnext].DCcycle;
        if (B.dcFrames > 0 && cycle > 0) {
          const int64_t diff = llabs(ec_DCtime - B.lastDc - cycle);
          B.pdDcDiff = diff > 0x7fffffff ? 0x7fffffffu : uint32_t(diff);
        } else {
          B.pdDcDiff = 0;
        }
        B.lastDc = ec_DCtime;
        B.dcFrames++;
      }
      ++k;
    }
    if (k < nd) B.pdState = rd16(B.rtBuf + d[k].dataOff);
    if (frameIndex) *frameIndex = B.rtPending;
    B.rtPending = -1;
    return wkc;
  }
}

boolean ec_pd_answered(uint16 slave) {
  if (slave < 1 || slave >= EC_MAXSLAVE) return FALSE;
  return bus().pdOk[slave].load(std::memory_order_relaxed) ? TRUE : FALSE;
}

uint16 ec_get_proccessdata_state(void) { return bus().pdState; }

uint32 ec_get_proccessdata_dcdiff(void) { return bus().pdDcDiff; }
