#include "quor/tools/quoragent/websocket.h"

#include <libwebsockets.h>

#include <mutex>
#include <thread>

#include "quor/tools/agent_common/agent_profile.h"
#include "quor/ws_server/ws_server.h"

PerSocketData::PerSocketData(std::shared_ptr<wsq::FrameQueue> queue) : queue_(std::move(queue)) {
  session_ = std::make_shared<quor::Session<PerSocketData>>(*this, quor::STREAM_WEBSOCKET);
}

PerSocketData::~PerSocketData() {
  QUOR_TRACE(quor::TRACE_INFO, "~PerSocketData begin.");
  session_->stop();
  session_.reset();
  QUOR_TRACE(quor::TRACE_INFO, "~PerSocketData end.");
}

int PerSocketData::write_some(unsigned char* data, int len) {
  if (len > 0) queue_->push(data, static_cast<size_t>(len));
  return len;
}

namespace {

std::mutex g_server_mutex;
wsq::Server* g_server = nullptr;

void emitLog(int level, const char* line) {
  if (level >= 2)
    QUOR_TRACE(quor::TRACE_ERROR, "%s", line);
  else
    QUOR_TRACE(quor::TRACE_WARN, "%s", line);
}

bool openConnection(wsq::Connection& conn) {
  // TCP and websocket sessions share one count.
  if (!quor::acquireSessionSlot()) {
    QUOR_TRACE(quor::TRACE_WARN, "refusing a websocket client: %d sessions open (QUOR_AGENT_MAX_SESSIONS)",
               quor::openSessions());
    return false;
  }
  try {
    auto* stream = new PerSocketData(conn.queue);
    stream->setPeer(conn.peer);
    stream->session().holdSlot();
    conn.user = stream;
  } catch (const std::exception& e) {
    // Out of threads or memory: this client only is refused.
    QUOR_TRACE(quor::TRACE_ERROR, "refusing a websocket client: %s", e.what());
    quor::releaseSessionSlot();
    return false;
  }
  return true;
}

void receiveMessage(wsq::Connection& conn, const char* in, size_t len) {
  auto* stream = static_cast<PerSocketData*>(conn.user);
  auto& session = stream->session();
  if (!session.running() && !session.start()) {
    lws_set_timeout(conn.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    return;
  }
  // A client message may arrive in several chunks (frames and parts of
  // frames): they are joined and the message consumed once.
  const bool last = lws_is_final_fragment(conn.wsi) && lws_remaining_packet_payload(conn.wsi) == 0;
  auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(in));
  if (stream->rx.empty() && !stream->rx_dropping && last) {
    session.consume_message(bytes, static_cast<int>(len));
    return;
  }
  if (!stream->rx_dropping) {
    if (stream->rx.size() + len > PerSocketData::kMaxMessage) {
      QUOR_TRACE(quor::TRACE_WARN, "[%s] dropping a websocket message of more than %zu bytes", session.name().c_str(),
                 PerSocketData::kMaxMessage);
      stream->rx_dropping = true;
      std::vector<unsigned char>().swap(stream->rx);
    } else {
      stream->rx.insert(stream->rx.end(), bytes, bytes + len);
    }
  }
  if (last) {
    if (!stream->rx_dropping) session.consume_message(stream->rx.data(), static_cast<int>(stream->rx.size()));
    stream->rx_dropping = false;
    // A large message's buffer is not kept for the life of the connection.
    if (stream->rx.capacity() > 65536)
      std::vector<unsigned char>().swap(stream->rx);
    else
      stream->rx.clear();
  }
}

void closeConnection(wsq::Connection& conn) {
  auto* stream = static_cast<PerSocketData*>(conn.user);
  conn.user = nullptr;
  // Stopping a session waits for its threads and a second more: that runs
  // off the service loop, which keeps serving the other clients.
  auto teardown = [stream] { delete stream; };
  try {
    std::thread(teardown).detach();
  } catch (const std::exception&) {
    teardown();
  }
}

}  // namespace

namespace quor {

std::atomic<bool> lws_exit_sig{false};

void web_service_wake() {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  if (g_server && lws_exit_sig.load()) g_server->stop();
}

void web_service_run(int port) {
  wsq::setLogSink(emitLog, true);
  const AgentProfile& profile = agentProfile();
  wsq::ServerSetup setup;
  setup.name = "websocket server";
  setup.port = port;
  setup.protocol = "lws-minimal";
  setup.rx_buffer = 0x800040;
  // The session count (shared with TCP) is the cap; open() takes a slot.
  setup.max_connections = static_cast<size_t>(profile.max_sessions);
  // The broker's listening address (all interfaces by default).
  if (profile.listen_addr != "0.0.0.0") setup.iface = profile.listen_addr;
  setup.queue_frames = PerSocketData::kRingElements;
  setup.queue_bytes = profile.queue_bytes;
  setup.binary = true;
  setup.open = openConnection;
  setup.receive = receiveMessage;
  setup.closed = closeConnection;
  wsq::Server server(std::move(setup));
  if (!server.start()) {
    QUOR_TRACE(TRACE_ERROR, "websocket server on port %d could not start", port);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_server = &server;
  }
  if (lws_exit_sig.load()) server.stop();
  server.join();
  std::lock_guard<std::mutex> lock(g_server_mutex);
  g_server = nullptr;
}

}  // namespace quor
