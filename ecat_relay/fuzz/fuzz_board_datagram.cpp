// Board datagrams as the bridge's receiver reads them: the kind and size
// rules, then the bring-up verdicts a scan result or a state record set
// leads to (the decisions the receiver acts on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ecat_relay/include/ecat_relay_node/board_datagram.h"
#include "quor/testing/fuzz_file.h"

using namespace ecat_relay;

namespace {

void writeSeed(const std::string& dir, const char* name, const uint8_t* p, int len) {
  quortest::writeBytes(dir + "/" + name, p, static_cast<size_t>(len));
}

// Board datagrams built with the record layout and helpers the bridge uses.
void writeSeeds(const std::string& dir) {
  uint8_t p[kBoardStateSize] = {};
  for (uint8_t mode : {1, 2}) {
    std::memset(p, 0, sizeof p);
    putU16(p, kBoardInitReply);
    p[13] = mode;
    putU32(p + 14, 0x0100000B);
    writeSeed(dir, mode == 1 ? "init_pd" : "init_boot", p, kBoardInitReplySize);
  }
  const int16_t codes[][2] = {{4, 4}, {5, 5}, {5, 4}};
  for (const auto& c : codes) {
    std::memset(p, 0, sizeof p);
    putU16(p, kBoardState);
    p[4] = 7;
    UDP_ROBOT_JOINTSTATE st[kRecords] = {};
    for (int i = 0; i < kRecords; ++i) {
      st[i].status = kStatusEnabled;
      st[i].position = 1000 * i;
      st[i].param_echo = kParamProductCode;
    }
    st[6].param_value = static_cast<uint16_t>(c[0]);
    st[7].param_value = static_cast<uint16_t>(c[1]);
    std::memcpy(p + kHeaderSize, st, sizeof st);
    const std::string name = "state_" + std::to_string(c[0]) + std::to_string(c[1]);
    writeSeed(dir, name.c_str(), p, kBoardStateSize);
  }
  const uint8_t scans[][9] = {{1, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 1, 1, 1, 0, 0},
                              {1, 1, 1, 1, 1, 1, 1, 1, 0}};
  int n = 0;
  for (const auto& s : scans) {
    std::memset(p, 0, sizeof p);
    putU16(p, kBoardScan);
    std::memcpy(p + kHeaderSize, s, sizeof s);
    const std::string name = "scan" + std::to_string(n++);
    writeSeed(dir, name.c_str(), p, kBoardScanSize);
  }
  std::memset(p, 0, sizeof p);
  putU16(p, kBoardFileRequest);
  putU16(p + 13, 3);
  writeSeed(dir, "file_request", p, kBoardFileRequestSize);
  std::memset(p, 0, sizeof p);
  putU16(p, kBoardFileState);
  putU16(p + 2, 2);
  putU16(p + 13, 3);
  writeSeed(dir, "file_state", p, kBoardFileStateSize);
  std::memset(p, 0, sizeof p);
  putU16(p, kBoardBootState);
  putU16(p + 2, 1);
  writeSeed(dir, "boot_state", p, kHeaderSize);
}

}  // namespace

// FUZZ_BOARD_SEEDS=<folder>: writes the seed corpus and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_BOARD_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kRxBufferSize)) return 0;  // the receiver cuts datagrams to its buffer
  // Exactly the datagram's bytes, so a read past its end is seen.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const int len = static_cast<int>(size);
  const BoardDatagram d = parseBoardDatagram(exact.get(), len);
  const int expected[] = {0, kBoardInitReplySize, kBoardStateSize, kBoardScanSize, kBoardFileRequestSize,
                          kBoardFileStateSize};
  if (d.kind != BoardDatagram::kIgnored && d.kind != BoardDatagram::kBootState &&
      d.kind != BoardDatagram::kFileRequest && d.kind != BoardDatagram::kFileState && len != expected[d.kind])
    __builtin_trap();
  if (d.whole && len != expected[d.kind]) __builtin_trap();
  if (d.kind != BoardDatagram::kIgnored && (len < 2 || exact[1] != 0)) __builtin_trap();
  if (d.kind == BoardDatagram::kScan) {
    const ScanVerdict v = evaluateScan(d.scan);
    if (v != ScanVerdict::kIgnore && d.scan[0] != 1) __builtin_trap();
  }
  if (d.kind == BoardDatagram::kState) {
    int16_t c7 = 0, c8 = 0;
    const ProductVerdict v = evaluateProducts(d.states, &c7, &c8);
    if (v == ProductVerdict::kSoleFoot && (c7 != 4 || c8 != 4)) __builtin_trap();
    if (v == ProductVerdict::kWheelFoot && (c7 != 5 || c8 != 5)) __builtin_trap();
  }
  return 0;
}
