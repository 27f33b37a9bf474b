#pragma once
// What a board datagram says, read without touching the bridge's state: the
// receiver dispatches on it, and the bring-up decisions taken from a scan
// result or from the end motors' product codes are pure functions of the
// bytes, so a datagram can be judged before anything acts on it.
#include <cstdint>

#include "ecat_relay/include/ecat_relay_node/records.h"

namespace ecat_relay {

struct BoardDatagram {
  enum Kind { kIgnored, kInitReply, kState, kScan, kFileRequest, kFileState, kBootState };
  Kind kind = kIgnored;
  uint16_t sub_code = 0xFFFF;
  uint8_t mode = 0;       // init reply: 1 process data, 2 boot
  uint32_t version = 0;   // init reply: board firmware version
  uint8_t sequence = 0;   // state: header byte 4
  UDP_ROBOT_JOINTSTATE states[kRecords] = {};
  uint8_t scan[9] = {};   // scan result: status byte, then the flags S1..S8
  // File request/state: the datagram has its kind's exact size and is kept
  // whole in `packet`; otherwise the kept copy is cleared.
  bool whole = false;
  uint8_t packet[kBoardFileStateSize] = {};
};

// The kinds and sizes of the board's datagrams; anything else is kIgnored.
BoardDatagram parseBoardDatagram(const uint8_t* buf, int len);

// A scan result (status byte 1 only) during bring-up.
enum class ScanVerdict {
  kIgnore,      // status byte not 1
  kLegMissing,  // one of S1..S6 is 0
  kPointFoot,   // S7 and S8 both 0
  kEndMissing,  // exactly one of S7, S8 is 0
  kEndMotors,   // both end motors answer: their product codes decide
};
ScanVerdict evaluateScan(const uint8_t scan[9]);

// The end motors' answers (records of slots 7 and 8) to the product code
// query; c7 and c8 are their values as signed numbers.
enum class ProductVerdict { kNotAnswered, kSoleFoot, kWheelFoot, kMismatch };
ProductVerdict evaluateProducts(const UDP_ROBOT_JOINTSTATE* states, int16_t* c7, int16_t* c8);

}  // namespace ecat_relay
