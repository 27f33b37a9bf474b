// CoE mailbox replies as an SDO exchange reads them: which reply it is
// (mailbox error, emergency, abort, answer, another exchange's), then the
// data of an upload answer, which must lie inside the mailbox.
// Input: index (2 bytes), subindex, the mailbox length the slave's EEPROM
// gave (2 bytes), then the mailbox.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ecbus/ecbus.h"
#include "platform/ecbus/src/coe.h"
#include "platform/ecbus/src/frame.h"
#include "quor/testing/fuzz_file.h"

namespace {

using ecbus::wr16;
using ecbus::wr32;

constexpr uint16_t kIndex = 0x6041;
constexpr uint8_t kSub = 0;

// One input: the exchange's index and subindex, the mailbox length, a
// mailbox with the CoE header of `service` and the SDO command `cmd`.
std::vector<uint8_t> reply(uint16_t len, uint8_t type, uint8_t service, uint8_t cmd, const uint8_t* payload,
                           size_t n) {
  std::vector<uint8_t> m(5 + 128, 0);
  wr16(&m[0], kIndex);
  m[2] = kSub;
  wr16(&m[3], 128);
  uint8_t* mb = &m[5];
  wr16(mb, len);
  mb[5] = uint8_t(type | (3 << 4));
  wr16(mb + 6, uint16_t(service << 12));
  mb[8] = cmd;
  wr16(mb + 9, kIndex);
  mb[11] = kSub;
  if (payload) std::memcpy(mb + 12, payload, n);
  return m;
}

void writeSeeds(const std::string& dir) {
  const uint8_t u16[4] = {0x37, 0x02, 0, 0}, u32[4] = {1, 2, 3, 4};
  uint8_t normal[4 + 8] = {};
  wr32(normal, 8);
  for (int k = 0; k < 8; ++k) normal[4 + k] = uint8_t(k + 1);
  uint8_t abort[4] = {};
  wr32(abort, 0x06020000);
  struct Seed {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"upload_u8", reply(10, 3, 3, 0x4F, u16, 1)},      {"upload_u16", reply(10, 3, 3, 0x4B, u16, 2)},
      {"upload_u32", reply(10, 3, 3, 0x43, u32, 4)},     {"upload_normal", reply(18, 3, 3, 0x41, normal, 12)},
      {"download_ack", reply(10, 3, 3, 0x60, nullptr, 0)}, {"abort", reply(10, 3, 3, 0x80, abort, 4)},
      {"emergency", reply(10, 3, 1, 0x10, u16, 4)},      {"mailbox_error", reply(4, 0, 0, 0x01, nullptr, 0)},
  };
  for (const auto& s : seeds) quortest::writeBytes(dir + "/" + s.name, s.bytes.data(), s.bytes.size());
}

}  // namespace

// FUZZ_COE_SEEDS=<folder>: writes the seed corpus and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_COE_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint16_t index = ecbus::rd16(data);
  const uint8_t sub = data[2];
  // The mailbox length as the master bounds it (see usable() in coe.cpp).
  uint16_t rl = ecbus::rd16(data + 3);
  if (rl < ecbus::kMbxMin || rl > EC_MAXMBX) return 0;
  // Exactly the mailbox the master reads (zeroed where the input ends), so
  // a read past its end is seen.
  std::unique_ptr<uint8_t[]> m(new uint8_t[rl]());
  std::memcpy(m.get(), data + 5, std::min<size_t>(size - 5, rl));
  ecbus::SdoReplyInfo info;
  if (ecbus::classifySdoReply(m.get(), index, sub, &info) != ecbus::SdoReply::kAnswer) return 0;
  const uint8_t* out = nullptr;
  int n = -1;
  uint32_t abort = 0;
  if (!ecbus::sdoUploadData(m.get(), rl, &out, &n, &abort)) {
    if (abort != 0x05040001 && abort != 0x05040005) __builtin_trap();
    return 0;
  }
  if (n < 0 || out < m.get() || out + n > m.get() + rl) __builtin_trap();
  volatile uint8_t x = 0;
  for (int k = 0; k < n; ++k) x ^= out[k];
  (void)x;
  return 0;
}
