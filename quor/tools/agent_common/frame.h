#pragma once
// The broker's frame: start mark FF B9, length L (uint32, caller id plus
// payload), length check, topic id (uint32), 32-byte caller id, payload,
// topic check. A frame is payload + 44 bytes. Check bytes are the
// complement of the low byte of the sum of the four bytes they cover.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor {
namespace frame {

constexpr uint8_t kStart0 = 0xFF;
constexpr uint8_t kStart1 = 0xB9;
constexpr uint32_t kOverhead = 44;
constexpr uint32_t kHeader = 11;
constexpr uint32_t kCallerId = 32;

uint8_t checkByte(const uint8_t* four);
inline bool checkGood(const uint8_t* four, uint8_t check) {
  unsigned sum = four[0] + four[1] + four[2] + four[3] + check;
  return (sum & 0xFF) == 0xFF;
}

// The whole frame for a payload; the caller has checked the size limit.
std::vector<uint8_t> build(const uint8_t* payload, uint32_t length, uint32_t topic_id,
                           const std::string& caller_id);

// One complete frame found by a reader: `body` holds L bytes (caller id,
// then payload).
struct Found {
  uint32_t topic_id = 0;
  uint32_t length = 0;
  const uint8_t* body = nullptr;
};

enum class UnitCheck { Good, Dropped, BadChecksum };

// Checks one datagram, reassembled message or websocket message of n bytes.
// Dropped: too short, no start mark, bad length check, or L + 12 > n.
// BadChecksum: `out` has the topic id and L for the log line.
UnitCheck checkUnit(const uint8_t* data, size_t n, Found* out);

// Finds frames in a TCP byte stream. The owner asks how many bytes to read
// next (one per header byte, the rest of the body in one go), reads at
// most that many and feeds them in.
class StreamParser {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void onFrame(const Found& frame) = 0;
    virtual void onBadChecksum(uint32_t topic_id, uint32_t length) = 0;
  };

  explicit StreamParser(uint32_t body_capacity);

  // Bytes to read next; an announced length above the body capacity
  // abandons the frame and the parser looks for a start mark again.
  uint32_t wanted();
  // `n` is at most wanted(); may call the sink once.
  void feed(const uint8_t* data, uint32_t n, Sink& sink);
  int state() const { return state_; }
  // Where the next body bytes go while a body is read (null otherwise), so
  // the owner can read them in place; then feed(bodyTarget(), n, sink).
  uint8_t* bodyTarget() { return state_ == 11 ? body_.get() + position_ : nullptr; }
  // Bytes the body buffer holds now (it grows to a frame and shrinks back
  // after one larger than kKeptBody).
  size_t bodyBytes() const { return body_size_; }
  static constexpr uint32_t kKeptBody = 64 * 1024;

 private:
  void onByte(uint8_t b, Sink& sink);
  void reserveBody(uint32_t length);

  std::unique_ptr<uint8_t[]> body_;
  size_t body_size_ = 0;
  uint32_t capacity_;
  // Bytes of the current header from its first start byte on: a header that
  // fails its length check is searched again for a start mark.
  uint8_t header_[frame::kHeader] = {};
  uint32_t header_len_ = 0;
  int state_ = 0;
  uint32_t want_ = 1;
  uint32_t length_ = 0;
  uint32_t topic_ = 0;
  uint32_t sum_ = 0;
  uint32_t position_ = 0;
};

}  // namespace frame
}  // namespace quor
