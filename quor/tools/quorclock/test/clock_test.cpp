// quorclock: the simulated time sequence and the program on "/clock".
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <rosgraph_msgs/Clock.h>

#include "quor/testing/launch_harness.h"
#include "quor/os/quor.h"
#include "quor/tools/quorclock/sim_clock.h"
#include "quor/testing/proc.h"

using namespace launch_test;
using quor::clock::SimClock;

namespace {

std::vector<std::pair<uint32_t, uint32_t>> ticks(double start, int rate, int n) {
  SimClock c(start, rate);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int i = 0; i < n; ++i) {
    uint32_t s, ns;
    c.stamp(&s, &ns);
    out.emplace_back(s, ns);
    c.advance();
  }
  return out;
}

TEST(SimClock, FirstTicks) {
  using V = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(ticks(100, 10, 3), (V{{100, 100000000}, {100, 200000000}, {100, 300000000}}));
  EXPECT_EQ(ticks(0, 1000, 3), (V{{0, 1000000}, {0, 2000000}, {0, 3000000}}));
  // Ten steps of 0.1 reach the next second exactly in rounding.
  EXPECT_EQ(ticks(0, 10, 10).back(), (std::pair<uint32_t, uint32_t>{1, 0}));
}

TEST(SimClock, NanosecondsNeverReachOneSecond) {
  // 0.9999999996 rounds to 1000000000 ns: carried into the seconds.
  SimClock c(0.9999999996 - 1.0 / 1000, 1000);
  uint32_t s, ns;
  c.stamp(&s, &ns);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(ns, 0u);
  for (int i = 0; i < 100000; ++i) {
    c.advance();
    c.stamp(&s, &ns);
    ASSERT_LT(ns, 1000000000u);
  }
}

class ClockProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
    runtime_ = makeTempDir();
    setenv("QUOR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  std::string runtime_;
};

TEST_F(ClockProgram, CommandLine) {
  std::string out, err;
  std::string prog = "QUOR_RUNTIME_DIR=" + runtime_ + " " + binDir() + "/quorclock";
  EXPECT_EQ(runCommand(prog + " --help", &out, &err), 0);
  EXPECT_EQ(out,
            "  -h [ --help ]       produce help message\n"
            "  -s [ --start ] arg  Start seconds, default is: 0s\n"
            "  -w [ --wall ] arg   Use walltime, default is: 0\n"
            "  -r [ --rate ] arg   Time update frequency, default is 1000Hz\n\n");
  EXPECT_EQ(runCommand(prog + " -h", &out, &err), 0);
  // Refused without registering: nothing is left in the runtime directory.
  for (const char* bad : {"--rate 0", "--rate -5", "--rate x", "--bogus", "--start", "--start -1"}) {
    EXPECT_EQ(runCommand(prog + " " + bad, &out, &err), 1) << bad;
    EXPECT_NE(err.find("quorclock: "), std::string::npos) << bad << err;
  }
}

TEST_F(ClockProgram, PublishesSimulatedAndWallClock) {
  ASSERT_TRUE(quor::init("clock_test", std::function<void()>(), 0, "127.0.0.1", true));
  std::mutex m;
  std::vector<std::pair<quor::rosgraph_msgs::Clock, long long>> got;
  quor::Subscriber<quor::rosgraph_msgs::Clock> sub("/clock", [&](const quor::rosgraph_msgs::Clock& c) {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(c, monotonicMs());
  });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));

  auto waitFor = [&](size_t n) {
    long long end = monotonicMs() + static_cast<long long>(8000 * quortest::timeScale());
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (got.size() >= n) return;
      }
      if (monotonicMs() > end) return;
      usleep(20000);
    }
  };
  auto take = [&] {
    std::lock_guard<std::mutex> g(m);
    auto copy = got;
    got.clear();
    return copy;
  };

  {
    Child clock({binDir() + "/quorclock", "--start", "100", "--rate", "10"});
    waitFor(6);
  }
  auto sim = take();
  ASSERT_GE(sim.size(), 6u);
  auto expected = ticks(100, 10, 200);
  // Delivery may begin a tick late while the link comes up; from the first
  // value received on, the values follow the sequence without a gap.
  size_t k = 0;
  while (k < expected.size() &&
         expected[k] != std::make_pair(sim[0].first.clock.sec, sim[0].first.clock.nsec))
    ++k;
  ASSERT_LT(k, 3u) << sim[0].first.clock.sec << "." << sim[0].first.clock.nsec;
  for (size_t i = 0; i < sim.size(); ++i) {
    EXPECT_EQ(sim[i].first.clock.sec, expected[k + i].first);
    EXPECT_EQ(sim[i].first.clock.nsec, expected[k + i].second);
  }
  // Ticks every 100 ms: a machine that holds the program or this test back
  // only lengthens the measured interval, so the bound above it leaves room
  // (a clock ten times too slow or too fast still fails).
  long long span = sim.back().second - sim[1].second;
  const double interval = span / double(sim.size() - 2);
  EXPECT_GT(interval, 70.0);
  EXPECT_LT(interval, 100.0 + 100.0 * timeScale());

  {
    Child clock({binDir() + "/quorclock", "--wall", "1", "--start", "5", "--rate", "50"});
    waitFor(1);
  }
  auto wall = take();
  ASSERT_FALSE(wall.empty());
  EXPECT_NEAR(static_cast<double>(wall[0].first.clock.sec), static_cast<double>(time(nullptr)), 3.0);
  quor::shutdown();
}

}  // namespace
