#pragma once
// Websocket side of quoragent: one session per connection, frames as
// binary websocket messages, protocol "lws-minimal".
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <libwebsockets.h>

#include "quor/tools/agent_common/session.h"

struct WsServer;
class PerSocketData;

// The per-connection record. Frames queue in the ring (one buffer pointer
// and length per element, 16 bytes of headroom before the frame).
// It outlives the connection until its session has stopped (off the
// service loop), so late frames find it closed rather than freed.
struct WsConnection {
  struct lws* wsi = nullptr;
  uint32_t tail = 0;
  std::mutex mutex;
  struct lws_ring* ring = nullptr;
  bool closed = false;
  PerSocketData* stream = nullptr;
  // Frame bytes in the ring, bounded by QUOR_AGENT_QUEUE_BYTES.
  size_t ring_bytes = 0;
  // One client message put together from its receive chunks (service
  // thread only); `rx_dropping` while the rest of an over-size one passes.
  std::vector<unsigned char> rx;
  bool rx_dropping = false;
};

class PerSocketData final : public quor::StreamBase {
 public:
  static constexpr int kRingElements = 100;
  // Largest client message put together from its chunks.
  static constexpr size_t kMaxMessage = 0x800040;

  PerSocketData(WsServer* server, WsConnection* connection);
  // Stops and destroys the session.
  ~PerSocketData();

  // Queues one frame; the frame is dropped (and logged) when the ring is
  // full or the connection closed. Always reports `len`.
  int write_some(unsigned char* data, int len) override;

  quor::Session<PerSocketData>& session() { return *session_; }

 private:
  WsServer* server_;
  WsConnection* connection_;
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
