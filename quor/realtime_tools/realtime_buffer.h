#pragma once
// Hands the newest message from callback threads to the control loop. The
// reader never waits: when a writer holds the lock it keeps the object it
// already has and takes the newer one on a later call. Writers poll the lock
// every 0.5 ms instead of blocking. Only shared pointers move; messages are
// never copied.
#include <time.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace quor {
namespace realtime_tools {

template <class T>
class RealtimeBuffer {
 public:
  using ConstPtr = std::shared_ptr<const T>;

  RealtimeBuffer() {
    writer_slot = std::make_shared<T>();
    realtime_slot = std::make_shared<T>();
  }
  RealtimeBuffer(const RealtimeBuffer&) = delete;
  RealtimeBuffer& operator=(const RealtimeBuffer&) = delete;

  // The newest object for the real-time side; never blocks, never empty.
  ConstPtr readFromRT() {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return realtime_slot_copy();
    if (new_data) {
      realtime_slot.swap(writer_slot);
      new_data = false;
    }
    return realtime_slot;
  }

  // Stores the object itself (no copy) from a non-real-time thread.
  void writeNonRT(const ConstPtr& msg) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    while (!lock.try_lock()) sleepHalfMillisecond();
    writer_slot = msg;
    new_data = true;
  }

  // Stores a copy of a value; for writers that hold no shared pointer.
  void writeNonRT(const T& value) { writeNonRT(std::make_shared<const T>(value)); }

 protected:
  // Only the reader thread changes realtime_slot, so reading it without the
  // lock from that thread is safe.
  ConstPtr realtime_slot_copy() const { return realtime_slot; }

  static void sleepHalfMillisecond() {
    struct timespec req {0, 500000};
    struct timespec rem {0, 0};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
  }

  ConstPtr realtime_slot;
  ConstPtr writer_slot;
  bool new_data = false;
  std::mutex mutex;
};

}  // namespace realtime_tools
}  // namespace quor
