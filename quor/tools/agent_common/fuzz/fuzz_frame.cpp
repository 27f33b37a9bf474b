// The brokers' framed protocol: a datagram or websocket message checked as
// one unit, and the same bytes as a TCP stream fed as the owner feeds them.
// A frame found must lie inside what was given, with its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quor/testing/fuzz_file.h"
#include "quor/tools/agent_common/frame.h"

namespace {

struct Sink : quor::frame::StreamParser::Sink {
  void onFrame(const quor::frame::Found& f) override {
    // Touch every body byte: AddressSanitizer sees a body outside the buffer.
    volatile uint8_t x = 0;
    for (uint32_t i = 0; i < f.length; ++i) x ^= f.body[i];
    (void)x;
  }
  void onBadChecksum(uint32_t, uint32_t) override {}
};

}  // namespace

// FUZZ_FRAME_SEEDS=<folder>: writes the seed corpus with the brokers' own
// frame builder and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_FRAME_SEEDS");
  if (!dir) return 0;
  const std::string payload = "{\"op\":\"publish\",\"topic\":\"/cmd_vel\"}";
  const struct {
    const char* name;
    uint32_t length, topic;
  } seeds[] = {{"empty", 0, 0}, {"short", 5, 7}, {"text", static_cast<uint32_t>(payload.size()), 0xFFFFFFFFu}};
  for (const auto& s : seeds) {
    std::vector<uint8_t> f =
        quor::frame::build(reinterpret_cast<const uint8_t*>(payload.data()), s.length, s.topic, "caller-1");
    if (std::string(s.name) == "text") {  // two frames back to back, as a stream brings them
      const std::vector<uint8_t> g = f;
      f.insert(f.end(), g.begin(), g.end());
    }
    quortest::writeBytes(std::string(dir) + "/" + s.name, f.data(), f.size());
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  quor::frame::Found found;
  if (quor::frame::checkUnit(exact.get(), size, &found) == quor::frame::UnitCheck::Good) {
    if (found.body < exact.get() || found.body + found.length > exact.get() + size) __builtin_trap();
    Sink().onFrame(found);
  }
  // A small body capacity, so announced lengths above it are tried too.
  quor::frame::StreamParser parser(4096);
  Sink sink;
  size_t at = 0;
  while (at < size) {
    const uint32_t want = parser.wanted();
    if (want == 0) __builtin_trap();
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(want, size - at));
    if (uint8_t* target = parser.bodyTarget()) {
      std::memcpy(target, data + at, n);
      parser.feed(target, n, sink);
    } else {
      parser.feed(data + at, n, sink);
    }
    at += n;
  }
  return 0;
}
