// The callback-to-loop hand-over under load: a 10 kHz writer of joint states
// whose six q are equal (and count up), a reader that takes as the loop
// does. The reader must never see mixed entries or go back in time, and
// must see the newest message once the writer stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <controller_msgs/JointState.h>

#include "mpc_controller/src/handover.h"
#include "quor/testing/proc.h"

namespace {

using quor::controller_msgs::JointState;

TEST(HandOver, NeverTornNeverOlder) {
  quor::realtime_tools::RealtimeBuffer<JointState> record;
  std::atomic<std::uint8_t> on{0};
  std::atomic<bool> stop{false};
  const int kLast = 15000;  // 1.5 s at 10 kHz
  // A starved writer stops early (its lock waits sleep): the checks hold for
  // whatever it wrote.
  std::atomic<int> written{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(6 * quortest::timeScale());

  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int k = 1; k <= kLast && std::chrono::steady_clock::now() < give_up; ++k) {
      auto m = std::make_shared<JointState>();
      m->na = 6;
      m->q.assign(6, static_cast<float>(k));
      m->v.assign(6, static_cast<float>(-k));
      m->tau.assign(6, static_cast<float>(2 * k));
      handOverPut<JointState>(record, on, m);
      written = k;
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
    }
    stop = true;
  });

  JointState copy;  // the loop-side copy
  float last = 0;
  long takes = 0, mixed = 0, older = 0;
  auto check = [&] {
    if (auto m = handOverTake(record, on)) {
      // A take that meets the writer inside the buffer gets the record the
      // loop already had; before the first real one that is the buffer's
      // empty initial record, which the loop refuses by its size.
      if (m->q.empty()) {
        EXPECT_EQ(takes, 0) << "an empty record after a real one";
        return;
      }
      copy = *m;
      ++takes;
      for (int j = 0; j < 6; ++j)
        if (copy.q[j] != copy.q[0] || copy.v[j] != -copy.q[0] || copy.tau[j] != 2 * copy.q[0]) ++mixed;
      if (copy.q[0] < last) ++older;
      last = copy.q[0];
    }
  };
  while (!stop) {
    check();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  writer.join();
  check();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(older, 0);
  EXPECT_GT(takes, 100);
  EXPECT_EQ(last, static_cast<float>(written.load()));
  // Nothing new: the flag stays down and the copy is kept.
  EXPECT_EQ(handOverTake(record, on), nullptr);
}

}  // namespace
