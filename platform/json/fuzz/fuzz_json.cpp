// The JSON reader on any text; what it accepts the writer writes back as
// text the reader takes again. From the second pass on the text stays the
// same (the first may differ: "-0" reads as the integer 0).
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
  quor::json::UnknownElement back, again;
  quor::json::Reader::Read(back, once);  // throws, and so fails, on a text it cannot read
  const std::string twice = quor::json::Writer::ToString(back);
  quor::json::Reader::Read(again, twice);
  if (quor::json::Writer::ToString(again) != twice) __builtin_trap();
  return 0;
}
