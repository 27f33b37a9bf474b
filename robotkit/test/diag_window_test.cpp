// Start-up window rules of robotkit::DiagWindow, with a short window so the
// timings run in about a second per case.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/testing/proc.h"
#include "robotkit/diag_window.h"

using namespace std::chrono;
using quor::diagnostic_msgs::DiagnosticValue;

namespace {

struct Sent {
  int at_ms;  // after the window starts
  std::string name;
  int code;
};

struct Got {
  std::string name;
  int code;
  int at_ms;
};

struct Expect {
  std::string name;
  int code;
  int at_ms;  // expected delivery time after the window start
};

struct Case {
  const char* what;
  int span_ms;
  std::vector<Sent> sent;
  std::vector<Expect> expected;
  bool replay;
};

// One run of a case. `sent_late` is the largest lateness of a send against
// its plan, in ms: a starved test thread may send across a rule's boundary.
std::vector<Got> run(const Case& c, bool& replay_started, int& sent_late) {
  std::mutex mu;
  std::vector<Got> got;
  const auto t0 = steady_clock::now();
  robotkit::DiagWindow win(
      [&](const robotkit::DiagWindow::MsgPtr& m) {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back({m->name, m->code,
                       static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - t0).count())});
      },
      milliseconds(c.span_ms));
  sent_late = 0;
  for (const auto& s : c.sent) {
    std::this_thread::sleep_until(t0 + milliseconds(s.at_ms));
    sent_late = std::max(sent_late, static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - t0).count()) -
                                        s.at_ms);
    auto msg = std::make_shared<DiagnosticValue>();
    msg->name = s.name;
    msg->code = s.code;
    win(msg);
  }
  // Wait past the last expected delivery.
  int last = 0;
  for (const auto& e : c.expected) last = std::max(last, e.at_ms);
  std::this_thread::sleep_until(t0 + milliseconds(last + 250));
  // A loaded machine delivers late: wait for the missing ones a while.
  const auto give_up = steady_clock::now() + milliseconds(static_cast<int>(2000 * quortest::timeScale()));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (got.size() >= c.expected.size()) break;
    }
    if (steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  replay_started = win.replayStarted();
  std::lock_guard<std::mutex> lock(mu);
  return got;
}

}  // namespace

TEST(DiagWindow, DeliversAsTheWindowRulesSay) {
  const std::vector<Case> cases = {
      {"first message early: newest per name replayed in name order one span after it",
       600,
       {{100, "imu", 1}, {200, "ethercat", 2}, {300, "imu", 3}, {800, "x", 4}, {900, "y", 5}},
       {{"ethercat", 2, 700}, {"imu", 3, 700}, {"x", 4, 800}, {"y", 5, 900}},
       true},
      {"first message late: messages after the window are held until the replay",
       1000,
       {{900, "imu", 1}, {1300, "ethercat", 2}, {1350, "imu", 3}, {2300, "z", 4}},
       {{"ethercat", 2, 1900}, {"imu", 3, 1900}, {"z", 4, 2300}},
       true},
      {"nothing in the window: no replay, everything delivered at once in order",
       400,
       {{500, "b", 1}, {550, "a", 2}, {600, "b", 3}},
       {{"b", 1, 500}, {"a", 2, 550}, {"b", 3, 600}},
       false},
  };
  // Every send and delivery of the cases is at least 100 ms from a boundary
  // of the rules. A run in which the machine stalled a send or a delivery by
  // more than half that may rightly take the other side, so it is run again;
  // the last run is judged whatever happened.
  constexpr int kSlackMs = 50;
  constexpr int kRuns = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool started = false;
    int sent_late = 0;
    std::vector<Got> got;
    for (int attempt = 1; attempt <= kRuns; ++attempt) {
      got = run(c, started, sent_late);
      bool stalled = sent_late > kSlackMs || got.size() != c.expected.size();
      for (size_t i = 0; !stalled && i < got.size(); ++i)
        stalled = got[i].at_ms > c.expected[i].at_ms + kSlackMs;
      if (!stalled) break;
      std::printf("%s: run %d stalled (sends up to %d ms late), again\n", c.what, attempt, sent_late);
    }
    EXPECT_EQ(started, c.replay);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name) << "delivery " << i;
      EXPECT_EQ(got[i].code, c.expected[i].code) << "delivery " << i;
      // Never early; late only by scheduling slack.
      EXPECT_GE(got[i].at_ms, c.expected[i].at_ms - 5) << "delivery " << i;
      EXPECT_LE(got[i].at_ms, c.expected[i].at_ms + 300 * quortest::timeScale()) << "delivery " << i;
    }
  }
}

TEST(DiagWindow, CopiesShareOneWindowAndTheReplayOutlivesThem) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  {
    robotkit::DiagWindow win(
        [&](const robotkit::DiagWindow::MsgPtr& m) {
          std::lock_guard<std::mutex> lock(mu);
          got.push_back(m->name);
          cv.notify_all();
        },
        milliseconds(200));
    robotkit::DiagWindow copy = win;
    auto a = std::make_shared<DiagnosticValue>();
    a->name = "imu";
    auto b = std::make_shared<DiagnosticValue>();
    b->name = "ethercat";
    win(a);
    copy(b);
    EXPECT_EQ(win.held(), 2u);
    EXPECT_TRUE(copy.replayStarted());
  }  // both handles gone before the replay
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, quortest::scaled(2), [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"ethercat", "imu"}));
}

TEST(DiagWindow, ReplayNeverInterleavesWithDirectDelivery) {
  // Messages pour in from several threads across the replay; the callback
  // must never run twice at once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> count{0};
  robotkit::DiagWindow win(
      [&](const robotkit::DiagWindow::MsgPtr&) {
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::sleep_for(microseconds(200));
        inside.fetch_sub(1);
        count.fetch_add(1);
      },
      milliseconds(100));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto m = std::make_shared<DiagnosticValue>();
        m->name = "n" + std::to_string(t) + "_" + std::to_string(i % 10);
        win(m);
        std::this_thread::sleep_for(milliseconds(3));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(count.load(), 0);
  EXPECT_EQ(win.held(), 0u);
}
