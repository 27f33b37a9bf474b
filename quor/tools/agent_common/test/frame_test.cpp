// Broker frames: writer bytes, datagram checks and the TCP stream parser.
#include <gtest/gtest.h>

#include <vector>

#include "quor/tools/agent_common/frame.h"

using namespace quor::frame;
using Bytes = std::vector<uint8_t>;

namespace {

struct Collect : StreamParser::Sink {
  struct Got {
    uint32_t topic;
    Bytes body;
  };
  std::vector<Got> frames;
  std::vector<uint32_t> bad;
  void onFrame(const Found& f) override { frames.push_back({f.topic_id, Bytes(f.body, f.body + f.length)}); }
  void onBadChecksum(uint32_t topic_id, uint32_t) override { bad.push_back(topic_id); }
};

// Feeds a byte stream the way the TCP reader does: never more than wanted().
void feedAll(StreamParser& p, const Bytes& in, Collect& sink, uint32_t max_read = 1 << 30) {
  size_t pos = 0;
  while (pos < in.size()) {
    uint32_t n = std::min<uint32_t>(p.wanted(), max_read);
    n = static_cast<uint32_t>(std::min<size_t>(n, in.size() - pos));
    p.feed(in.data() + pos, n, sink);
    pos += n;
  }
}

Bytes frameOf(uint32_t topic, const Bytes& payload, const std::string& caller = "") {
  return build(payload.data(), static_cast<uint32_t>(payload.size()), topic, caller);
}

}  // namespace

TEST(Frame, WriterBytes) {
  // The broker's id-0 request: 44 bytes, empty caller id.
  Bytes request = frameOf(0, {});
  Bytes expected = {0xFF, 0xB9, 0x20, 0, 0, 0, 0xDF, 0, 0, 0, 0};
  expected.resize(43, 0);
  expected.push_back(0xFF);
  EXPECT_EQ(request, expected);

  // A 12-byte SyncTime answer on id 15.
  Bytes sync = frameOf(15, Bytes(12, 0x55), "node_a");
  ASSERT_EQ(sync.size(), 56u);
  EXPECT_EQ(Bytes(sync.begin() + 2, sync.begin() + 11), (Bytes{0x2C, 0, 0, 0, 0xD3, 0x0F, 0, 0, 0}));
  EXPECT_EQ(sync.back(), 0xF0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sync[11])), "node_a");
}

TEST(Frame, UnitChecks) {
  const Bytes good = frameOf(42, {1, 2, 3});
  struct Case {
    const char* what;
    Bytes unit;
    UnitCheck expect;
  };
  Bytes bad_start = good;
  bad_start[1] = 0xB8;
  Bytes bad_length = good;
  bad_length[6] ^= 1;
  Bytes bad_topic = good;
  bad_topic.back() ^= 1;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {9, 9, 9});
  Bytes cut = good;
  cut.pop_back();
  Bytes huge = good;  // L = 0xFFFFFFF0: must not wrap the size test
  huge[2] = 0xF0, huge[3] = 0xFF, huge[4] = 0xFF, huge[5] = 0xFF;
  huge[6] = checkByte(&huge[2]);
  const std::vector<Case> cases = {
      {"good", good, UnitCheck::Good},
      {"43 bytes", Bytes(good.begin(), good.begin() + 43), UnitCheck::Dropped},
      {"bad start", bad_start, UnitCheck::Dropped},
      {"bad length check", bad_length, UnitCheck::Dropped},
      {"missing topic check", cut, UnitCheck::Dropped},
      {"huge length", huge, UnitCheck::Dropped},
      {"bad topic check", bad_topic, UnitCheck::BadChecksum},
      {"trailing bytes ignored", trailing, UnitCheck::Good},
  };
  for (const auto& c : cases) {
    Found f;
    EXPECT_EQ(checkUnit(c.unit.data(), c.unit.size(), &f), c.expect) << c.what;
    if (c.expect != UnitCheck::Dropped) {
      EXPECT_EQ(f.topic_id, 42u) << c.what;
      EXPECT_EQ(f.length, 35u) << c.what;
    }
  }
}

