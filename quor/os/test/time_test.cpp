// Time, Duration and Rate, and simulated time fed from "/clock".
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"

namespace {

TEST(Time, NormalizeCarriesWholeSeconds) {
  uint32_t s = 1, n = 2500000000u;
  quor::normalizeSecNSec(s, n);
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(n, 500000000u);
  int32_t ss = 1, sn = -1500000000;
  quor::normalizeSecNSecSigned(ss, sn);
  EXPECT_EQ(ss, -1);
  EXPECT_EQ(sn, 500000000);
  quor::Duration d(0, -1);
  EXPECT_EQ(d.sec, -1);
  EXPECT_EQ(d.nsec, 999999999);
}

TEST(Time, ArithmeticAndConversions) {
  quor::Time t(10, 900000000);
  quor::Duration d(0.2);
  EXPECT_EQ((t + d), quor::Time(11, 100000000));
  EXPECT_EQ((t - quor::Time(9, 950000000)), quor::Duration(0, 950000000));
  EXPECT_EQ(quor::Time(1.5).nsec, 500000000u);
  EXPECT_DOUBLE_EQ(quor::Duration(-1.25).toSec(), -1.25);
  EXPECT_TRUE(quor::Duration(0.3) > quor::Duration(0.2));
  EXPECT_EQ(quor::QUOR_DURATION_MAX.sec, 2147483647);
  EXPECT_EQ(quor::QUOR_DURATION_MIN.sec, -2147483647 - 1);
  EXPECT_EQ(quor::TIME_MAX.sec, 4294967295u);
  EXPECT_EQ(quor::TIME_MIN.nsec, 1u);
  EXPECT_EQ(quor::Time() - quor::Duration(5.0), quor::Time());  // never below zero
  EXPECT_LT(quor::Time::monotonic(), quor::Time::monotonic() + quor::Duration(0.001));
}

TEST(Time, RateKeepsThePeriodAndReportsOverruns) {
  // Each cycle is due one period after the previous one was due; sleep()
  // returns false when called after that (the work overran), and after an
  // overrun of more than a period the next cycle counts from that call. A
  // loaded machine may wake the loop late, so instead of expecting every
  // cycle on time the test keeps a due time never later than the rate's own
  // (an overrun only moves the rate's later) and checks what that decides.
  const double period = 0.05 * quortest::timeScale();
  const quor::Duration p(period);
  const quor::Time t0 = quor::Time::now();
  quor::Rate rate(1.0 / period);
  quor::Time due = t0;
  int on_time = 0;
  for (int i = 0; i < 10; ++i) {
    due = due + p;
    const quor::Time before = quor::Time::now();
    const bool ok = rate.sleep();
    const quor::Time after = quor::Time::now();
    if (ok) {
      ++on_time;
      EXPECT_GE(after, due) << "cycle " << i << " woke early";
    } else {
      // Only a call after the cycle was due may report an overrun.
      EXPECT_GE(after, due) << "cycle " << i << " reported an overrun with time left";
    }
    // A call made well before the cycle was due must sleep and succeed.
    if (due - before > quor::Duration(period / 2)) {
      EXPECT_TRUE(ok) << "cycle " << i;
    }
  }
  EXPECT_GE(quor::Time::now() - t0, quor::Duration(10 * period - 0.001));
  EXPECT_NEAR(rate.expectedCycleTime().toSec(), period, 1e-9);
  std::printf("[figure] rate: %d of 10 cycles on time\n", on_time);
  std::this_thread::sleep_for(std::chrono::duration<double>(3 * period));
  EXPECT_FALSE(rate.sleep());
}

TEST(Time, SimulatedTimeFollowsTheClockTopic) {
  char tmpl[] = "/tmp/quorclock.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("QUOR_RUNTIME_DIR", dir.c_str(), 1);
  ASSERT_TRUE(quor::init("clock_test", [] {}));
  quor::Time::setType(1);
  auto pub = quor::nh::advertise<quor::rosgraph_msgs::Clock>("/clock", false, 10);
  ASSERT_EQ(pub->getNumSubscribers(), 1);
  quor::rosgraph_msgs::Clock c;
  c.clock = quor::Time(100, 5);
  pub->publish(c);
  quortest::waitUntil([] { return quor::Time::now() == quor::Time(100, 5); }, 1.0, std::chrono::milliseconds(2));
  EXPECT_EQ(quor::Time::now(), quor::Time(100, 5));
  // A sleep on the process clock ends when simulated time has moved on.
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.clock = quor::Time(101, 0);
    pub->publish(c);
  });
  quor::Duration(0.5).sleep();
  EXPECT_GE(quor::Time::now(), quor::Time(100, 500000005));
  feeder.join();
  quor::Time::setType(0);
  EXPECT_GT(quor::Time::now().sec, 1000000000u);
  quor::shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
