#include "signaling/websocket.h"

#include <arpa/inet.h>
#include <libwebsockets.h>

#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "robotkit/mtrace.h"
#include "signaling/diag_hub.h"

#define SLOG(level, ...) ::robotkit::mtrace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace signaling {

std::atomic<bool> Websocket::lws_exit_sig{false};

namespace {

// One established connection.
struct Conn {
  lws* wsi = nullptr;
  std::shared_ptr<wsq::FrameQueue> queue;
  std::shared_ptr<Websocket::PerSocketData> data;
};

// libwebsockets' per-connection memory (zeroed).
struct PerSessionData {
  Conn* conn;
};

struct Server {
  std::shared_ptr<wsq::ContextWaker> waker = std::make_shared<wsq::ContextWaker>();
  std::vector<Conn*> conns;  // server thread only
  lws_protocols protocols[2];
  lws_context* context = nullptr;
  std::thread thread;
  std::mutex run_mutex;
};

Server g_server;

void closeConn(Conn* conn) {
  conn->data->close();  // producers end before the state goes
  conn->queue->close();
  if (conn->queue->dropped())
    SLOG(robotkit::LOG_WARN, "connection closed, %llu frames dropped in all",
         static_cast<unsigned long long>(conn->queue->dropped()));
  g_server.conns.erase(std::remove(g_server.conns.begin(), g_server.conns.end(), conn), g_server.conns.end());
  delete conn;
}

int callback_minimal(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* pss = static_cast<PerSessionData*>(user);
  Conn* conn = pss ? pss->conn : nullptr;
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
      if (!pss) return 1;
      if (g_server.conns.size() >= kMaxConnections) {
        char peer[64] = "?";
        lws_get_peer_simple(wsi, peer, sizeof peer);
        const char* shown = std::strncmp(peer, "::ffff:", 7) == 0 ? peer + 7 : peer;
        SLOG(robotkit::LOG_WARN, "refusing a connection from %s: %zu connections open", shown, g_server.conns.size());
        static const char kReason[] = "too many connections";
        // 1013: try again later.
        lws_close_reason(wsi, static_cast<lws_close_status>(1013),
                         reinterpret_cast<unsigned char*>(const_cast<char*>(kReason)), sizeof kReason - 1);
        return -1;
      }
      auto c = std::make_unique<Conn>();
      c->wsi = wsi;
      c->queue = std::make_shared<wsq::FrameQueue>(g_server.waker, wsi);
      if (!c->queue->ok()) {
        lwsl_err("%s: failed to create ring\n", "callback_minimal");
        return 1;
      }
      c->data = std::make_shared<Websocket::PerSocketData>(c->queue);
      c->data->start();
      pss->conn = c.release();
      g_server.conns.push_back(pss->conn);
      return 0;
    }

    case LWS_CALLBACK_RECEIVE: {
      if (!conn) return 0;
      // At most one line a second per connection: a 10 Hz velocity stream
      // must not fill the log.
      uint64_t since = 0;
      if (conn->data->mayLogRequest(&since))
        SLOG(robotkit::LOG_INFO, "recv:%.*s len:%d (%llu more since the last line)", static_cast<int>(len),
             static_cast<const char*>(in), static_cast<int>(len), static_cast<unsigned long long>(since));
      quor::std_msgs::String msg;
      msg.data.assign(static_cast<const char*>(in), len);
      conn->data->doRequestCmd(msg);
      return 0;
    }

    case LWS_CALLBACK_SERVER_WRITEABLE:
      return conn ? conn->queue->writeOne() : 0;

    case LWS_CALLBACK_CLOSED:
      if (conn) {
        pss->conn = nullptr;
        closeConn(conn);
      }
      return 0;

    case LWS_CALLBACK_WSI_DESTROY:
      // A connection that ends without a close report.
      if (conn) {
        pss->conn = nullptr;
        closeConn(conn);
      }
      return 0;

    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      for (Conn* c : g_server.conns)
        if (c->queue->queued()) lws_callback_on_writable(c->wsi);
      return 0;

    default:
      return 0;
  }
}

void emitLog(int level, const char* line) {
  std::string text = line ? line : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  SLOG(level == LLL_ERR ? robotkit::LOG_ERROR : robotkit::LOG_WARN, "lws: %s", text.c_str());
}

void serverLoop(lws_context* context) {
  while (!Websocket::lws_exit_sig.load())
    if (lws_service(context, 1000) < 0) break;
  g_server.waker->clear();
  lws_context_destroy(context);
  SLOG(robotkit::LOG_WARN, "signaling ws exit");
}

}  // namespace

bool Websocket::run() {
  std::lock_guard<std::mutex> lock(g_server.run_mutex);
  if (g_server.thread.joinable()) return true;
  lws_set_log_level(LLL_ERR | LLL_USER, emitLog);
  DiagHub::instance().start();
  g_server.protocols[0] = {};
  g_server.protocols[0].name = kProtocol;
  g_server.protocols[0].callback = callback_minimal;
  g_server.protocols[0].per_session_data_size = sizeof(PerSessionData);
  g_server.protocols[0].rx_buffer_size = 8388672;
  g_server.protocols[1] = {};
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = kPort;
  std::string iface;
  if (const char* addr = std::getenv(kListenAddrEnv)) {
    in_addr parsed{};
    if (*addr && inet_pton(AF_INET, addr, &parsed) == 1) {
      iface = addr;
      info.iface = iface.c_str();
      // Bound on an IPv4 socket only: a dual-stack one listens everywhere.
      info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    } else if (*addr) {
      SLOG(robotkit::LOG_WARN, "%s=\"%s\" is not an IPv4 address; listening on all interfaces", kListenAddrEnv, addr);
    }
  }
  info.protocols = g_server.protocols;
  info.options |= LWS_SERVER_OPTION_VALIDATE_UTF8;
  SLOG(robotkit::LOG_WARN, "signaling ws run on:%d", kPort);
  if (!iface.empty()) SLOG(robotkit::LOG_WARN, "signaling ws listening on %s only", iface.c_str());
  lws_context* context = lws_create_context(&info);
  if (!context) return false;
  g_server.waker->set(context);
  g_server.thread = std::thread(serverLoop, context);
  return true;
}

void Websocket::stop() {
  lws_exit_sig.store(true);
  g_server.waker->wake();
}

void Websocket::join() {
  std::lock_guard<std::mutex> lock(g_server.run_mutex);
  if (g_server.thread.joinable()) g_server.thread.join();
}

bool run() { return Websocket::run(); }
void stop() { Websocket::stop(); }

}  // namespace signaling
