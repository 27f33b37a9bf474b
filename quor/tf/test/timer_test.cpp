// Timer manager and timers: pacing, one-shot, stop, order, removal with a
// callback already queued, tracked objects, and which thread runs what.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quor/tf/timer.h"
#include "quor/testing/proc.h"

using namespace quor::tf;
using quor::Duration;
using quor::Time;

namespace {

std::string threadName() {
  char name[17] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits up to `ms` (widened by the test time factor) for pred.
template <class P>
bool waitFor(P pred, int ms) {
  return quortest::waitUntil(pred, ms / 1000.0);
}

// Holds what the manager hands over; the test runs the callbacks itself.
class RecordingQueue : public CallbackQueueInterface {
 public:
  struct Item {
    CallbackInterfacePtr cb;
    uint64_t owner;
    std::string thread;
  };
  void queueCallback(const CallbackInterfacePtr& cb, uint64_t owner) override {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back({cb, owner, threadName()});
  }
  void removeByOwner(uint64_t owner) override {
    std::lock_guard<std::mutex> lock(mutex);
    removed.push_back(owner);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }
  std::mutex mutex;
  std::vector<Item> items;
  std::vector<uint64_t> removed;
};

TEST(Timer, SlowPeriodicTimerDoesNotBurst) {
  std::mutex m;
  std::vector<TimerEvent> events;
  TimerPtr timer = createTimer(Duration(0.05), [&](const TimerEvent& e) {
    {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
    }
    sleepMs(120);
  });
  sleepMs(1000);
  timer->stop();
  sleepMs(150);  // a call in progress ends
  std::lock_guard<std::mutex> lock(m);
  // 1 s of 120 ms calls: at most 9, no catch-up series of late calls.
  ASSERT_GE(events.size(), 5u);
  EXPECT_LE(events.size(), 9u);
  for (size_t i = 1; i < events.size(); ++i) {
    const double gap = (events[i].fired - events[i - 1].fired).toSec();
    EXPECT_GE(gap, 0.115) << "call " << i;
    // The next due time became "now" at the end of the previous call.
    EXPECT_GE((events[i].due - events[i - 1].fired).toSec(), 0.115) << "call " << i;
    EXPECT_GE(events[i].previous_run_time.toSec(), 0.115) << "call " << i;
    EXPECT_LT(events[i].previous_run_time.toSec(), 0.3) << "call " << i;
    EXPECT_EQ(events[i].previous_fired, events[i - 1].fired);
  }
  EXPECT_TRUE(events[0].previous_run_time.isZero());
}

TEST(Timer, OneShotFiresOnceAndRestartArmsItAgain) {
  std::atomic<int> calls{0};
  TimerPtr timer = createTimer(Duration(0.1), [&](const TimerEvent&) { ++calls; }, true);
  sleepMs(450);
  EXPECT_EQ(calls.load(), 1);
  timer->stop();
  timer->start();
  EXPECT_TRUE(timer->hasStarted());
  sleepMs(20);
  EXPECT_EQ(calls.load(), 1);  // a fresh period
  ASSERT_TRUE(waitFor([&] { return calls.load() == 2; }, 500));
  sleepMs(250);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Timer, StoppedBeforeFiringNeverFires) {
  std::atomic<int> calls{0};
  TimerPtr timer = createTimer(Duration(0.1), [&](const TimerEvent&) { ++calls; });
  sleepMs(30);
  timer->stop();
  EXPECT_FALSE(timer->hasStarted());
  sleepMs(300);
  EXPECT_EQ(calls.load(), 0);

  // Created stopped: nothing until started.
  TimerPtr idle = createTimer(Duration(0.02), [&](const TimerEvent&) { ++calls; }, true, false);
  sleepMs(100);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, DestroyingTheLastHandleStopsIt) {
  std::atomic<int> calls{0};
  {
    Timer copy;
    {
      TimerPtr timer = createTimer(Duration(0.05), [&](const TimerEvent&) { ++calls; });
      copy = *timer;
    }
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 1; }, 500));  // the copy keeps it running
  }
  const int after = calls.load();
  sleepMs(200);
  EXPECT_LE(calls.load(), after + 1);  // at most a call already in flight
}

