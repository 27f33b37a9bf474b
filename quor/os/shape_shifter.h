#pragma once
// A message of any type held as its encoded bytes, with the type string,
// MD5 and definition that its owner fills in. The brokers pass messages of
// types they do not compile in through it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quor/os/msg.h"
#include "quor/os/serialization.h"

namespace quor {

class ShapeShifter final : public quor::Msg {
 public:
  std::string md5;
  std::string type;
  std::string definition;
  // Copies share the array; whoever writes into a shared array first gets
  // a private one, so no copy ever sees another's bytes change.
  std::shared_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  uint32_t capacity = 0;

  int serialize(uint8_t* buffer, int size) const override {
    if (size < 0) throw quor::serialization::StreamOverrunException("Buffer Overrun");
    if (length == 0 || !bytes) return 0;
    quor::serialization::OStream out(buffer, static_cast<uint32_t>(size));
    std::memcpy(out.advance(length), bytes.get(), length);
    return static_cast<int>(length);
  }

  int deserialize(uint8_t* buffer, int size) override {
    if (size < 0) throw quor::serialization::StreamOverrunException("Buffer Overrun");
    const uint32_t n = static_cast<uint32_t>(size);
    if (n > capacity) {
      bytes.reset(new uint8_t[n]);
      capacity = n;
    } else if (bytes && bytes.use_count() > 1) {
      bytes.reset(new uint8_t[capacity]);
    }
    if (bytes) {
      length = n;
      if (n) std::memcpy(bytes.get(), buffer, n);
    }
    return size;
  }

  uint32_t serializedLength() const override { return length; }
  std::string getType() const override { return type; }
  std::string getMD5() const override { return md5; }
  std::string getDefinition() const override { return definition; }
  std::string echo() const override { return std::string(); }

  // Takes the bytes from the stream's cursor to its end; the cursor stays.
  void read(quor::serialization::IStream& stream) {
    deserialize(stream.getCursor(), static_cast<int>(stream.getLength()));
  }
};

}  // namespace quor
