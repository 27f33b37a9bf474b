// The JSON reader on any text; what it accepts the writer writes back as
// text the reader takes again, to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quor::json::UnknownElement e;
  try {
    quor::json::Reader::Read(e, text);
  } catch (const quor::json::Exception&) {
    return 0;
  }
  const std::string once = quor::json::Writer::ToString(e);
  quor::json::UnknownElement back;
  quor::json::Reader::Read(back, once);  // throws, and so fails, on a text it cannot read
  if (quor::json::Writer::ToString(back) != once) __builtin_trap();
  return 0;
}
