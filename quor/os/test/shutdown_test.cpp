// Stopping a node: quor::shutdown returns only after the callback running at
// that moment has ended, and no callback starts after it, so a program may
// destroy whatever its callbacks write (a global, say) once main returns.
// Each case is a node of its own, in a child process (a process is a node
// once).
#include <gtest/gtest.h>
#include <std_msgs/Header.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quor/os/quor.h"
#include "quor/testing/proc.h"

namespace {

using quor::std_msgs::Header;
using namespace std::chrono_literals;

template <class F>
bool waitUntil(F f, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

[[noreturn]] void verdict(bool ok, const char* what) {
  std::fprintf(stderr, "%s\n", ok ? "case passed" : what);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

void startNode(const char* name) {
  static quortest::TempDir dir;
  ::setenv("QUOR_RUNTIME_DIR", dir.path().c_str(), 1);
  if (!quor::init(name, [] { quor::shutdown(); })) verdict(false, "init failed");
}

void waitsForTheRunningCallback() {
  startNode("shutdown_wait");
  std::atomic<int> entered{0}, finished{0};
  quor::Subscriber<Header> sub("/slow", [&](const Header&) {
    ++entered;
    // Long enough that a shutdown which does not wait returns first.
    std::this_thread::sleep_for(300ms);
    ++finished;
  });
  if (!quor::nh()->subscribe(sub, false, false, 10)) verdict(false, "subscribe failed");
  auto pub = quor::nh::advertise<Header>("/slow", false, 10);
  Header h;
  for (uint32_t k = 0; k < 3; ++k) {
    h.seq = k;
    pub->publish(h);
  }
  if (!waitUntil([&] { return entered.load() == 1; }, 5)) verdict(false, "no callback");
  quor::shutdown();
  if (finished.load() != 1) verdict(false, "shutdown returned while a callback ran");
  // The two messages still queued are never delivered.
  std::this_thread::sleep_for(400ms);
  verdict(entered.load() == 1 && !quor::nh()->ok(), "a callback started after shutdown");
}

void fromInsideACallback() {
  startNode("shutdown_inside");
  std::atomic<bool> done{false};
  std::atomic<double> took{-1};
  quor::Subscriber<Header> sub("/stop", [&](const Header&) {
    const auto t0 = std::chrono::steady_clock::now();
    quor::shutdown();
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
  });
  if (!quor::nh()->subscribe(sub, false, false, 10)) verdict(false, "subscribe failed");
  auto pub = quor::nh::advertise<Header>("/stop", false, 10);
  pub->publish(Header());
  if (!waitUntil([&] { return done.load(); }, 5)) verdict(false, "callback did not return");
  // Well under the one-second bound a blocked callback could cost.
  verdict(took.load() < 0.5 * quortest::timeScale(), "shutdown from its own callback waited for itself");
}

// The children start threads: each re-runs the binary instead of forking a
// threaded process.
TEST(Shutdown, WaitsForTheRunningCallbackAndStartsNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(waitsForTheRunningCallback(), ::testing::ExitedWithCode(0), "case passed");
}

TEST(Shutdown, FromInsideACallbackDoesNotWaitForItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fromInsideACallback(), ::testing::ExitedWithCode(0), "case passed");
}

}  // namespace
