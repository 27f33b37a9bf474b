#pragma once
// Fixed set of named, detached worker threads running deferred tasks. The
// queue is bounded by the caller: schedule() drops the oldest waiting tasks
// instead of blocking. Workers share the pool's state, so a worker still
// running after shutdown's bounded wait never touches a destroyed pool.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quor {

class ThreadPool {
 public:
  ThreadPool(int count, const std::string& name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a copy of `task`, first dropping the oldest waiting tasks so that
  // at most `max_queue` wait afterwards (a bound below 1 is taken as 1).
  // Dropped without a word once the pool is stopped.
  void schedule(const std::function<void()>& task, int max_queue);
  // Stops the pool, drops waiting tasks and waits up to `seconds` for
  // running workers to leave.
  void shutdown(int seconds);

  const std::string& getName() const;
  int getThreadCount() const;

  struct State {
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable cond;
    std::atomic<bool> running{true};
    std::mutex working_mutex;
    std::atomic<int32_t> working{0};
    std::string name;
    int32_t thread_count = 0;
    std::atomic<long> waiting{0};
  };

 private:
  static void thread_loop(std::shared_ptr<State> state, int index);

  std::shared_ptr<State> state_;
};

}  // namespace quor
