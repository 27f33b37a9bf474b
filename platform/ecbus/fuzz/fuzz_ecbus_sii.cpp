// A slave's EEPROM as the master reads it at the bus scan: identity,
// mailbox, name, General category, sync managers and the PDO bit counts.
// The input is the EEPROM from byte 0; past its end the EEPROM reads 0xff.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ecbus/ecbus.h"
#include "platform/ecbus/src/sii.h"
#include "quor/testing/fuzz_file.h"
#include "sim/ecat_bus/engine.h"

namespace {

// The simulated line's EEPROMs, read by the master over the in-memory wire.
void writeSeeds(const std::string& dir) {
  static const char* const kLine = R"(
hop_delay_ns: 700
slaves:
  - {device: joint_board, name: "ZK-JB4", vendor: 0x5a4b, product: 0x1001, revision: 3, motors: 4, ebus_current: 250}
  - {device: cia402, vendor: 0x9a, product: 0x30924, motors: 1}
  - {device: cia402, name: "drive with a longer name", vendor: 0x9a, product: 0x30925, motors: 2}
)";
  std::string err;
  auto engine = ecsim::Engine::fromText(kLine, &err);
  if (!engine) {
    std::fprintf(stderr, "simulated line: %s\n", err.c_str());
    std::exit(1);
  }
  ecsim::Engine* e = engine.get();
  ecbus::init_memory([e](const uint8_t* f, size_t n) { return e->handle(f, n); });
  const int n = ec_config_init(FALSE);
  for (int i = 1; i <= n; ++i) {
    uint8_t image[ecbus::kSiiSize];
    size_t used = 0;
    for (int a = 0; a < ecbus::kSiiSize; ++a) {
      image[a] = ec_siigetbyte(uint16_t(i), uint16_t(a));
      if (image[a] != 0xff) used = size_t(a) + 1;
    }
    quortest::writeBytes(dir + "/slave" + std::to_string(i), image, used);
  }
  ec_close();
}

}  // namespace

// FUZZ_SII_SEEDS=<folder>: writes the seed corpus and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_SII_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(ecbus::kSiiSize)) size = ecbus::kSiiSize;
  std::unique_ptr<uint8_t[]> eeprom(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(eeprom.get(), data, size);
  const uint8_t* bytes = eeprom.get();
  const ecbus::SiiReader get = [bytes, size](uint16_t a) -> uint8_t { return a < size ? bytes[a] : 0xff; };
  ec_slavet s;
  std::memset(&s, 0, sizeof s);
  ecbus::siiSlaveInfo(get, s);
  if (std::memchr(s.name, 0, sizeof s.name) == nullptr) __builtin_trap();
  if (s.mbx_l > EC_MAXMBX || s.mbx_rl > EC_MAXMBX) __builtin_trap();
  volatile uint32_t bits = ecbus::siiBits(get, 50) + ecbus::siiBits(get, 51);
  (void)bits;
  for (uint8_t k = 0; k < 4; ++k) (void)ecbus::siiString(get, k);
  const int g = ecbus::siiFind(get, 30);
  if (g < 0 || g + 2 > ecbus::kSiiSize) __builtin_trap();
  return 0;
}
