#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/ecbus/ecbus.h"
#include "platform/ecbus/src/frame.h"

namespace ecbus {

// Datagram indices: the shared channel uses 0x00..0x7f, the real-time
// exchange 0x80..0xff, so each channel can tell its replies from the other's.
constexpr uint8_t kRtIndexBase = 0x80;

struct Bus {
  std::unique_ptr<Transport> shared;
  std::unique_ptr<Transport> rt;
  std::mutex mu;        // shared channel: one transaction at a time
  std::mutex mbxMu;     // mailbox exchanges
  uint8_t nextIdx = 0;
  // Real-time exchange state (owned by the one thread that exchanges).
  uint8_t rtNext = 0;
  int rtPending = -1;
  FrameBuilder rtFrame;
  size_t rtLen = 0;
  size_t rtPdOff = 0, rtPdOff2 = 0, rtDcOff = 0, rtStOff = 0;
  bool rtBlock = false, rtDc = false;
  // One datagram (LRW, or LWR and LRD) per slave when the frame holds them,
  // so each slave's answer is known by its own work counter; else one for the
  // whole group, whose inputs count only when the group's count is complete.
  bool rtPerSlave = false;
  int rtPdCount = 0;                 // process-data datagrams in the frame
  uint8_t rtDgSlave[2 * EC_MAXSLAVE]; // slave of each of them (per-slave mode)
  std::atomic<uint8_t> pdOk[EC_MAXSLAVE];
  uint8_t rtBuf[kMaxFrame];
  int64_t lastDc = 0;
  int dcFrames = 0;
  uint16_t pdState = 0;
  uint32_t pdDcDiff = 0;
  uint8_t* iomap = nullptr;
  std::atomic<uint64_t> malformed{0}, stale{0}, foreign{0}, errorsDropped{0};
};
Bus& bus();

// One datagram on the shared channel, resent until answered or the time-out
// (µs) ends. Reads copy the reply into data. Work counter or EC_NOFRAME.
int transact(uint8_t cmd, uint32_t addr, void* data, uint16_t len, int timeout_us);

void pushError(const ec_errort& e);
int64_t monoNs();

}  // namespace ecbus
