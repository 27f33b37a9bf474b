#include "quor/tf/timer.h"

#include <sys/prctl.h>

#include <vector>

namespace quor {
namespace tf {

template class TimerManager<quor::Time, quor::Duration, TimerEvent>;

CallbackQueue::CallbackQueue(const char* thread_name) : thread_(&CallbackQueue::run, this, thread_name) {}

CallbackQueue::~CallbackQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cond_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // last reference dropped by one of our own callbacks
  else if (thread_.joinable())
    thread_.join();
}

std::shared_ptr<CallbackQueue> CallbackQueue::global() {
  static std::shared_ptr<CallbackQueue> instance = std::make_shared<CallbackQueue>();
  return instance;
}

void CallbackQueue::queueCallback(const CallbackInterfacePtr& callback, uint64_t owner_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(callback, owner_id);
  }
  cond_.notify_one();
}

void CallbackQueue::removeByOwner(uint64_t owner_id) {
  std::vector<CallbackInterfacePtr> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->second == owner_id) {
      dropped.push_back(std::move(it->first));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void CallbackQueue::run(const char* thread_name) {
  prctl(PR_SET_NAME, thread_name, 0, 0, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    cond_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (quit_) break;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    CallbackInterface::CallResult result = CallbackInterface::Success;
    if (item.first->ready()) {
      result = item.first->call();
    } else {
      result = CallbackInterface::TryAgain;
    }
    lock.lock();
    if (result == CallbackInterface::TryAgain && !quit_) {
      queue_.push_back(std::move(item));
    } else {
      lock.unlock();
      item.first.reset();
      lock.lock();
    }
  }
  // Queued callbacks are dropped outside the lock.
  auto rest = std::move(queue_);
  lock.unlock();
}

Timer::Impl::Impl(const quor::Duration& period, const TimerCallback& callback, bool one_shot)
    : period_(period),
      callback_(callback),
      callback_queue_(CallbackQueue::global()),
      one_shot_(one_shot) {}

Timer::Impl::~Impl() { stop(); }

void Timer::Impl::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  std::shared_ptr<const void> tracked;
  if (has_tracked_object_) tracked = tracked_object_.lock();
  // The queue exists before the manager, so at exit the manager (and its
  // thread) goes first.
  if (!manager_) manager_ = TimerManagerType::global();
  timer_handle_ = manager_->add(period_, callback_, callback_queue_.get(), tracked, one_shot_);
  started_ = true;
}

void Timer::Impl::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return;
  started_ = false;
  manager_->remove(timer_handle_);
  timer_handle_ = -1;
}

bool Timer::Impl::hasStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

Timer::Timer(const quor::Duration& period, const TimerCallback& callback, bool one_shot)
    : impl_(std::make_shared<Impl>(period, callback, one_shot)) {}

void Timer::start() {
  if (impl_) impl_->start();
}

void Timer::stop() {
  if (impl_) impl_->stop();
}

bool Timer::hasStarted() const { return impl_ && impl_->hasStarted(); }

TimerPtr createTimer(const quor::Duration& period, const TimerCallback& callback, bool one_shot,
                     bool autostart) {
  TimerPtr timer = std::make_shared<Timer>(period, callback, one_shot);
  if (autostart) timer->start();
  return timer;
}

}  // namespace tf
}  // namespace quor
