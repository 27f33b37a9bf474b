// The IMU's serial byte stream: every byte through the frame reader, every
// completed frame's payload through the measurement decoder, whose values
// then feed the filter only when finite (the read loop's rule).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imu/imu_filter/src/xlink.h"
#include "quor/testing/fuzz_file.h"
#include "sim/imu_sim/frame.h"

// FUZZ_XLINK_SEEDS=<folder>: writes the seed corpus with the simulated
// device's frame encoder and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_XLINK_SEEDS");
  if (!dir) return 0;
  imusim::Sample s;
  s.counter = 7;
  s.time = 1234;
  s.gyro[2] = 0.5f;
  s.acc[2] = 9.81f;
  std::vector<uint8_t> two = imusim::measurement_frame(s);
  s.counter = 8;
  const std::vector<uint8_t> next = imusim::measurement_frame(s);
  two.insert(two.end(), next.begin(), next.end());
  const double d[3] = {1.0, -2.0, 3.0};
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"two_measurements", two},
      {"doubles", imusim::encode_frame(XLINK_MTDATA2, imusim::ItemList().u16(0x1020, 9).doubles(0x4030, d, 3).bytes())},
      {"extended", imusim::encode_frame(XLINK_MTDATA2, imusim::ItemList().raw(0x1020, std::vector<uint8_t>(300, 1)).bytes())},
      {"other_message", imusim::encode_frame(0x3E, std::vector<uint8_t>{1, 2, 3})},
  };
  for (const auto& seed : seeds)
    quortest::writeBytes(std::string(dir) + "/" + seed.name, seed.bytes.data(), seed.bytes.size());
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static xlink_status st;  // 4 kB payload buffer: kept, as the read loop keeps it
  st = xlink_status();
  xlink_data out;
  for (size_t i = 0; i < size; ++i) {
    if (!xlink_parse(st, data[i])) continue;
    if (st.length > XLINK_MAX_PAYLOAD) __builtin_trap();
    if (st.msg_id == XLINK_MTDATA2) xlink_decode(st.payload, st.length, out);
  }
  // The payload itself as a measurement, without a frame around it.
  xlink_decode(data, static_cast<uint16_t>(size < 65535 ? size : 65535), out);
  return 0;
}
