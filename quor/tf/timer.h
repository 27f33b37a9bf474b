#pragma once
// User-facing timers: createTimer gives a timer on the process-wide timer
// manager whose function runs on the process-wide callback queue's thread
// ("quor_callbacks"), never on the manager's own thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "quor/os/time.h"
#include "quor/tf/callback_queue_interface.h"
#include "quor/tf/timer_manager.h"

namespace quor {
namespace tf {

using TimerCallback = std::function<void(const TimerEvent&)>;

// A callback queue with one consumer thread of its own.
class CallbackQueue : public CallbackQueueInterface {
 public:
  explicit CallbackQueue(const char* thread_name = "quor_callbacks");
  ~CallbackQueue() override;
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  void queueCallback(const CallbackInterfacePtr& callback, uint64_t owner_id) override;
  void removeByOwner(uint64_t owner_id) override;

  // The queue that createTimer uses, created on first use.
  static std::shared_ptr<CallbackQueue> global();

 private:
  void run(const char* thread_name);

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::pair<CallbackInterfacePtr, uint64_t>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

using TimerManagerType = TimerManager<quor::Time, quor::Duration, TimerEvent>;

class Timer {
 public:
  class Impl {
   public:
    Impl(const quor::Duration& period, const TimerCallback& callback, bool one_shot);
    ~Impl();
    void start();
    void stop();
    bool hasStarted();

   private:
    std::mutex mutex_;  // start and stop may come from any thread
    bool started_ = false;
    int32_t timer_handle_ = -1;
    quor::Duration period_;
    TimerCallback callback_;
    std::shared_ptr<CallbackQueue> callback_queue_;
    std::weak_ptr<const void> tracked_object_;
    bool has_tracked_object_ = false;
    bool one_shot_ = false;
    std::shared_ptr<TimerManagerType> manager_;
  };

  Timer() = default;
  Timer(const quor::Duration& period, const TimerCallback& callback, bool one_shot);

  // Arms a stopped timer: first due one period from now. No effect when
  // started already.
  void start();
  // Disarms: the function is not called again until start().
  void stop();
  bool hasStarted() const;
  bool isValid() const { return static_cast<bool>(impl_); }

 private:
  // Copies share the timer; it stops when the last copy goes.
  std::shared_ptr<Impl> impl_;
};
using TimerPtr = std::shared_ptr<Timer>;

// A timer calling `callback` every `period` (once when one_shot), started
// at once when autostart.
TimerPtr createTimer(const quor::Duration& period, const TimerCallback& callback, bool one_shot = false,
                     bool autostart = true);

}  // namespace tf
}  // namespace quor
