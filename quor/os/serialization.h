#pragma once
// Byte cursor used by every message encoder and decoder.
#include <cstdint>
#include <cstring>

#include "quor/os/exception.h"

namespace quor {
namespace serialization {

class StreamOverrunException : public quor::Exception {
 public:
  explicit StreamOverrunException(const std::string& what) : quor::Exception(what) {}
};

class Stream {
 public:
  Stream(uint8_t* buffer, uint32_t size) : data_(buffer), cursor_(buffer), end_(buffer + size) {}

  uint8_t* getData() const { return data_; }
  uint8_t* getCursor() const { return cursor_; }
  uint8_t* getEnd() const { return end_; }
  uint32_t getLength() const { return static_cast<uint32_t>(end_ - cursor_); }

  // Moves the cursor n bytes on and returns where it was. Compared as
  // remaining length so a huge n cannot wrap the pointer.
  uint8_t* advance(uint32_t n) {
    uint8_t* old = cursor_;
    if (n > static_cast<uint64_t>(end_ - cursor_)) {
      // Past the end: the stream is not used again.
      cursor_ = end_;
      throw StreamOverrunException("Buffer Overrun");
    }
    cursor_ += n;
    return old;
  }

 protected:
  uint8_t* data_;
  uint8_t* cursor_;
  uint8_t* end_;
};

// The same cursor over a received buffer.
class IStream : public Stream {
 public:
  IStream(uint8_t* buffer, uint32_t size) : Stream(buffer, size) {}
};

class OStream : public Stream {
 public:
  OStream(uint8_t* buffer, uint32_t size) : Stream(buffer, size) {}
};

}  // namespace serialization
}  // namespace quor
