#pragma once
// Start-up window of a "/diagnostics_value" subscription, header-only so that
// programs which do not link librobotkit (the controller host) watch the topic
// with the same rules:
//
//  - for `span` (3 s) after construction the newest message of every name is
//    kept and nothing is delivered;
//  - the first kept message starts one detached replay thread which, `span`
//    later, hands every kept message to the callback in name order and empties
//    the store; messages arriving after the window but before that replay are
//    kept as well (newest per name);
//  - with no message in the window nothing is ever replayed; once the window
//    is over and the store is empty every message is delivered at once.
//
// The callback always runs under the window's mutex, so one subscription
// never runs it twice at the same time and the replay never interleaves with
// a direct delivery. It must not wait for another delivery of the same
// subscription.
//
// Usage (copies share one window):
//   robotkit::DiagWindow win(callback);
//   quor::Subscriber<DiagnosticValue> sub("/diagnostics_value", win);
// or call win(msg) from any delivery callback.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <diagnostic_msgs/DiagnosticValue.h>

namespace robotkit {

class DiagWindow {
 public:
  using MsgPtr = std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>;
  using Callback = std::function<void(const MsgPtr&)>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kSpan{3000};

  // The window starts now. `span` is both the window length and the delay of
  // the replay after the window's first message.
  explicit DiagWindow(Callback callback, Clock::duration span = kSpan)
      : state_(std::make_shared<State>(std::move(callback), span)) {}

  // Feeds one received message; call it from the subscription's callback.
  void operator()(const MsgPtr& msg) const { feed(state_, msg); }

  // True once the replay thread has been started (it is never started twice).
  bool replayStarted() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started;
  }

  // Number of messages currently held for the replay.
  std::size_t held() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kept.size();
  }

 private:
  struct State {
    State(Callback cb, Clock::duration s)
        : callback(std::move(cb)), span(s), window_start(Clock::now()) {}
    mutable std::mutex mutex;
    std::map<std::string, MsgPtr> kept;  // byte-wise name order
    bool started = false;
    const Callback callback;
    const Clock::duration span;
    const Clock::time_point window_start;
  };

  static void feed(const std::shared_ptr<State>& st, const MsgPtr& msg) {
    if (!msg) return;
    std::lock_guard<std::mutex> lock(st->mutex);
    const auto elapsed = Clock::now() - st->window_start;
    if (elapsed < st->span) {
      st->kept[msg->name] = msg;
      if (!st->started) {
        // The thread shares the state, so it outlives this handle if needed.
        std::thread(&DiagWindow::replay, st).detach();
        st->started = true;
      }
    } else if (!st->kept.empty()) {
      st->kept[msg->name] = msg;
    } else if (st->callback) {
      st->callback(msg);
    }
  }

  static void replay(std::shared_ptr<State> st) {
    std::this_thread::sleep_for(st->span);
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->callback) {
      for (const auto& kv : st->kept) st->callback(kv.second);
    }
    st->kept.clear();
  }

  std::shared_ptr<State> state_;
};

}  // namespace robotkit
