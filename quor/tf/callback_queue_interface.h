#pragma once
// Deferred callbacks: the timer manager hands due timers to a callback
// queue, whose consumer thread runs them.
#include <cstdint>
#include <memory>

namespace quor {
namespace tf {

class CallbackInterface {
 public:
  enum CallResult { Success = 0, TryAgain = 1, Invalid = 2 };

  virtual ~CallbackInterface() = default;
  // Runs the callback; Invalid when its target no longer exists.
  virtual CallResult call() = 0;
  virtual bool ready() { return true; }
};
using CallbackInterfacePtr = std::shared_ptr<CallbackInterface>;

class CallbackQueueInterface {
 public:
  virtual ~CallbackQueueInterface() = default;
  // Must not call back into the caller (the timer manager holds its locks).
  virtual void queueCallback(const CallbackInterfacePtr& callback, uint64_t owner_id) = 0;
  // Drops every queued callback of the owner.
  virtual void removeByOwner(uint64_t owner_id) = 0;
};

}  // namespace tf
}  // namespace quor
