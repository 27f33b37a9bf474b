#pragma once
// Periodic and one-shot timers on one thread, "quor_timer_manager". A due
// timer is not called on that thread: a callback object goes to the timer's
// callback queue, whose consumer runs the user's function and puts the timer
// back into the waiting list. All times come from T::monotonic().
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quor/os/core.h"
#include "quor/os/time.h"
#include "quor/tf/callback_queue_interface.h"

namespace quor {
namespace tf {

struct TimerEvent {
  quor::Time previous_due;      // when the previous call was due
  quor::Time previous_fired;    // when the previous call began
  quor::Time due;               // when this call was due
  quor::Time fired;             // when this call began
  quor::Duration previous_run_time;  // how long the previous call took
};

template <class T, class D, class E>
class TimerManager {
 public:
  using Callback = std::function<void(const E&)>;

  TimerManager() = default;
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // The process-wide manager, created on first use.
  static std::shared_ptr<TimerManager> global();

  // A new timer, first due one period from now. While `tracked` is given the
  // function runs only while that object lives.
  int32_t add(const D& period, const Callback& callback, CallbackQueueInterface* queue,
              const std::shared_ptr<const void>& tracked, bool one_shot);
  // Stops and forgets a timer; unknown handles are ignored.
  void remove(int32_t handle);

 private:
  struct TimerInfo {
    int32_t handle = 0;
    D period;
    Callback callback;
    CallbackQueueInterface* callback_queue = nullptr;
    D previous_run_time;
    T previous_due;
    T next_due;
    T previous_fired;
    std::atomic<bool> removed{false};
    std::weak_ptr<const void> tracked_object;
    bool has_tracked_object = false;
    std::mutex waiting_mutex;
    uint32_t waiting_count = 0;
    bool one_shot = false;
    std::atomic<uint32_t> call_count{0};
  };
  using TimerInfoPtr = std::shared_ptr<TimerInfo>;
  using TimerInfoWPtr = std::weak_ptr<TimerInfo>;

  class TimerQueueCallback : public CallbackInterface {
   public:
    TimerQueueCallback(TimerManager* parent, const TimerInfoPtr& info, T last_expected, T last_real,
                       T current_expected)
        : parent_(parent),
          info_(info),
          last_expected_(last_expected),
          last_real_(last_real),
          current_expected_(current_expected) {
      std::lock_guard<std::mutex> lock(info->waiting_mutex);
      ++info->waiting_count;
    }
    ~TimerQueueCallback() override {
      if (TimerInfoPtr info = info_.lock()) {
        std::lock_guard<std::mutex> lock(info->waiting_mutex);
        --info->waiting_count;
      }
    }
    CallResult call() override;

   private:
    TimerManager* parent_;
    TimerInfoWPtr info_;
    T last_expected_;
    T last_real_;
    T current_expected_;
    bool called_ = false;
  };

  // Called with timers_mutex_ held.
  TimerInfoPtr findTimer(int32_t handle) const;
  bool waitingCompare(int32_t lhs, int32_t rhs) const;
  void schedule(const TimerInfoPtr& info);
  void threadFunc();

  std::vector<TimerInfoPtr> timers_;
  std::mutex timers_mutex_;
  std::condition_variable timers_cond_;
  bool new_timer_ = false;
  std::mutex waiting_mutex_;
  std::list<int32_t> waiting_;
  int32_t id_counter_ = 0;
  std::mutex id_mutex_;
  bool thread_started_ = false;
  std::thread thread_;
  std::atomic<bool> quit_{false};
};

template <class T, class D, class E>
std::shared_ptr<TimerManager<T, D, E>> TimerManager<T, D, E>::global() {
  static std::shared_ptr<TimerManager> instance = std::make_shared<TimerManager>();
  return instance;
}

template <class T, class D, class E>
TimerManager<T, D, E>::~TimerManager() {
  quit_ = true;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    timers_cond_.notify_all();
  }
  if (thread_started_ && thread_.joinable()) thread_.join();
}

template <class T, class D, class E>
int32_t TimerManager<T, D, E>::add(const D& period, const Callback& callback,
                                   CallbackQueueInterface* queue,
                                   const std::shared_ptr<const void>& tracked, bool one_shot) {
  TimerInfoPtr info = std::make_shared<TimerInfo>();
  info->period = period;
  info->callback = callback;
  info->callback_queue = queue;
  info->previous_due = T::monotonic();
  info->next_due = info->previous_due + period;
  info->one_shot = one_shot;
  if (tracked) {
    info->tracked_object = tracked;
    info->has_tracked_object = true;
  }
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    info->handle = id_counter_++;
  }
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    timers_.push_back(info);
    if (!thread_started_) {
      thread_ = std::thread(&TimerManager::threadFunc, this);
      thread_started_ = true;
    }
    {
      std::lock_guard<std::mutex> wlock(waiting_mutex_);
      waiting_.push_back(info->handle);
      waiting_.sort([this](int32_t l, int32_t r) { return waitingCompare(l, r); });
    }
    new_timer_ = true;
    timers_cond_.notify_all();
  }
  return info->handle;
}

