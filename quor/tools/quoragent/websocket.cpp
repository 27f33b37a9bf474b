#include "quor/tools/quoragent/websocket.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "quor/tools/agent_common/agent_profile.h"

namespace {

struct RingElement {
  unsigned char* buffer;
  size_t length;
};
static_assert(sizeof(RingElement) == 16, "ring elements are 16 bytes");

void destroyElement(void* element) { std::free(static_cast<RingElement*>(element)->buffer); }

std::atomic<struct lws_context*> g_context{nullptr};

}  // namespace

// The per-server record.
struct WsServer {
  struct lws_context* context = nullptr;
  const struct lws_protocols* protocol = nullptr;
  struct lws_vhost* vhost = nullptr;
  std::set<WsConnection*> connections;
};

PerSocketData::PerSocketData(WsServer* server, WsConnection* connection) : server_(server), connection_(connection) {
  session_ = std::make_shared<quor::Session<PerSocketData>>(*this, quor::STREAM_WEBSOCKET);
}

PerSocketData::~PerSocketData() {
  QUOR_TRACE(quor::TRACE_INFO, "~PerSocketData begin.");
  session_->stop();
  session_.reset();
  QUOR_TRACE(quor::TRACE_INFO, "~PerSocketData end.");
}

int PerSocketData::write_some(unsigned char* data, int len) {
  {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    if (connection_->closed) return len;
    if (!lws_ring_get_count_free_elements(connection_->ring)) {
      lwsl_user("OOM: ringbuffer dropping!\n");
      return len;
    }
    const size_t limit = quor::agentProfile().queue_bytes;
    if (connection_->ring_bytes + static_cast<size_t>(len) > limit) {
      static const char* const kText = "[%s] client is not reading: dropping a frame of %d bytes (%zu bytes wait, at most %zu)";
      if (quor::udpLogAllowed(kText))
        QUOR_TRACE(quor::TRACE_WARN, kText, getName().c_str(), len, connection_->ring_bytes, limit);
      return len;
    }
    RingElement element;
    element.buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(len) + LWS_PRE));
    if (!element.buffer) {
      lwsl_user("OOM: malloc dropping\n");
      return len;
    }
    element.length = static_cast<size_t>(len);
    std::memcpy(element.buffer + LWS_PRE, data, static_cast<size_t>(len));
    if (!lws_ring_insert(connection_->ring, &element, 1)) {
      destroyElement(&element);
      lwsl_user("insert fail dropping!\n");
      return len;
    }
    connection_->ring_bytes += static_cast<size_t>(len);
  }
  if (server_->context) lws_cancel_service(server_->context);
  return len;
}

