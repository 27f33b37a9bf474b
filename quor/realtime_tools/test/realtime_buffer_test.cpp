#include "quor/realtime_tools/realtime_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Sample {
  int writer = -1;
  int seq = 0;
};

// Reaches the buffer's mutex, to play a writer caught inside its write.
class Peer : public quor::realtime_tools::RealtimeBuffer<Sample> {
 public:
  std::mutex& lock() { return mutex; }
};

std::shared_ptr<const Sample> make(int writer, int seq) {
  auto s = std::make_shared<Sample>();
  s->writer = writer;
  s->seq = seq;
  return s;
}

TEST(RealtimeBuffer, ReadBeforeAnyWriteGivesTheDefaultObject) {
  quor::realtime_tools::RealtimeBuffer<Sample> buf;
  auto a = buf.readFromRT();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->writer, -1);
  // Without a write in between the same object comes back.
  EXPECT_EQ(buf.readFromRT(), a);
}

TEST(RealtimeBuffer, TheNewestOfTwoWritesWinsAndIsNotCopied) {
  quor::realtime_tools::RealtimeBuffer<Sample> buf;
  auto first = make(0, 1);
  auto second = make(0, 2);
  buf.writeNonRT(first);
  buf.writeNonRT(second);
  EXPECT_EQ(buf.readFromRT(), second);
  EXPECT_EQ(buf.readFromRT(), second);
}

TEST(RealtimeBuffer, AReaderKeepsItsObjectAfterLaterSwaps) {
  quor::realtime_tools::RealtimeBuffer<Sample> buf;
  buf.writeNonRT(make(0, 1));
  auto held = buf.readFromRT();
  buf.writeNonRT(make(0, 2));
  EXPECT_EQ(buf.readFromRT()->seq, 2);
  buf.writeNonRT(make(0, 3));
  EXPECT_EQ(buf.readFromRT()->seq, 3);
  EXPECT_EQ(held->seq, 1);
}

TEST(RealtimeBuffer, WriteOfAValueStoresACopy) {
  quor::realtime_tools::RealtimeBuffer<Sample> buf;
  Sample s;
  s.seq = 7;
  buf.writeNonRT(s);
  s.seq = 8;
  EXPECT_EQ(buf.readFromRT()->seq, 7);
}

TEST(RealtimeBuffer, ReadWhileTheLockIsHeldReturnsThePreviousObjectWithoutWaiting) {
  Peer buf;
  buf.writeNonRT(make(0, 1));
  auto before = buf.readFromRT();
  buf.writeNonRT(make(0, 2));
  {
    std::lock_guard<std::mutex> held(buf.lock());
    // Would deadlock if the read waited for the lock.
    EXPECT_EQ(buf.readFromRT(), before);
  }
  EXPECT_EQ(buf.readFromRT()->seq, 2);
}

TEST(RealtimeBuffer, WriterWaitsForTheLockAndThenStores) {
  Peer buf;
  std::atomic<bool> written{false};
  std::unique_lock<std::mutex> held(buf.lock());
  std::thread writer([&] {
    buf.writeNonRT(make(1, 1));
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written);
  held.unlock();
  writer.join();
  EXPECT_EQ(buf.readFromRT()->seq, 1);
}

// Several writers, one reader at about 2 kHz: every read returns at once with
// a complete object, and each writer's objects arrive in order.
TEST(RealtimeBuffer, StressSeveralWritersOneReader) {
  quor::realtime_tools::RealtimeBuffer<Sample> buf;
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 1; !stop; ++seq) {
        buf.writeNonRT(make(w, seq));
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (w + 1)));
      }
    });
  }
  std::vector<int> last(kWriters, 0);
  int reads = 0;
  int fresh = 0;
  std::shared_ptr<const Sample> prev;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < end) {
    auto s = buf.readFromRT();
    ASSERT_NE(s, nullptr);
    if (s != prev && s->writer >= 0) {
      ASSERT_LT(s->writer, kWriters);
      EXPECT_GT(s->seq, last[s->writer]);
      last[s->writer] = s->seq;
      ++fresh;
    }
    prev = s;
    ++reads;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(reads, 100);
  EXPECT_GT(fresh, 50);
}

}  // namespace
