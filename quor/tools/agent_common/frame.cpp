#include "quor/tools/agent_common/frame.h"

#include <algorithm>
#include <cstring>

#include "quor/os/core.h"

namespace quor {
namespace frame {

uint8_t checkByte(const uint8_t* four) {
  unsigned sum = four[0] + four[1] + four[2] + four[3];
  return static_cast<uint8_t>(~sum & 0xFF);
}

namespace {
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

std::vector<uint8_t> build(const uint8_t* payload, uint32_t length, uint32_t topic_id,
                           const std::string& caller_id) {
  std::vector<uint8_t> out(static_cast<size_t>(length) + kOverhead);
  uint8_t* p = out.data();
  p[0] = kStart0;
  p[1] = kStart1;
  put32(p + 2, length + kCallerId);
  p[6] = checkByte(p + 2);
  put32(p + 7, topic_id);
  quor::setCallerId(p + kHeader, static_cast<int>(length + kCallerId + 1), caller_id);
  if (length) std::memcpy(p + kHeader + kCallerId, payload, length);
  p[kHeader + kCallerId + length] = checkByte(p + 7);
  return out;
}

UnitCheck checkUnit(const uint8_t* data, size_t n, Found* out) {
  if (n < kOverhead || data[0] != kStart0 || data[1] != kStart1) return UnitCheck::Dropped;
  if (!checkGood(data + 2, data[6])) return UnitCheck::Dropped;
  const uint32_t length = get32(data + 2);
  // The unit must hold the body and the topic check: L + 12 bytes.
  if (static_cast<uint64_t>(length) + kHeader >= n) return UnitCheck::Dropped;
  out->topic_id = get32(data + 7);
  out->length = length;
  out->body = data + kHeader;
  if (!checkGood(data + 7, data[kHeader + length])) return UnitCheck::BadChecksum;
  return UnitCheck::Good;
}

StreamParser::StreamParser(uint32_t body_capacity) : capacity_(body_capacity) {
  reserveBody(std::min(body_capacity, kKeptBody));
}

void StreamParser::reserveBody(uint32_t length) {
  if (length <= body_size_ && body_) return;
  body_.reset(new uint8_t[length ? length : 1]);
  body_size_ = length;
}

uint32_t StreamParser::wanted() {
  if (want_ > capacity_) {
    state_ = 0;
    want_ = 1;
  }
  return want_;
}

void StreamParser::feed(const uint8_t* data, uint32_t n, Sink& sink) {
  if (n == 0) return;
  if (state_ == 11) {
    if (n > length_ - position_) n = length_ - position_;
    uint8_t* target = body_.get() + position_;
    if (data != target) std::memmove(target, data, n);
    position_ += n;
    if (position_ == length_) {
      state_ = 12;
      want_ = 1;
    } else {
      want_ = length_ - position_;
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) onByte(data[i], sink);
}

void StreamParser::onByte(uint8_t b, Sink& sink) {
  sum_ += b;
  if (state_ >= 1 && state_ <= 10 && header_len_ < kHeader) header_[header_len_++] = b;
  switch (state_) {
    case 0:
      if (b == kStart0) {
        state_ = 1;
        header_[0] = b;
        header_len_ = 1;
      }
      break;
    case 1:
      // A 0xFF here may itself begin the start mark (a stray byte before it).
      if (b == kStart0) {
        header_len_ = 1;
      } else {
        state_ = b == kStart1 ? 2 : 0;
      }
      break;
    case 2:
      length_ = b;
      sum_ = b;
      position_ = 0;
      state_ = 3;
      break;
    case 3: length_ += uint32_t(b) << 8; state_ = 4; break;
    case 4: length_ += uint32_t(b) << 16; state_ = 5; break;
    case 5: length_ += uint32_t(b) << 24; state_ = 6; break;
    case 6:
      if ((sum_ & 0xFF) == 0xFF) {
        state_ = 7;
      } else {
        // Not a header after all: the next start mark may lie inside it.
        uint8_t replay[kHeader];
        const uint32_t n = header_len_;
        std::memcpy(replay, header_, n);
        state_ = 0;
        header_len_ = 0;
        for (uint32_t i = 1; i < n; ++i) onByte(replay[i], sink);
      }
      break;
    case 7:
      topic_ = b;
      sum_ = b;
      state_ = 8;
      break;
    case 8: topic_ += uint32_t(b) << 8; state_ = 9; break;
    case 9: topic_ += uint32_t(b) << 16; state_ = 10; break;
    case 10:
      topic_ += uint32_t(b) << 24;
      if (length_ == 0) {
        state_ = 12;
        want_ = 1;
      } else {
        state_ = 11;
        want_ = length_;
        if (length_ <= capacity_) reserveBody(length_);
      }
      break;
    case 12:
      state_ = 0;
      want_ = 1;
      if ((sum_ & 0xFF) == 0xFF) {
        Found f;
        f.topic_id = topic_;
        f.length = length_;
        f.body = body_.get();
        sink.onFrame(f);
      } else {
        sink.onBadChecksum(topic_, length_);
      }
      // A large frame's buffer is given back rather than kept per session.
      if (body_size_ > kKeptBody) {
        body_.reset();
        body_size_ = 0;
        reserveBody(std::min(capacity_, kKeptBody));
      }
      break;
    default: state_ = 0; break;
  }
}

}  // namespace frame
}  // namespace quor