TEST(Timer, UserFunctionRunsOnTheCallbackThreadAndMayStopItself) {
  // Shared with the callback, which may still be finishing when the test
  // ends; the weak capture keeps the timer from owning itself.
  struct State {
    std::mutex m;
    std::string name;
    std::atomic<int> calls{0};
    TimerPtr timer;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  {
    std::lock_guard<std::mutex> lock(state->m);
    state->timer = createTimer(Duration(0.02), [weak](const TimerEvent&) {
      std::shared_ptr<State> s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> lock(s->m);
      s->name = threadName();
      ++s->calls;
      s->timer->stop();
    });
  }
  ASSERT_TRUE(waitFor([&] { return state->calls.load() == 1; }, 500));
  sleepMs(100);
  EXPECT_EQ(state->calls.load(), 1);
  std::lock_guard<std::mutex> lock(state->m);
  EXPECT_EQ(state->name, "quor_callbacks");
}

TEST(TimerManager, EqualTimersFireInHandleOrderFromTheManagerThread) {
  TimerManagerType manager;
  RecordingQueue queue;
  std::vector<int> order;
  const int32_t a = manager.add(Duration(0.1), [&](const TimerEvent&) { order.push_back(0); }, &queue, nullptr, false);
  const int32_t b = manager.add(Duration(0.1), [&](const TimerEvent&) { order.push_back(1); }, &queue, nullptr, false);
  EXPECT_EQ(b, a + 1);
  ASSERT_TRUE(waitFor([&] { return queue.size() >= 2; }, 1000));
  std::vector<RecordingQueue::Item> items;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    items = queue.items;
  }
  EXPECT_EQ(items[0].thread, "quor_timer_mana");  // Linux keeps 15 characters
  for (auto& item : items) EXPECT_EQ(item.cb->call(), CallbackInterface::Success);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  manager.remove(a);
  manager.remove(b);
}

TEST(TimerManager, RemoveTellsTheQueueAndAQueuedCallbackDoesNotRun) {
  TimerManagerType manager;
  RecordingQueue queue;
  std::atomic<int> calls{0};
  const int32_t h = manager.add(Duration(0.02), [&](const TimerEvent&) { ++calls; }, &queue, nullptr, false);
  ASSERT_TRUE(waitFor([&] { return queue.size() >= 1; }, 1000));
  CallbackInterfacePtr pending;
  uint64_t owner = 0;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    pending = queue.items[0].cb;
    owner = queue.items[0].owner;
  }
  manager.remove(h);
  manager.remove(12345);  // unknown: ignored
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    EXPECT_EQ(queue.removed, std::vector<uint64_t>{owner});
  }
  EXPECT_EQ(pending->call(), CallbackInterface::Invalid);
  EXPECT_EQ(calls.load(), 0);
}

TEST(TimerManager, DeadTrackedObjectSkipsTheFunction) {
  TimerManagerType manager;
  RecordingQueue queue;
  std::atomic<int> calls{0};
  auto tracked = std::make_shared<int>(1);
  const int32_t h = manager.add(Duration(0.02), [&](const TimerEvent&) { ++calls; }, &queue, tracked, false);
  ASSERT_TRUE(waitFor([&] { return queue.size() >= 1; }, 1000));
  CallbackInterfacePtr first;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    first = queue.items[0].cb;
  }
  EXPECT_EQ(first->call(), CallbackInterface::Success);
  ASSERT_TRUE(waitFor([&] { return queue.size() >= 2; }, 1000));
  CallbackInterfacePtr second;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    second = queue.items[1].cb;
  }
  tracked.reset();
  EXPECT_EQ(second->call(), CallbackInterface::Invalid);
  EXPECT_EQ(calls.load(), 1);
  manager.remove(h);
}

TEST(TimerManager, OneShotIsParkedAfterItsCall) {
  TimerManagerType manager;
  RecordingQueue queue;
  const int32_t h = manager.add(Duration(0.02), [](const TimerEvent&) {}, &queue, nullptr, true);
  ASSERT_TRUE(waitFor([&] { return queue.size() >= 1; }, 1000));
  CallbackInterfacePtr cb;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    cb = queue.items[0].cb;
  }
  EXPECT_EQ(cb->call(), CallbackInterface::Success);
  sleepMs(150);
  EXPECT_EQ(queue.size(), 1u);
  manager.remove(h);
}

}  // namespace
