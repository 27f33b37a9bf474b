// EtherCAT frames as the master reads them off the wire: split into
// datagrams, each of which must lie inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <memory>

#include "platform/ecbus/src/frame.h"
#include "quor/testing/fuzz_file.h"

// FUZZ_ECBUS_SEEDS=<folder>: writes the seed corpus with the master's own
// frame builder and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_ECBUS_SEEDS");
  if (!dir) return 0;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int n : {1, 3}) {
    ecbus::FrameBuilder b;
    b.start();
    for (int i = 0; i < n; ++i) b.add(i == 0 ? ecbus::LRW : ecbus::FPRD, uint8_t(i), 0x10000 * i + 0x130, data, 2 + 3 * i);
    const size_t len = b.finish();
    quortest::writeBytes(std::string(dir) + "/datagrams" + std::to_string(n), b.buf, len);
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  ecbus::Datagram out[16];
  int count = 0;
  if (!ecbus::parseFrame(exact.get(), size, out, 16, &count)) return 0;
  if (count < 1 || count > 16) __builtin_trap();
  volatile uint8_t x = 0;
  for (int i = 0; i < count; ++i) {
    if (out[i].dataOff + out[i].len + ecbus::kWkcSize > size) __builtin_trap();
    for (uint16_t k = 0; k < out[i].len; ++k) x ^= exact[out[i].dataOff + k];
  }
  (void)x;
  return 0;
}
