// Decoding damaged encodings of every type: truncations, overwritten counts
// (0xFFFFFFFF and random values) and random bytes. Each input sits in a heap
// buffer of exactly its size, so AddressSanitizer sees any read past it.
// The only acceptable outcomes are success or "Buffer Overrun".
#include <gtest/gtest.h>

#include <quor_msgs_all.h>
#include <random>

namespace {

// Random bytes shaped so that counts are often small: most bytes are zero.
std::vector<uint8_t> shapedBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  std::uniform_int_distribution<int> pick(0, 9), byte(0, 255), small(1, 3);
  for (auto& x : b) {
    int p = pick(rng);
    x = p < 6 ? 0 : p < 9 ? uint8_t(small(rng)) : uint8_t(byte(rng));
  }
  return b;
}

template <class T>
struct Outcome {
  bool ok = false;
  int consumed = 0;
};

// Decodes `input` through an exact-size heap copy.
template <class T>
Outcome<T> tryDecode(T& msg, const std::vector<uint8_t>& input) {
  Outcome<T> out;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  try {
    out.consumed = msg.deserialize(exact.get(), static_cast<int>(input.size()));
    out.ok = true;
  } catch (const quor::serialization::StreamOverrunException& e) {
    EXPECT_STREQ(e.what(), "Buffer Overrun");
  }
  return out;
}

template <class T>
std::vector<uint8_t> encode(const T& m) {
  std::vector<uint8_t> buf(m.serializedLength());
  m.serialize(buf.data(), static_cast<int>(buf.size()));
  return buf;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// A message whose every variable array and string holds something, nested
// ones included: empty arrays and strings in its text are filled and the
// text parsed back, a few rounds deep.
template <class T>
T populated() {
  T m;
  for (int round = 0; round < 3; ++round) {
    std::string text = m.echo();
    replaceAll(text, "[]", "[1,2,3]");
    replaceAll(text, "\"\"", "\"abc\"");
    testing::internal::CaptureStdout();  // array elements that are no objects are reported
    m.parse(&m, text);
    testing::internal::GetCapturedStdout();
  }
  return m;
}

// Valid encodings to damage: the default, a populated message, and a few
// that shaped random bytes happened to decode into.
template <class T>
std::vector<std::vector<uint8_t>> seeds(std::mt19937& rng) {
  std::vector<std::vector<uint8_t>> out{encode(T()), encode(populated<T>())};
  for (int i = 0; i < 300 && out.size() < 4; ++i) {
    T m;
    auto bytes = shapedBytes(rng, 64 + rng() % 1500);
    auto r = tryDecode(m, bytes);
    if (r.ok && r.consumed > static_cast<int>(T().serializedLength())) out.push_back(encode(m));
  }
  return out;
}

template <class T>
void fuzzType(const char* name, std::mt19937& rng) {
  SCOPED_TRACE(name);
  for (const auto& seed : seeds<T>(rng)) {
    T reused;
    // Every truncation of a valid encoding.
    for (size_t len = 0; len < seed.size(); ++len) {
      T fresh;
      auto r = tryDecode(fresh, std::vector<uint8_t>(seed.begin(), seed.begin() + len));
      if (r.ok) {
        EXPECT_LE(size_t(r.consumed), len);
      }
      tryDecode(reused, std::vector<uint8_t>(seed.begin(), seed.begin() + len));
    }
    // The full encoding decodes back to itself.
    T back;
    auto full = tryDecode(back, seed);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(encode(back), seed);
    // Overwrite 4 bytes at every offset with 0xFFFFFFFF and with one other
    // hostile count picked at random.
    const uint32_t hostile[] = {0x80000000u, 0x7FFFFFFFu, uint32_t(seed.size()), 0x10000u, 3u};
    for (size_t off = 0; off + 4 <= seed.size(); ++off) {
      for (uint32_t v : {0xFFFFFFFFu, hostile[rng() % 5]}) {
        auto m = seed;
        std::memcpy(m.data() + off, &v, 4);
        T msg;
        auto r = tryDecode(msg, m);
        if (r.ok) {
          EXPECT_LE(size_t(r.consumed), m.size());
          EXPECT_EQ(msg.serializedLength(), uint32_t(r.consumed));
        }
        tryDecode(reused, m);
      }
    }
    // Random byte flips.
    for (int i = 0; i < 100 && !seed.empty(); ++i) {
      auto m = seed;
      for (int k = 0; k < 3; ++k) m[rng() % m.size()] = uint8_t(rng());
      T msg;
      auto r = tryDecode(msg, m);
      if (r.ok) {
        EXPECT_EQ(msg.serializedLength(), uint32_t(r.consumed));
      }
    }
  }
  // Plain random input of many lengths.
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> m(rng() % 300);
    for (auto& x : m) x = uint8_t(rng());
    T msg;
    tryDecode(msg, m);
  }
}

TEST(DecodeFuzz, EveryTypeOnlySucceedsOrReportsOverrun) {
  std::mt19937 rng(20261217);
#define FUZZ(pkg, cls) fuzzType<quor::pkg::cls>(#pkg "/" #cls, rng);
  QUOR_MSGS_FOR_EACH_MESSAGE(FUZZ)
#undef FUZZ
}

}  // namespace
