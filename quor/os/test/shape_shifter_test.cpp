#include "quor/os/shape_shifter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using quor::ShapeShifter;
using quor::serialization::StreamOverrunException;

std::vector<uint8_t> iota(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(Stream, AdvanceStopsAtTheEnd) {
  uint8_t buf[4];
  quor::serialization::IStream s(buf, 4);
  EXPECT_EQ(s.advance(4), buf);
  EXPECT_EQ(s.advance(0), buf + 4);
  try {
    s.advance(1);
    FAIL();
  } catch (const StreamOverrunException& e) {
    EXPECT_STREQ(e.what(), "Buffer Overrun");
  }
  quor::serialization::IStream big(buf, 4);
  EXPECT_THROW(big.advance(0xFFFFFFFFu), StreamOverrunException);
}

TEST(ShapeShifter, KeepsTheLargerArrayAndTheLastLength) {
  ShapeShifter s;
  auto a = iota(100, 0), b = iota(40, 200);
  EXPECT_EQ(s.deserialize(a.data(), 100), 100);
  const uint8_t* array = s.bytes.get();
  EXPECT_EQ(s.deserialize(b.data(), 40), 40);
  EXPECT_EQ(s.bytes.get(), array);
  EXPECT_EQ(s.capacity, 100u);
  EXPECT_EQ(s.serializedLength(), 40u);
  std::vector<uint8_t> out(60, 0xEE);
  EXPECT_EQ(s.serialize(out.data(), 60), 40);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin()));
  EXPECT_EQ(out[40], 0xEE);
}

TEST(ShapeShifter, EmptyReceiveAllocatesNothing) {
  ShapeShifter s;
  uint8_t dummy = 0;
  EXPECT_EQ(s.deserialize(&dummy, 0), 0);
  EXPECT_FALSE(s.bytes);
  EXPECT_EQ(s.serializedLength(), 0u);
  EXPECT_EQ(s.serialize(&dummy, 0), 0);
  EXPECT_EQ(s.echo(), "");
  EXPECT_EQ(s.getHeader(), nullptr);
}

TEST(ShapeShifter, ShortOrNegativeBufferThrowsAndWritesNothing) {
  ShapeShifter s;
  auto a = iota(10, 1);
  s.deserialize(a.data(), 10);
  std::vector<uint8_t> out(9, 0);
  EXPECT_THROW(s.serialize(out.data(), 9), StreamOverrunException);
  for (auto x : out) EXPECT_EQ(x, 0);
  EXPECT_THROW(s.serialize(out.data(), -1), StreamOverrunException);
  EXPECT_THROW(s.deserialize(out.data(), -1), StreamOverrunException);
}

TEST(ShapeShifter, CopiesNeverSeeEachOthersBytesChange) {
  ShapeShifter a;
  a.type = "std_msgs/String";
  a.md5 = "992ce8a1687cec8c8bd883ec73ca41d1";
  a.definition = "string data\n";
  auto first = iota(20, 0);
  a.deserialize(first.data(), 20);
  ShapeShifter b = a;
  EXPECT_EQ(b.getType(), "std_msgs/String");
  EXPECT_EQ(b.getMD5(), a.md5);
  EXPECT_EQ(b.getDefinition(), a.definition);
  auto second = iota(10, 100);
  a.deserialize(second.data(), 10);
  std::vector<uint8_t> out(20);
  ASSERT_EQ(b.serialize(out.data(), 20), 20);
  EXPECT_EQ(out, first);
  b.deserialize(second.data(), 5);
  ASSERT_EQ(a.serialize(out.data(), 20), 10);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin()));
}

TEST(ShapeShifter, ReadTakesTheRestOfTheStream) {
  auto data = iota(16, 0);
  quor::serialization::IStream in(data.data(), 16);
  in.advance(6);
  ShapeShifter s;
  s.read(in);
  EXPECT_EQ(in.getCursor(), data.data() + 6);
  EXPECT_EQ(s.serializedLength(), 10u);
  std::vector<uint8_t> out(10);
  s.serialize(out.data(), 10);
  EXPECT_EQ(out[0], 6);
}

}  // namespace
