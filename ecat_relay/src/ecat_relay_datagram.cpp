// Board datagrams read into plain records (see board_datagram.h).
#include <cstring>

#include "ecat_relay/include/ecat_relay_node/board_datagram.h"

namespace ecat_relay {

BoardDatagram parseBoardDatagram(const uint8_t* buf, int len) {
  BoardDatagram d;
  if (!buf || len <= 0) return d;
  d.sub_code = packetSubCode(buf, len);
  switch (packetKind(buf, len)) {
    case kBoardInitReply:
      if (len != kBoardInitReplySize) break;
      d.kind = BoardDatagram::kInitReply;
      d.mode = buf[13];
      d.version = getU32(buf + 14);
      break;
    case kBoardState:
      if (len != kBoardStateSize) break;
      d.kind = BoardDatagram::kState;
      d.sequence = buf[4];
      std::memcpy(d.states, buf + kHeaderSize, sizeof d.states);
      break;
    case kBoardScan:
      if (len != kBoardScanSize) break;
      d.kind = BoardDatagram::kScan;
      std::memcpy(d.scan, buf + kHeaderSize, sizeof d.scan);
      break;
    case kBoardFileRequest:
      if (d.sub_code != 0) break;
      d.kind = BoardDatagram::kFileRequest;
      d.whole = len == kBoardFileRequestSize;
      if (d.whole) std::memcpy(d.packet, buf, kBoardFileRequestSize);
      break;
    case kBoardFileState:
      if (d.sub_code != 2) break;
      d.kind = BoardDatagram::kFileState;
      d.whole = len == kBoardFileStateSize;
      if (d.whole) std::memcpy(d.packet, buf, kBoardFileStateSize);
      break;
    case kBoardBootState:
      d.kind = BoardDatagram::kBootState;
      break;
    default:
      break;
  }
  return d;
}

ScanVerdict evaluateScan(const uint8_t scan[9]) {
  if (scan[0] != 1) return ScanVerdict::kIgnore;
  for (int k = 1; k <= 6; ++k)
    if (scan[k] == 0) return ScanVerdict::kLegMissing;
  if (scan[7] == 0 && scan[8] == 0) return ScanVerdict::kPointFoot;
  if (scan[7] == 0 || scan[8] == 0) return ScanVerdict::kEndMissing;
  return ScanVerdict::kEndMotors;
}

ProductVerdict evaluateProducts(const UDP_ROBOT_JOINTSTATE* states, int16_t* c7, int16_t* c8) {
  if (states[6].param_echo != kParamProductCode || states[7].param_echo != kParamProductCode)
    return ProductVerdict::kNotAnswered;
  *c7 = static_cast<int16_t>(states[6].param_value);
  *c8 = static_cast<int16_t>(states[7].param_value);
  if (*c7 == 4 && *c8 == 4) return ProductVerdict::kSoleFoot;
  if (*c7 == 5 && *c8 == 5) return ProductVerdict::kWheelFoot;
  return ProductVerdict::kMismatch;
}

}  // namespace ecat_relay
