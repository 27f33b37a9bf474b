// Process-data exchange of the real-time thread: one frame per cycle carrying
// the image (LRW, or LWR and LRD), the reference clock's time and the AL status.
#include <stdlib.h>
#include <string.h>

#include "platform/ecbus/src/internal.h"

using namespace ecbus;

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
  if (g.logsize) {
    if (B.rtBlock) {
      B.rtPdOff = f.add(LWR, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
      B.rtPdOff2 = f.add(LRD, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
    } else {
      B.rtPdOff = f.add(LRW, idx, g.logstartaddr, nullptr, uint16_t(g.logsize));
    }
    for (int i = 1; i <= ec_slavecount; ++i) {
      const ec_slavet& s = ec_slave[i];
      if (s.Obytes && s.outputs) memcpy(f.buf + B.rtPdOff + (s.logstart - g.logstartaddr), s.outputs, s.Obytes);
    }
  }
  B.rtDc = ec_slave[0].hasdc && g.DCnext;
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
  if (!B.rt || B.rtPending < 0) return EC_NOFRAME;
  const int64_t end = monoNs() + int64_t(timeout > 0 ? timeout : 0) * 1000;
  for (;;) {
    const int64_t left = end - monoNs();
    const int n = B.rt->recv(B.rtBuf, sizeof B.rtBuf, timeout > 0 && left > 0 ? int(left / 1000) + 1 : 0);
    if (n <= 0) {
      if (n == 0 && timeout > 0 && monoNs() < end) continue;
      return EC_NOFRAME;
    }
    Datagram d[4];
    int nd = 0;
    if (!parseFrame(B.rtBuf, size_t(n), d, 4, &nd) || nd < 1) {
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
    int k = 0;
    int wkc = 0;
    if (g.logsize) {
      const Datagram& in = B.rtBlock ? d[1] : d[0];
      wkc = in.wkc;
      for (int i = 1; i <= ec_slavecount; ++i) {
        const ec_slavet& s = ec_slave[i];
        if (s.Ibytes && s.inputs) memcpy(s.inputs, B.rtBuf + in.dataOff + (s.logstart - g.logstartaddr), s.Ibytes);
      }
      k = B.rtBlock ? 2 : 1;
    }
    if (B.rtDc && k < nd) {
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
      ++k;
    }
    if (k < nd) B.pdState = rd16(B.rtBuf + d[k].dataOff);
    if (frameIndex) *frameIndex = B.rtPending;
    B.rtPending = -1;
    return wkc;
  }
}

uint16 ec_get_proccessdata_state(void) { return bus().pdState; }

uint32 ec_get_proccessdata_dcdiff(void) { return bus().pdDcDiff; }
