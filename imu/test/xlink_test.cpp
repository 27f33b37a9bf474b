// Frame reader and item decoder: a table of byte streams and of payloads, and
// a fuzz loop (run under AddressSanitizer) that must never read or write out
// of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imu/imu_filter/src/xlink.h"
#include "sim/imu_sim/frame.h"

using Bytes = std::vector<uint8_t>;
using imusim::encode_frame;
using imusim::ItemList;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes payload_of(size_t n, uint8_t fill = 0x11) { return Bytes(n, fill); }

struct Finished {
  size_t at;  // index of the byte that completed the frame
  uint8_t msg_id;
  uint16_t length;
};

// Feeds the chunks one after the other into one reader, as successive reads.
std::vector<Finished> feed(const std::vector<Bytes>& chunks, xlink_status& st) {
  std::vector<Finished> done;
  size_t index = 0;
  for (const Bytes& chunk : chunks) {
    for (uint8_t b : chunk) {
      if (xlink_parse(st, b)) done.push_back({index, st.msg_id, st.length});
      ++index;
    }
  }
  return done;
}

struct StreamCase {
  std::string name;
  std::vector<Bytes> chunks;
  std::vector<Finished> expected;
};

class StreamTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTable, ReportsExactlyTheGoodFrames) {
  const StreamCase& c = GetParam();
  static xlink_status st;  // large: keep off the stack, as the driver does
  st = xlink_status{};
  std::vector<Finished> got = feed(c.chunks, st);
  ASSERT_EQ(got.size(), c.expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at, c.expected[i].at) << "frame " << i;
    EXPECT_EQ(got[i].msg_id, c.expected[i].msg_id) << "frame " << i;
    EXPECT_EQ(got[i].length, c.expected[i].length) << "frame " << i;
  }
}

const Bytes kGood = encode_frame(0x36, payload_of(10));            // 15 bytes
const Bytes kZero = encode_frame(0x42, {});                          // 5 bytes
const Bytes kExt = encode_frame(0x36, payload_of(0x0102, 0xFA));   // 265 bytes, 0xFA inside
Bytes bad_bus() { return encode_frame(0x36, payload_of(10), 0xFE); }
Bytes bad_sum() {
  Bytes f = kGood;
  f.back() = static_cast<uint8_t>(f.back() + 1);
  return f;
}
Bytes oversized() {  // announces 5000 payload bytes
  Bytes f = {0xFA, 0xFF, 0x36, 0xFF, 0x13, 0x88};
  Bytes body(5000, 0x00);
  f.insert(f.end(), body.begin(), body.end());
  f.push_back(0x00);
  return f;
}
Bytes ext_zero() {  // extended length of 0: checksum follows at once
  Bytes f = {0xFA, 0xFF, 0x36, 0xFF, 0x00, 0x00};
  uint32_t sum = 0xFF + 0x36 + 0xFF;
  f.push_back(static_cast<uint8_t>(-sum & 0xFF));
  return f;
}

const StreamCase kStreams[] = {
    {"one_frame", {kGood}, {{14, 0x36, 10}}},
    {"split_over_two_reads", {Bytes(kGood.begin(), kGood.begin() + 7), Bytes(kGood.begin() + 7, kGood.end())},
     {{14, 0x36, 10}}},
    {"bad_bus_id_then_good", {bad_bus(), kGood}, {{29, 0x36, 10}}},
    {"checksum_off_by_one_then_good", {bad_sum(), kGood}, {{29, 0x36, 10}}},
    {"zero_length", {kZero}, {{4, 0x42, 0}}},
    {"extended_length_258", {kExt}, {{264, 0x36, 258}}},
    {"extended_length_zero", {ext_zero()}, {{6, 0x36, 0}}},
    {"oversized_dropped_then_good", {oversized(), kGood}, {{5007 + 14, 0x36, 10}}},
    {"starts_mid_frame", {Bytes(kGood.begin() + 5, kGood.end()), kGood}, {{10 + 14, 0x36, 10}}},
    {"garbage_between", {Bytes{0x00, 0xFA, 0x12, 0x33}, kGood, Bytes{0xFF, 0xFF}, kZero},
     {{4 + 14, 0x36, 10}, {4 + 15 + 2 + 4, 0x42, 0}}},
    {"back_to_back", {cat({kGood, kZero, kGood})}, {{14, 0x36, 10}, {19, 0x42, 0}, {34, 0x36, 10}}},
};

