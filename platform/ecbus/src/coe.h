#pragma once
// CoE mailbox replies read without the bus: what a mailbox read off a slave
// means to an SDO exchange, and the data of an upload answer.
#include <cstdint>

namespace ecbus {

constexpr int kMbxHeader = 6;
// The smallest mailbox the exchanges use (header, CoE header, SDO header, size).
constexpr int kMbxMin = 16;

enum class SdoReply {
  kOther,         // not for this exchange: read the next one
  kMailboxError,  // mailbox error reply: `code`
  kEmergency,     // CoE emergency: `code`, `reg`; the answer is still to come
  kAbort,         // SDO abort of this exchange: `abort`
  kAnswer,        // the answer to this exchange
};
struct SdoReplyInfo {
  uint16_t code = 0;
  uint8_t reg = 0;
  uint32_t abort = 0;
};
// `m` holds a whole mailbox of at least kMbxMin bytes.
SdoReply classifySdoReply(const uint8_t* m, uint16_t index, uint8_t sub, SdoReplyInfo* info);

// The data of the upload answer `r` (a mailbox of `rl` bytes, at least
// kMbxMin): true with *data and *n (inside the mailbox), or
// false with the abort code the master reports (0x05040001 not an upload
// answer, 0x05040005 it would need a segmented transfer).
bool sdoUploadData(const uint8_t* r, uint16_t rl, const uint8_t** data, int* n, uint32_t* abort);

}  // namespace ecbus