template <class T, class D, class E>
void TimerManager<T, D, E>::remove(int32_t handle) {
  CallbackQueueInterface* queue = nullptr;
  uint64_t owner = 0;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if ((*it)->handle != handle) continue;
      TimerInfoPtr info = *it;
      info->removed = true;
      queue = info->callback_queue;
      owner = reinterpret_cast<uint64_t>(info.get());
      timers_.erase(it);
      {
        std::lock_guard<std::mutex> wlock(waiting_mutex_);
        waiting_.remove(handle);
      }
      break;
    }
  }
  if (queue) queue->removeByOwner(owner);
}

template <class T, class D, class E>
typename TimerManager<T, D, E>::TimerInfoPtr TimerManager<T, D, E>::findTimer(int32_t handle) const {
  for (const TimerInfoPtr& info : timers_)
    if (info->handle == handle) return info;
  return TimerInfoPtr();
}

template <class T, class D, class E>
bool TimerManager<T, D, E>::waitingCompare(int32_t lhs, int32_t rhs) const {
  TimerInfoPtr l = findTimer(lhs);
  TimerInfoPtr r = findTimer(rhs);
  if (l && r) return l->next_due < r->next_due;
  // A missing timer goes first so the thread drops it quickly.
  return !l && r;
}

template <class T, class D, class E>
void TimerManager<T, D, E>::schedule(const TimerInfoPtr& info) {
  std::lock_guard<std::mutex> lock(timers_mutex_);
  if (info->removed) return;
  if (info->one_shot) {
    // Fired once: parked for good, still in the waiting list.
    info->next_due = T(2147483647, 999999999);
  } else {
    const T now = T::monotonic();
    if (info->next_due <= now) {
      info->previous_due = info->next_due;
      info->next_due += info->period;
    }
    // Overran a whole period (slow callback or clock jump): continue from
    // now instead of firing a burst of late calls.
    if (info->next_due + info->period < now) info->next_due = now;
  }
  {
    std::lock_guard<std::mutex> wlock(waiting_mutex_);
    waiting_.push_back(info->handle);
    waiting_.sort([this](int32_t l, int32_t r) { return waitingCompare(l, r); });
  }
  new_timer_ = true;
  timers_cond_.notify_one();
}

template <class T, class D, class E>
void TimerManager<T, D, E>::threadFunc() {
  prctl(PR_SET_NAME, "quor_timer_manager", 0, 0, 0);
  T current = T::monotonic();
  std::unique_lock<std::mutex> lock(timers_mutex_);
  while (!quit_) {
    T sleep_end;
    T now = T::monotonic();
    if (now < current) {
      quor::mtrace(quor::TRACE_DEBUG, __FILE__, __LINE__, "threadFunc", true, "Time jumped backward, resetting timers");
      for (const TimerInfoPtr& info : timers_) {
        if (info->previous_due > now) {
          info->previous_due = now;
          info->next_due = now + info->period;
        }
      }
    }
    current = now;
    {
      std::lock_guard<std::mutex> wlock(waiting_mutex_);
      sleep_end = current + D(0, 100000000);
      while (!waiting_.empty()) {
        TimerInfoPtr info = findTimer(waiting_.front());
        if (!info) {
          waiting_.pop_front();
          continue;
        }
        sleep_end = info->next_due;
        if (current < info->next_due) break;
        current = T::monotonic();
        auto cb = std::make_shared<TimerQueueCallback>(this, info, info->previous_due,
                                                       info->previous_fired, info->next_due);
        info->callback_queue->queueCallback(cb, reinterpret_cast<uint64_t>(info.get()));
        waiting_.pop_front();
      }
    }
    while (!new_timer_ && T::monotonic() < sleep_end && !quit_) {
      now = T::monotonic();
      if (now < current) {
        quor::mtrace(quor::TRACE_DEBUG, __FILE__, __LINE__, "threadFunc", true,
                     "Time jumped backwards, breaking out of sleep");
        break;
      }
      current = now;
      if (current >= sleep_end) break;
      const double remaining_ms = (sleep_end - current).toSec() * 1000.0;
      const int64_t ms = std::max<int64_t>(1, static_cast<int64_t>(remaining_ms));
      timers_cond_.wait_for(lock, std::chrono::milliseconds(ms));
    }
    new_timer_ = false;
  }
}

template <class T, class D, class E>
CallbackInterface::CallResult TimerManager<T, D, E>::TimerQueueCallback::call() {
  TimerInfoPtr info = info_.lock();
  // A stopped timer never fires again, even from a callback already queued.
  if (!info || info->removed) return Invalid;
  ++info->call_count;
  called_ = true;
  std::shared_ptr<const void> tracked;
  if (info->has_tracked_object) {
    tracked = info->tracked_object.lock();
    if (!tracked) return Invalid;
  }
  E event;
  event.previous_due = last_expected_;
  event.previous_fired = last_real_;
  event.due = current_expected_;
  event.fired = T::monotonic();
  event.previous_run_time = info->previous_run_time;

  const T start = T::monotonic();
  info->callback(event);
  const T end = T::monotonic();
  info->previous_run_time = end - start;
  info->previous_fired = event.fired;

  parent_->schedule(info);
  return Success;
}

extern template class TimerManager<quor::Time, quor::Duration, TimerEvent>;

}  // namespace tf
}  // namespace quor