INSTANTIATE_TEST_SUITE_P(Frames, StreamTable, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return info.param.name; });

TEST(XlinkParse, FalseForEveryByteButTheChecksum) {
  static xlink_status st;
  st = xlink_status{};
  for (size_t i = 0; i < kGood.size(); ++i)
    EXPECT_EQ(xlink_parse(st, kGood[i]), i + 1 == kGood.size()) << "byte " << i;
  EXPECT_EQ(std::memcmp(st.payload, payload_of(10).data(), 10), 0);
}

// ---------------------------------------------------------------- items

struct DecodeCase {
  std::string name;
  Bytes payload;
  // checks on the decoded record, starting from `prior`
  std::function<void(const xlink_data&)> check;
};

xlink_data prior() {
  xlink_data d;
  d.sample_time = 777;
  d.quat[0] = 0.5;
  d.acc[2] = -1.0;
  return d;
}

Bytes be_float_bytes(std::initializer_list<float> v) {
  ItemList l;
  std::vector<float> f(v);
  l.floats(0, f.data(), static_cast<int>(f.size()));
  return Bytes(l.bytes().begin() + 3, l.bytes().end());
}

const float kQ[4] = {0.9f, 0.1f, -0.2f, 0.3f};
const double kQd[4] = {0.6, -0.1, 0.7, 0.2};
const float kV[3] = {1.5f, -2.25f, 9.75f};
const double kVd[3] = {0.125, -4.5, 3.0};
const float kM5[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};

const DecodeCase kDecodes[] = {
    {"all_float32_items",
     ItemList().u16(0x1020, 513).u32(0x1060, 123456).floats(0x2010, kQ, 4).floats(0x8020, kV, 3)
         .floats(0x4020, kV, 3).floats(0xC020, kV, 3).u32(0xE020, 0xDEADBEEF).bytes(),
     [](const xlink_data& d) {
       EXPECT_EQ(d.packet_counter, 513);
       EXPECT_EQ(d.sample_time, 123456u);
       for (int i = 0; i < 4; ++i) EXPECT_EQ(d.quat[i], kQ[i]);
       for (int i = 0; i < 3; ++i) {
         EXPECT_EQ(d.gyro[i], kV[i]);
         EXPECT_EQ(d.acc[i], kV[i]);
         EXPECT_EQ(d.mag[i], kV[i]);
       }
       EXPECT_EQ(d.status, 0xDEADBEEFu);
     }},
    {"float64_items",
     ItemList().doubles(0x2013, kQd, 4).doubles(0x8023, kVd, 3).doubles(0x4023, kVd, 3)
         .doubles(0xC033, kVd, 3).bytes(),
     [](const xlink_data& d) {
       for (int i = 0; i < 4; ++i) EXPECT_EQ(d.quat[i], kQd[i]);
       for (int i = 0; i < 3; ++i) EXPECT_EQ(d.gyro[i], kVd[i]);
       for (int i = 0; i < 3; ++i) EXPECT_EQ(d.mag[i], kVd[i]);
     }},
    {"alternative_float32_ids", ItemList().floats(0x8040, kV, 3).floats(0x4040, kV, 3).floats(0xC030, kM5, 5).bytes(),
     [](const xlink_data& d) {
       EXPECT_EQ(d.gyro[1], kV[1]);
       EXPECT_EQ(d.acc[2], kV[2]);
       EXPECT_EQ(d.mag[0], kM5[0]);
       EXPECT_EQ(d.mag[2], kM5[2]);  // first three of five values
     }},
    {"unknown_item_before_quaternion", ItemList().raw(0x5555, Bytes(7, 0xAB)).floats(0x2010, kQ, 4).bytes(),
     [](const xlink_data& d) { EXPECT_EQ(d.quat[3], kQ[3]); }},
    {"missing_items_keep_previous", ItemList().floats(0x8020, kV, 3).bytes(),
     [](const xlink_data& d) {
       EXPECT_EQ(d.sample_time, 777u);
       EXPECT_EQ(d.quat[0], 0.5);
       EXPECT_EQ(d.acc[2], -1.0);
       EXPECT_EQ(d.gyro[0], kV[0]);
     }},
    {"undersized_item_skipped", ItemList().raw(0x2010, be_float_bytes({0.25f, 0.5f})).floats(0x4020, kV, 3).bytes(),
     [](const xlink_data& d) {
       EXPECT_EQ(d.quat[0], 0.5);  // unchanged: two values cannot make a quaternion
       EXPECT_EQ(d.acc[0], kV[0]);
     }},
    {"item_running_past_payload_stops_walk",
     [] {
       Bytes p = ItemList().u32(0x1060, 42).bytes();
       Bytes tail = ItemList().floats(0x8020, kV, 3).bytes();
       tail.resize(tail.size() - 4);  // cut inside the item's data
       return cat({p, tail});
     }(),
     [](const xlink_data& d) {
       EXPECT_EQ(d.sample_time, 42u);
       EXPECT_EQ(d.gyro[0], 0.0);
     }},
    {"truncated_item_header", cat({ItemList().u16(0x1020, 9).bytes(), Bytes{0x80, 0x20}}),
     [](const xlink_data& d) { EXPECT_EQ(d.packet_counter, 9); }},
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesItems) {
  const DecodeCase& c = GetParam();
  // Decode through the reader so the payload is exactly what a frame carries.
  static xlink_status st;
  st = xlink_status{};
  Bytes frame = encode_frame(0x36, c.payload);
  bool done = false;
  for (uint8_t b : frame) done = xlink_parse(st, b);
  ASSERT_TRUE(done);
  // Poison the rest of the buffer: the walk must stop at the frame's length.
  std::memset(st.payload + st.length, 0x80, XLINK_MAX_PAYLOAD - st.length);
  xlink_data d = prior();
  xlink_decode(st.payload, st.length, d);
  c.check(d);
}

