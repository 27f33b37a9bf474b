// Named worker pool with a caller-bounded queue.
#include "quor/os/threadpool.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "quor/os/core.h"
#include "quor/os/time.h"

namespace quor {

namespace {
// Wall-clock second of the last slow-task warning of the process.
std::atomic<double> g_last_slow_warning{0.0};

double wallSeconds() {
  Time t = Time::WallTime();
  return t.sec + t.nsec * 0.000000001;
}
}  // namespace

ThreadPool::ThreadPool(int count, const std::string& name) : state_(std::make_shared<State>()) {
  state_->running = true;
  state_->working = 0;
  state_->name = name;
  state_->thread_count = count;
  for (int i = 0; i < count; ++i) {
    std::thread(&ThreadPool::thread_loop, state_, i).detach();
  }
}

ThreadPool::~ThreadPool() { shutdown(3); }

const std::string& ThreadPool::getName() const { return state_->name; }
int ThreadPool::getThreadCount() const { return state_->thread_count; }

void ThreadPool::schedule(const std::function<void()>& task, int max_queue) {
  State& s = *state_;
  if (!s.running.load()) return;
  if (max_queue < 1) max_queue = 1;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    while (static_cast<int>(s.tasks.size()) >= max_queue) s.tasks.pop_front();
    s.tasks.push_back(task);
    s.waiting = static_cast<long>(s.tasks.size());
  }
  s.cond.notify_one();
}

void ThreadPool::shutdown(int seconds) {
  State& s = *state_;
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    s.tasks.clear();
    s.waiting = 0;
    s.cond.notify_all();
  }
  const int waits = seconds * 1000;
  for (int i = 0;; ++i) {
    if (s.working.load() <= 0) return;
    if (i >= waits) break;
    Duration(0, 1000000).wallSleep();
  }
  quor::mtrace(quor::TRACE_WARN, "quor/os/threadpool", __LINE__, "wait_completed", true, "Blocked - %s wait_completed timeout=%ds",
               s.name.c_str(), seconds);
  std::cout << "Warning: " << "Blocked - " << s.name << " wait_completed timeout=" << seconds << "s" << std::endl;
}

void ThreadPool::thread_loop(std::shared_ptr<State> state, int index) {
  State& s = *state;
  std::string thread_name = s.name;
  if (s.thread_count > 1) thread_name += "_" + std::to_string(index);
  if (thread_name.size() > 15) thread_name = thread_name.substr(thread_name.size() - 15);
  ::prctl(PR_SET_NAME, thread_name.c_str(), 0, 0, 0);
  const char* cpu = std::getenv("QUOR_SCHED_CPU");
  if (cpu && *cpu) {
    try {
      quor::cpu::setaffinity(static_cast<int>(std::strtol(cpu, nullptr, 10)));
    } catch (const std::exception&) {
    }
  }

  while (s.running.load()) {
    {
      std::lock_guard<std::mutex> lock(s.working_mutex);
      ++s.working;
    }
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(s.queue_mutex);
      s.cond.wait(lock, [&s] { return !s.tasks.empty() || !s.running.load(); });
      if (s.running.load() && !s.tasks.empty()) {
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
        s.waiting = static_cast<long>(s.tasks.size());
      }
    }
    if (s.running.load() && task) {
      Time start = Time::now();
      task();
      long remained = s.waiting.load();
      Time end = Time::now();
      Duration d = end - start;
      double ms = d.sec * 1000.0 + d.nsec * 0.000001;
      if (ms >= 50.0) {
        double now = wallSeconds();
        double last = g_last_slow_warning.load();
        if (now - last > 1.0 || now < last) {
          g_last_slow_warning = wallSeconds();
          quor::mtrace(quor::TRACE_WARN, "quor/os/threadpool", __LINE__, "thread_loop", true, "%s timeescape %.2f ms, remained task: %ld",
                       s.name.c_str(), ms, remained);
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(s.working_mutex);
      --s.working;
    }
    task = nullptr;
  }
}

}  // namespace quor
