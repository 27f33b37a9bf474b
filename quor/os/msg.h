#pragma once
// Base of every message class. The nine virtual operations keep this slot
// order; there is deliberately no virtual destructor, so messages held in
// shared pointers must be created from their concrete class.
#include <cstdint>
#include <string>

#include "quor/os/serialization.h"

namespace quor {
namespace std_msgs {
class Header;
}

class Msg {
 public:
  std::string caller_id;

  virtual int serialize(uint8_t* buffer, int size) const = 0;
  virtual int deserialize(uint8_t* buffer, int size) = 0;
  virtual uint32_t serializedLength() const = 0;
  virtual std::string getType() const = 0;
  virtual std::string getMD5() const = 0;
  virtual std::string getDefinition() const = 0;
  virtual std::string echo() const = 0;
  virtual const quor::std_msgs::Header* getHeader() const { return nullptr; }
  virtual void parse(quor::Msg* target, const std::string& json) {}

  // JSON string literal for s (with its quotes); see the message text form.
  static std::string matchString2(const std::string& s);
};

}  // namespace quor
