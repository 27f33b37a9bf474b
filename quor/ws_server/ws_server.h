#pragma once
// The websocket server layer of the robot's programs: one libwebsockets
// context per server with its service thread, the wake-up from other
// threads, every connection's outgoing frame queue (frame_queue.h), the
// connection cap with each client address's share of it, the idle limit
// and the bridge of libwebsockets' log. A program gives only its protocol
// callbacks, which all run on the server thread.
//
// No host on the network can lock the others out: it holds at most its
// share of the places, and a silent connection (half-open, or stuck inside
// a message) is closed at the idle limit. A client that sends an unmasked
// frame is closed with 1002, the frame unread. Settings for every server of a
// process: QUOR_WS_PER_ADDRESS (places one address may hold) and
// QUOR_WS_IDLE_S (the idle limit in seconds).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor/ws_server/frame_queue.h"

struct lws;
struct lws_context;
struct lws_protocols;
struct lws_retry_bo;
struct lws_sorted_usec_list;

namespace wsq {

// One established connection as the program sees it.
struct Connection {
  lws* wsi = nullptr;
  std::shared_ptr<FrameQueue> queue;
  std::string peer;     // the client's address
  void* user = nullptr;  // the program's state of the connection
  // Since when a message has been arriving (while `partial`).
  bool partial = false;
  std::chrono::steady_clock::time_point partial_since;
  bool unmasked = false;  // the client sent an unmasked frame: closing
};

// Default idle limit (QUOR_WS_IDLE_S).
constexpr unsigned kIdleSeconds = 40;

struct ServerSetup {
  const char* name = "ws";  // in log lines
  int port = 0;
  const char* protocol = "";
  size_t rx_buffer = 4096;
  // Connections served at once; one more is refused.
  size_t max_connections = 16;
  // Connections one client address may hold; 0: a quarter of
  // max_connections (at least 1). The robot's own programs (loopback) are
  // held to max_connections only. Refused as max_connections is.
  size_t max_per_address = 0;
  // Seconds a connection may go without proof that its client is there:
  // halfway the server pings; a connection that has neither answered nor
  // sent a whole message by the end is closed, and so is one whose message
  // has not been completed that long after its first bytes came.
  unsigned idle_s = kIdleSeconds;
  // How it is refused: before the handshake completes, or after it with a
  // close frame 1013 "too many connections" that clients can show.
  bool refuse_with_close_frame = false;
  // IPv4 address to listen on; empty: every address.
  std::string iface;
  // Retry every second while the port cannot be listened on (else start()
  // fails at once).
  bool retry_listen = false;
  // Each connection's outgoing queue: frames, bytes (0: no bound) and
  // whether they go out as binary messages.
  unsigned queue_frames = FrameQueue::kFrames;
  size_t queue_bytes = 0;
  bool binary = false;

  // Before the handshake completes; false refuses it. Optional.
  std::function<bool(lws* wsi)> admit;
  // Established; false refuses the connection.
  std::function<bool(Connection&)> open;
  // Bytes received (one receive callback of libwebsockets).
  std::function<void(Connection&, const char* data, size_t length)> receive;
  // The connection is gone; its queue is closed already. Called once.
  std::function<void(Connection&)> closed;
};

// Where the log lines of libwebsockets and of this layer go (process-wide;
// set before any start), with the levels of LogLevel. `lws_user_lines` also
// passes libwebsockets' user-level lines (as warnings).
using LogSink = void (*)(int level, const char* line);
void setLogSink(LogSink sink, bool lws_user_lines);

class Server {
 public:
  explicit Server(ServerSetup setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the service thread (once). False when the context cannot be made
  // and the setup does not retry.
  bool start();
  // Ends the service loop within one service wait; the context is
  // destroyed, which closes every connection.
  void stop();
  // Waits for the service thread after stop().
  void join();

  const ServerSetup& setup() const { return setup_; }
  // Server thread only.
  size_t connections() const { return conns_.size(); }

 private:
  static int callback(lws* wsi, int reason, void* user, void* in, size_t len);
  lws_context* makeContext();
  void loop(lws_context* context);
  void finish(Connection* conn);
  // Why a connection from `peer` is refused now; null when it is not.
  const char* refusal(const std::string& peer) const;
  // Closes connections whose message has been incomplete too long (each
  // second, from the scheduler of the context).
  void closeStalled();
  struct Tick;
  static void onTick(lws_sorted_usec_list* sul);

  ServerSetup setup_;
  std::unique_ptr<lws_retry_bo> idle_policy_;
  std::unique_ptr<Tick> tick_;
  std::unique_ptr<lws_protocols[]> protocols_;
  std::shared_ptr<ContextWaker> waker_ = std::make_shared<ContextWaker>();
  std::vector<Connection*> conns_;  // server thread only
  std::atomic<bool> exit_{false};
  std::thread thread_;
};

}  // namespace wsq
