// The robot manager's request bodies: the text up to the first NUL byte is
// the Content-Type header, the rest the body; the field searches that the
// form, upload and parameter handlers use run on both and must stay inside.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dorvex/http_server.h"

using dorvex::http_server::find_key_value;
using dorvex::http_server::get_key_value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t split = strnlen(text, size);
  const std::string content_type(text, split);
  const size_t body_len = split < size ? size - split - 1 : 0;
  // The server hands the body with a NUL after its last byte.
  std::unique_ptr<char[]> body(new char[body_len + 1]);
  if (body_len) std::memcpy(body.get(), text + split + 1, body_len);
  body[body_len] = '\0';
  const std::string boundary = get_key_value(content_type.c_str(), content_type.size(), "boundary=", nullptr);
  const std::string end = "\r\n--" + boundary;
  for (const auto& key : {std::pair<const char*, const char*>{"\r\n\r\n", end.c_str()}, {"filename=\"", "\""},
                          {"name=\"", nullptr}}) {
    get_key_value(body.get(), body_len, key.first, key.second);
    const char* value = nullptr;
    const int n = find_key_value(&value, body.get(), body_len, key.first, key.second);
    if (n < 0 || (n > 0 && (value < body.get() || value + n > body.get() + body_len))) __builtin_trap();
  }
  return 0;
}