namespace {

int callback_minimal(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto** slot = static_cast<WsConnection**>(user);
  auto** vhd_slot =
      static_cast<WsServer**>(lws_protocol_vh_priv_get(lws_get_vhost(wsi), lws_get_protocol(wsi)));
  WsServer* server = vhd_slot ? *vhd_slot : nullptr;

  switch (reason) {
    case LWS_CALLBACK_PROTOCOL_INIT: {
      vhd_slot = static_cast<WsServer**>(
          lws_protocol_vh_priv_zalloc(lws_get_vhost(wsi), lws_get_protocol(wsi), sizeof(WsServer*)));
      if (!vhd_slot) return 1;
      server = new WsServer;
      server->context = lws_get_context(wsi);
      server->protocol = lws_get_protocol(wsi);
      server->vhost = lws_get_vhost(wsi);
      *vhd_slot = server;
      break;
    }
    case LWS_CALLBACK_PROTOCOL_DESTROY:
      if (vhd_slot) {
        delete server;
        *vhd_slot = nullptr;
      }
      break;
    case LWS_CALLBACK_ESTABLISHED: {
      if (!server || !slot) return 1;
      if (!quor::acquireSessionSlot()) {
        QUOR_TRACE(quor::TRACE_WARN, "refusing a websocket client: %d sessions open (QUOR_AGENT_MAX_SESSIONS)",
                   quor::openSessions());
        return -1;
      }
      auto* connection = new WsConnection;
      connection->ring = lws_ring_create(sizeof(RingElement), PerSocketData::kRingElements, destroyElement);
      if (!connection->ring) {
        lwsl_err("%s: failed to create ring\n", "callback_minimal");
        delete connection;
        quor::releaseSessionSlot();
        return 1;
      }
      connection->wsi = wsi;
      connection->tail = 0;
      try {
        connection->stream = new PerSocketData(server, connection);
        char peer[64] = {0};
        if (lws_get_peer_simple(wsi, peer, sizeof peer))
          connection->stream->setPeer(std::strncmp(peer, "::ffff:", 7) == 0 ? peer + 7 : peer);
      } catch (const std::exception& e) {
        // Out of threads or memory: this client only is refused.
        QUOR_TRACE(quor::TRACE_ERROR, "refusing a websocket client: %s", e.what());
        lws_ring_destroy(connection->ring);
        delete connection;
        quor::releaseSessionSlot();
        return -1;
      }
      connection->stream->session().holdSlot();
      *slot = connection;
      server->connections.insert(connection);
      break;
    }
    case LWS_CALLBACK_RECEIVE: {
      WsConnection* connection = slot ? *slot : nullptr;
      if (!connection || !connection->stream) break;
      auto& session = connection->stream->session();
      if (!session.running() && !session.start()) return -1;
      // A client message may arrive in several chunks (frames and parts of
      // frames): they are joined and the message consumed once.
      const bool last = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
      auto* bytes = static_cast<unsigned char*>(in);
      if (connection->rx.empty() && !connection->rx_dropping && last) {
        session.consume_message(bytes, static_cast<int>(len));
        break;
      }
      if (!connection->rx_dropping) {
        if (connection->rx.size() + len > PerSocketData::kMaxMessage) {
          QUOR_TRACE(quor::TRACE_WARN, "[%s] dropping a websocket message of more than %zu bytes",
                     session.name().c_str(), PerSocketData::kMaxMessage);
          connection->rx_dropping = true;
          std::vector<unsigned char>().swap(connection->rx);
        } else {
          connection->rx.insert(connection->rx.end(), bytes, bytes + len);
        }
      }
      if (last) {
        if (!connection->rx_dropping)
          session.consume_message(connection->rx.data(), static_cast<int>(connection->rx.size()));
        connection->rx_dropping = false;
        // A large message's buffer is not kept for the life of the connection.
        if (connection->rx.capacity() > 65536)
          std::vector<unsigned char>().swap(connection->rx);
        else
          connection->rx.clear();
      }
      break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      WsConnection* connection = slot ? *slot : nullptr;
      if (!connection) break;
      std::unique_lock<std::mutex> lock(connection->mutex);
      if (connection->closed) break;
      const auto* element = static_cast<const RingElement*>(lws_ring_get_element(connection->ring, &connection->tail));
      if (!element) break;
      const int m = lws_write(wsi, element->buffer + LWS_PRE, element->length, LWS_WRITE_BINARY);
      if (m < static_cast<int>(element->length)) {
        lwsl_err("ERROR %d writing to ws socket\n", m);
        return -1;
      }
      connection->ring_bytes -= element->length;
      lws_ring_consume(connection->ring, &connection->tail, nullptr, 1);
      lws_ring_update_oldest_tail(connection->ring, connection->tail);
      if (lws_ring_get_element(connection->ring, &connection->tail)) lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      if (server)
        for (WsConnection* c : server->connections) lws_callback_on_writable(c->wsi);
      break;
    case LWS_CALLBACK_CLOSED: {
      WsConnection* connection = slot ? *slot : nullptr;
      if (!connection) break;
      {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->closed = true;
      }
      if (server) server->connections.erase(connection);
      *slot = nullptr;
      // Stopping a session waits for its threads and a second more: that
      // runs off the service loop, which keeps serving the other clients.
      auto teardown = [connection] {
        delete connection->stream;
        lws_ring_destroy(connection->ring);
        delete connection;
      };
      try {
        std::thread(teardown).detach();
      } catch (const std::exception&) {
        teardown();
      }
      break;
    }
    default: break;
  }
  return 0;
}

const struct lws_protocols kProtocols[] = {
    {"lws-minimal", callback_minimal, sizeof(WsConnection*), 0x800040, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

namespace quor {

std::atomic<bool> lws_exit_sig{false};

void web_service_wake() {
  struct lws_context* context = g_context.load();
  if (context) lws_cancel_service(context);
}

void web_service_run(int port) {
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_USER, nullptr);
  struct lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = port;
  // The broker's listening address (all interfaces by default).
  const std::string iface = quor::agentProfile().listen_addr;
  // An IPv4 address: libwebsockets binds it only on an IPv4 socket (on a
  // dual-stack one it would listen on every address).
  if (iface != "0.0.0.0") {
    info.iface = iface.c_str();
    info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  }
  info.protocols = kProtocols;
  info.options |= LWS_SERVER_OPTION_VALIDATE_UTF8;
  struct lws_context* context = lws_create_context(&info);
  if (!context) {
    QUOR_TRACE(TRACE_ERROR, "websocket server on port %d could not start", port);
    return;
  }
  g_context = context;
  while (!lws_exit_sig.load())
    if (lws_service(context, 1000) < 0) break;
  g_context = nullptr;
  lws_context_destroy(context);
}

}  // namespace quor
