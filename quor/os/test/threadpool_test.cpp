// Thread pool: bounded queue, names, CPU pin, slow-task warning, shutdown.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quor/testing/proc.h"
#include "quor/os/core.h"
#include "quor/os/threadpool.h"
#include "quor/os/time.h"

namespace {

std::string threadName() {
  char name[32] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Holds the pool's only worker inside a task until released. Shared with
// the task, since a worker may outlive the test's own frame.
struct Blocker : std::enable_shared_from_this<Blocker> {
  std::mutex m;
  std::condition_variable c;
  bool entered = false, released = false;
  std::function<void()> task() {
    auto self = shared_from_this();
    return [self] {
      std::unique_lock<std::mutex> l(self->m);
      self->entered = true;
      self->c.notify_all();
      self->c.wait(l, [&] { return self->released; });
    };
  }
  void waitEntered() {
    std::unique_lock<std::mutex> l(m);
    c.wait(l, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    c.notify_all();
  }
};

struct Recorder {
  std::mutex m;
  std::vector<int> ran;
  std::function<void()> task(int i) {
    return [this, i] {
      std::lock_guard<std::mutex> l(m);
      ran.push_back(i);
    };
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> l(m);
    return ran;
  }
};

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST(ThreadPool, ScheduleDropsOldestBeyondBound) {
  struct Case {
    int waiting, bound;
    std::vector<int> expect;
  };
  const std::vector<Case> cases = {
      {7, 5, {3, 4, 5, 6, 100}},  // 3 oldest dropped, 5 wait afterwards
      {3, 5, {0, 1, 2, 100}},
      {2, 0, {100}},  // a bound below 1 counts as 1
  };
  for (const auto& c : cases) {
    quor::ThreadPool pool(1, "bounded");
    auto b = std::make_shared<Blocker>();
    Recorder r;
    pool.schedule(b->task(), 100);
    b->waitEntered();
    for (int i = 0; i < c.waiting; ++i) pool.schedule(r.task(i), 100);
    pool.schedule(r.task(100), c.bound);
    b->release();
    settle();
    EXPECT_EQ(r.get(), c.expect) << c.waiting << " waiting, bound " << c.bound;
  }
}

TEST(ThreadPool, HundredWaitingWithBoundHundredDropsExactlyOne) {
  quor::ThreadPool pool(1, "hundred");
  auto b = std::make_shared<Blocker>();
  Recorder r;
  pool.schedule(b->task(), 100);
  b->waitEntered();
  for (int i = 0; i < 99; ++i) pool.schedule(r.task(i), 100);
  pool.schedule(r.task(99), 100);  // 99 waiting: nothing dropped
  pool.schedule(r.task(100), 100);  // 100 waiting: the oldest goes
  b->release();
  settle();
  auto ran = r.get();
  ASSERT_EQ(ran.size(), 100u);
  EXPECT_EQ(ran.front(), 1);
  EXPECT_EQ(ran.back(), 100);
}

TEST(ThreadPool, ThreadNamesFollowPoolNameAndIndex) {
  struct Case {
    int count;
    std::string name;
    std::set<std::string> expect;
  };
  const std::string long_name = "abcdefghijklmnopqrstuvw";  // 23 characters
  const std::vector<Case> cases = {
      {1, "session_pool", {"session_pool"}},
      {1, "quor_pool", {"quor_pool"}},
      {3, "session_pool", {"session_pool_0", "session_pool_1", "session_pool_2"}},
      {2, long_name, {(long_name + "_0").substr(10), (long_name + "_1").substr(10)}},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::set<std::string> names;
    std::atomic<int> started{0};
    std::condition_variable cv;
    quor::ThreadPool pool(c.count, c.name);
    // Hold every worker until all have taken a task, so each reports once.
    for (int i = 0; i < c.count; ++i) {
      pool.schedule(
          [&] {
            std::unique_lock<std::mutex> l(m);
            names.insert(threadName());
            ++started;
            cv.notify_all();
            cv.wait_for(l, quortest::scaled(2), [&] { return started.load() == c.count; });
          },
          100);
    }
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, quortest::scaled(2), [&] { return started.load() == c.count; });
    EXPECT_EQ(names, c.expect) << c.name;
  }
}

TEST(ThreadPool, SchedCpuPinsWorkersAndEmptyValuePinsNothing) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  auto affinity = [](const char* value) {
    if (value)
      ::setenv("QUOR_SCHED_CPU", value, 1);
    else
      ::unsetenv("QUOR_SCHED_CPU");
    quor::ThreadPool pool(1, "pinned");
    std::mutex m;
    std::condition_variable c;
    bool done = false;
    cpu_set_t set;
    pool.schedule(
        [&] {
          CPU_ZERO(&set);
          ::sched_getaffinity(0, sizeof set, &set);
          std::lock_guard<std::mutex> l(m);
          done = true;
          c.notify_all();
        },
        10);
    std::unique_lock<std::mutex> l(m);
    c.wait(l, [&] { return done; });
    ::unsetenv("QUOR_SCHED_CPU");
    return set;
  };
  cpu_set_t before;
  ::sched_getaffinity(0, sizeof before, &before);
  if (cpus < 2 || !CPU_ISSET(1, &before)) GTEST_SKIP() << "needs CPU 1";
  cpu_set_t pinned = affinity("1");
  EXPECT_EQ(CPU_COUNT(&pinned), 1);
  EXPECT_TRUE(CPU_ISSET(1, &pinned));
  cpu_set_t unpinned = affinity("");
  EXPECT_EQ(CPU_COUNT(&unpinned), CPU_COUNT(&before));
}

// Run by the test below under taskset: pinning to a CPU outside the ones the
// process was started on is refused and leaves the thread where it was.
TEST(Cpu, ConfinedProcessChild) {
  if (!std::getenv("QUOR_CONFINED_CHILD")) GTEST_SKIP() << "runs as the child of Cpu.PinningStaysAmongTheStartCpus";
  cpu_set_t start;
  ::sched_getaffinity(0, sizeof start, &start);
  ASSERT_EQ(CPU_COUNT(&start), 1);
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  for (int c = 0; c < cpus; ++c) {
    if (CPU_ISSET(c, &start)) continue;
    EXPECT_FALSE(quor::cpu::setaffinity(c)) << c;
    cpu_set_t now;
    ::sched_getaffinity(0, sizeof now, &now);
    EXPECT_TRUE(CPU_EQUAL(&now, &start)) << "moved by setaffinity(" << c << ")";
  }
  for (int c = 0; c < cpus; ++c)
    if (CPU_ISSET(c, &start)) EXPECT_TRUE(quor::cpu::setaffinity(c)) << c;
}

TEST(Cpu, PinningStaysAmongTheStartCpus) {
  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) last = c;
  const std::string cmd = "QUOR_CONFINED_CHILD=1 taskset -c " + std::to_string(last) +
                          " /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=Cpu.ConfinedProcessChild >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ThreadPool, SlowTaskWarnsAtMostOncePerSecond) {
  quor::ThreadPool pool(1, "slowpool");
  testing::internal::CaptureStderr();
  Recorder r;
  auto slow = [](int ms) {
    return [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  };
  pool.schedule(slow(30), 10);
  pool.schedule(slow(60), 10);
  pool.schedule(slow(60), 10);  // within a second of the first warning
  pool.schedule(r.task(1), 10);
  while (r.get().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find("slowpool timeescape");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("slowpool timeescape", first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("remained task: "), std::string::npos) << err;
}

TEST(ThreadPool, ShutdownWaitsBoundedForRunningTaskAndWarns) {
  auto pool = std::make_unique<quor::ThreadPool>(1, "tf");
  auto b = std::make_shared<Blocker>();
  pool->schedule(b->task(), 100);
  b->waitEntered();
  Recorder r;
  pool->schedule(r.task(1), 100);
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  pool->shutdown(1);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(out, "Warning: Blocked - tf wait_completed timeout=1s\n");
  // The pool object goes while its worker is still inside the task.
  pool.reset();
  b->release();
  settle();
  EXPECT_TRUE(r.get().empty());
}

TEST(ThreadPool, IdleShutdownIsQuickAndStoppedPoolDropsTasks) {
  quor::ThreadPool pool(2, "idle");
  settle();
  auto t0 = std::chrono::steady_clock::now();
  pool.shutdown(3);
  pool.shutdown(3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500) * quortest::timeScale());
  Recorder r;
  pool.schedule(r.task(1), 10);
  settle();
  EXPECT_TRUE(r.get().empty());
}

}  // namespace
