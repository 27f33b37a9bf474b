#pragma once
// Websocket side of quoragent: one session per connection, frames as
// binary websocket messages, protocol "lws-minimal".
#include <atomic>
#include <memory>
#include <mutex>

#include <libwebsockets.h>

#include "quor/tools/agent_common/session.h"

struct WsServer;
class PerSocketData;

// The per-connection record. Frames queue in the ring (one buffer pointer
// and length per element, 16 bytes of headroom before the frame).
struct WsConnection {
  struct lws* wsi = nullptr;
  uint32_t tail = 0;
  std::mutex mutex;
  struct lws_ring* ring = nullptr;
  bool closed = false;
  PerSocketData* stream = nullptr;
};

class PerSocketData final : public quor::StreamBase {
 public:
  static constexpr int kRingElements = 100;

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
