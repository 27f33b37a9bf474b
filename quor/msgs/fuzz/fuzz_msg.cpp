// Every message class from outside: the first byte picks the class, the
// second the form. Binary: decoding succeeds or reports "Buffer Overrun";
// what decodes encodes back to as many bytes and its text form is JSON our
// reader takes. Text: parse takes any text (it reports, never throws).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <quor_msgs_all.h>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "quor/testing/fuzz_file.h"

namespace {

template <class T>
void one(const uint8_t* data, size_t size, bool text) {
  T msg;
  if (text) {
    msg.parse(&msg, std::string(reinterpret_cast<const char*>(data), size));
    return;
  }
  // An exact-size heap copy: AddressSanitizer sees any read past it.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  int consumed = 0;
  try {
    consumed = msg.deserialize(exact.get(), static_cast<int>(size));
  } catch (const quor::serialization::StreamOverrunException&) {
    return;
  }
  if (consumed < 0 || static_cast<size_t>(consumed) > size || msg.serializedLength() != uint32_t(consumed))
    __builtin_trap();
  std::vector<uint8_t> again(msg.serializedLength());
  msg.serialize(again.data(), static_cast<int>(again.size()));
  quor::json::UnknownElement e;
  quor::json::Reader::Read(e, msg.echo());  // throws, and so fails, on a text it cannot read
}

// The seeds of class `index`: its default encoding and its text form,
// each behind the two selector bytes.
template <class T>
void seeds(const std::string& dir, unsigned index) {
  T msg;
  std::vector<uint8_t> bin(msg.serializedLength());
  msg.serialize(bin.data(), static_cast<int>(bin.size()));
  const std::string text = msg.echo();
  for (int form = 0; form < 2; ++form) {
    std::string bytes = {static_cast<char>(index), static_cast<char>(form)};
    bytes += form ? text : std::string(bin.begin(), bin.end());
    quortest::writeBytes(dir + "/" + std::to_string(index) + (form ? ".json" : ".bin"), bytes);
  }
}

struct Type {
  void (*run)(const uint8_t*, size_t, bool);
  void (*seeds)(const std::string&, unsigned);
};
const Type kTypes[] = {
#define ONE(pkg, cls) {&one<quor::pkg::cls>, &seeds<quor::pkg::cls>},
    QUOR_MSGS_FOR_EACH_MESSAGE(ONE)
#undef ONE
};
constexpr size_t kCount = sizeof(kTypes) / sizeof(kTypes[0]);
static_assert(kCount <= 256, "the first byte picks the class");

}  // namespace

// FUZZ_MSG_SEEDS=<folder>: writes the seed corpus with the classes' own
// encoders and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_MSG_SEEDS")) {
    for (unsigned i = 0; i < kCount; ++i) kTypes[i].seeds(dir, i);
    std::exit(0);
  }
  // parse reports its errors on standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kTypes[data[0] % kCount].run(data + 2, size - 2, data[1] & 1);
  return 0;
}
