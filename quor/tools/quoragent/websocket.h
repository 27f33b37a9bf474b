#pragma once
// Websocket side of quoragent: one session per connection, frames as
// binary websocket messages, protocol "lws-minimal", on the shared
// websocket server layer.
#include <atomic>
#include <memory>
#include <vector>

#include "quor/tools/agent_common/session.h"
#include "quor/ws_server/frame_queue.h"

// A connection's stream. It outlives the connection until its session has
// stopped (off the service loop), so late frames find the queue closed.
class PerSocketData final : public quor::StreamBase {
 public:
  static constexpr int kRingElements = 100;
  // Largest client message put together from its chunks.
  static constexpr size_t kMaxMessage = 0x800040;

  explicit PerSocketData(std::shared_ptr<wsq::FrameQueue> queue);
  // Stops and destroys the session.
  ~PerSocketData();

  // Queues one frame; the frame is dropped (and logged) when the queue is
  // full or the connection closed. Always reports `len`.
  int write_some(unsigned char* data, int len) override;

  quor::Session<PerSocketData>& session() { return *session_; }

  // One client message put together from its receive chunks (service
  // thread only); `rx_dropping` while the rest of an over-size one passes.
  std::vector<unsigned char> rx;
  bool rx_dropping = false;

 private:
  std::shared_ptr<wsq::FrameQueue> queue_;
  std::shared_ptr<quor::Session<PerSocketData>> session_;
};

namespace quor {
// Set by the shutdown callback; the websocket service loop ends on it.
extern std::atomic<bool> lws_exit_sig;
// Runs the websocket server on `port` until lws_exit_sig.
void web_service_run(int port);
// Wakes the websocket service loop (from any thread).
void web_service_wake();
}  // namespace quor
