#pragma once
// One process-wide subscription of "/diagnostics_value" that hands every
// message to the live connections, and keeps the newest message of every
// kind (name, frame id, level and code) for the connections that open later.
//
// A connection that opens while the hub is in its own first 3 s (the
// program has just started and the reporters' latched values are still
// coming in) is held for 3 s, as a subscription of its own would be, and
// then gets what the hub keeps. One that opens later gets it at once: a new
// SDK client sees the robot's mode without waiting for the next change.
// What is handed over goes out oldest first (by stamp), so the state it
// leaves is the one the whole history made: the last report that set a
// state is the newest of its kind. "walk 1" never hides the "walk 0"
// (started) before it. A
// connection can leave again: the common library's subscription cannot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/os/subscriber.h"

namespace signaling {

class DiagHub {
 public:
  using MsgPtr = std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>;
  // One live message, or at the hand-over every kept one, oldest first: a
  // connection takes a batch whole, so that nothing it answers meanwhile
  // sees a state made of part of the reports.
  using Callback = std::function<void(const std::vector<MsgPtr>&)>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kSpan{3000};
  // Kinds kept; beyond it the oldest goes (the brokers pass on whatever
  // their remote clients send).
  static constexpr size_t kMaxKept = 512;

  static DiagHub& instance();

  // Subscribes the topic once; later calls do nothing.
  void start();
  // A new connection's callback; the id removes it. Nothing reaches it
  // until its hand-over: at its first poll, or, while the hub itself is
  // younger than `kSpan`, at the first poll `kSpan` after the add. Takes no
  // lock that a callback holds (the server thread calls it).
  uint64_t add(Callback callback);
  // Hands the kept messages over to a held connection once its time has
  // come; called from the connection's own robot-information thread, so
  // that no thread is made for it and the server thread never runs it.
  void poll(uint64_t id);
  void remove(uint64_t id);
  size_t size();

  // Feeds one received message (the subscription's callback; tests).
  void deliver(const MsgPtr& msg);
  // The kept messages, oldest first.
  std::vector<MsgPtr> kept();
  // An outside "emergency_stop" at level 2 came and no level 0 after it.
  // Server-wide, so a connection that opened a moment ago (its hand-over
  // still to come) refuses motion as well.
  bool outsideStopHeld() const { return stop_held_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    uint64_t id;
    Callback callback;
    bool live;  // false while held
    Clock::time_point due;  // of the hand-over while held
    // Held while the connection's callback runs: its hand-over and the
    // deliveries after it come one at a time and in order.
    std::shared_ptr<std::mutex> running;
  };
  struct Kept {
    uint64_t seq;
    MsgPtr msg;
  };

  DiagHub() = default;
  std::atomic<bool> stop_held_{false};
  std::vector<MsgPtr> keptLocked() const;

  std::mutex mutex_;  // held only for the tables, never while a callback runs
  uint64_t next_id_ = 1;
  uint64_t next_seq_ = 1;
  bool started_ = false;
  Clock::time_point started_at_;
  std::vector<Entry> entries_;
  std::map<std::string, Kept> kept_;  // by name, frame id, level and code
  std::unique_ptr<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>> sub_;
};

}  // namespace signaling