INSTANTIATE_TEST_SUITE_P(Items, DecodeTable, ::testing::ValuesIn(kDecodes),
                         [](const auto& info) { return info.param.name; });

TEST(XlinkReaders, BigEndian) {
  const uint8_t b[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(get_d16(b), 0x3FF0);
  EXPECT_EQ(get_d32(b), 0x3FF00000u);
  EXPECT_EQ(get_d64(b), 0x3FF0000000000001ull);
  const uint8_t f[4] = {0xC0, 0x49, 0x0F, 0xDB};
  EXPECT_FLOAT_EQ(get_float(f), -3.14159265f);
  const uint8_t d[8] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(get_double(d), 1.5);
}

// Random streams and mutated frames: every byte through the reader, every
// finished frame through the decoder. AddressSanitizer catches any stray access.
TEST(XlinkFuzz, NeverLeavesItsBuffers) {
  std::mt19937 rng(12345);
  static xlink_status st;
  st = xlink_status{};
  xlink_data d;
  const Bytes base = imusim::measurement_frame(imusim::Sample{});
  size_t frames = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes chunk;
    switch (rng() % 4) {
      case 0:  // noise
        chunk.resize(rng() % 300);
        for (auto& b : chunk) b = static_cast<uint8_t>(rng());
        break;
      case 1: {  // valid frame with random items and sizes
        Bytes payload(rng() % 600);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        chunk = encode_frame(0x36, payload);
        break;
      }
      case 2: {  // measurement frame with flipped bytes
        chunk = base;
        for (int k = rng() % 4; k >= 0; --k) chunk[rng() % chunk.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      }
      default: {  // header announcing a random extended length
        chunk = {0xFA, 0xFF, 0x36, 0xFF, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        break;
      }
    }
    for (uint8_t b : chunk) {
      if (xlink_parse(st, b)) {
        ASSERT_LE(st.length, XLINK_MAX_PAYLOAD);
        if (st.msg_id == XLINK_MTDATA2) xlink_decode(st.payload, st.length, d);
        ++frames;
      }
    }
  }
  EXPECT_GT(frames, 4000u);
  // Random payloads handed to the decoder directly, in a buffer of exactly that size.
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes p(rng() % 200);
    for (auto& b : p) b = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() % 40) : rng());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size() + 1]);
    std::memcpy(exact.get(), p.data(), p.size());
    xlink_decode(exact.get(), static_cast<uint16_t>(p.size()), d);
  }
}

}  // namespace