TEST(Frame, StreamParserFindsFramesInAnyChunking) {
  Bytes stream = {0x00, 0x13};
  Bytes a = frameOf(100, {1, 2, 3, 4}, "alpha");
  Bytes b = frameOf(101, {}, "beta");
  Bytes c = frameOf(102, Bytes(3000, 7));
  for (const Bytes* f : {&a, &b, &c}) stream.insert(stream.end(), f->begin(), f->end());
  for (uint32_t chunk : {1u, 5u, 1u << 30}) {
    StreamParser p(8388672);
    Collect sink;
    feedAll(p, stream, sink, chunk);
    ASSERT_EQ(sink.frames.size(), 3u) << chunk;
    EXPECT_EQ(sink.frames[0].topic, 100u);
    EXPECT_EQ(sink.frames[0].body.size(), 36u);
    EXPECT_EQ(sink.frames[1].topic, 101u);
    EXPECT_EQ(sink.frames[1].body.size(), 32u);  // empty payload
    EXPECT_EQ(sink.frames[2].body.size(), 3032u);
    EXPECT_TRUE(sink.bad.empty());
  }
}

TEST(Frame, StreamParserResynchronises) {
  Bytes a = frameOf(1, {1});
  Bytes b = frameOf(2, {2});
  // Stray bytes before a start mark lose no frame: a 0xFF right before it,
  // the 0xFF topic check that ends every id-0 frame, or a header that
  // fails its length check with the next start mark inside it.
  Bytes id0 = frameOf(0, {});
  const struct {
    const char* what;
    Bytes stream;
    std::vector<uint32_t> topics;
  } cases[] = {
      {"stray FF", [&] { Bytes s = {0xFF}; s.insert(s.end(), a.begin(), a.end()); s.insert(s.end(), b.begin(), b.end()); return s; }(), {1, 2}},
      {"FF FF FF", [&] { Bytes s = {0xFF, 0xFF, 0xFF}; s.insert(s.end(), a.begin(), a.end()); return s; }(), {1}},
      {"id-0 chain", [&] {
         Bytes s = {0xFF};
         for (int i = 0; i < 5; ++i) s.insert(s.end(), id0.begin(), id0.end());
         s.insert(s.end(), b.begin(), b.end());
         return s;
       }(), {0, 0, 0, 0, 0, 2}},
      {"false header", [&] {
         Bytes s = {0xFF, 0xB9, 0x07, 0x00, 0x00, 0x00, 0x00};  // bad length check
         s.insert(s.end(), a.begin(), a.end());
         return s;
       }(), {1}},
      {"start mark inside a bad header", [&] {
         Bytes s(a.begin(), a.begin() + 2);
         s.push_back(0xFF);
         s.insert(s.end(), a.begin(), a.end());
         return s;
       }(), {1}},
  };
  for (const auto& k : cases) {
    for (uint32_t chunk : {1u, 1u << 30}) {
      StreamParser p(1500);
      Collect sink;
      feedAll(p, k.stream, sink, chunk);
      std::vector<uint32_t> topics;
      for (const auto& f : sink.frames) topics.push_back(f.topic);
      EXPECT_EQ(topics, k.topics) << k.what << " chunk " << chunk;
    }
  }

  // A length beyond the body buffer abandons the frame after its topic id.
  Bytes big = frameOf(3, Bytes(1500, 0));
  StreamParser q(1500);
  Collect sink2;
  Bytes s2 = big;
  s2.insert(s2.end(), b.begin(), b.end());
  feedAll(q, s2, sink2);
  ASSERT_EQ(sink2.frames.size(), 1u);
  EXPECT_EQ(sink2.frames[0].topic, 2u);

  // A bad topic check is reported, and the next frame still found.
  Bytes bad = a;
  bad.back() ^= 0x10;
  Bytes s3 = bad;
  s3.insert(s3.end(), b.begin(), b.end());
  StreamParser r(1500);
  Collect sink3;
  feedAll(r, s3, sink3);
  EXPECT_EQ(sink3.bad, (std::vector<uint32_t>{1}));
  ASSERT_EQ(sink3.frames.size(), 1u);
  EXPECT_EQ(sink3.frames[0].topic, 2u);
}

TEST(Frame, StreamParserLengthBelowCallerId) {
  // L = 0 goes straight to the topic check; the frame reaches the sink
  // with length 0 and the session drops it.
  Bytes f = {0xFF, 0xB9, 0, 0, 0, 0, 0xFF, 9, 0, 0, 0};
  f.push_back(checkByte(&f[7]));
  StreamParser p(1500);
  Collect sink;
  feedAll(p, f, sink);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0].body.empty());
}
