#include "dorvex/websocket.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorvex/auth.h"
#include "dorvex/frame_queue.h"
#include "dorvex/log.h"
#include "dorvex/robot_manager.h"
#include "quor/os/core.h"
#include "robotkit/signal.h"

namespace dorvex {

std::atomic<bool> Websocket::lws_exit_sig{false};

namespace {

enum class Kind { Api, Console, Ping };

struct Server;

// One established connection; the frame queue is shared with writers that
// may outlive it.
struct Conn {
  Server* server = nullptr;
  lws* wsi = nullptr;
  std::shared_ptr<wsq::FrameQueue> queue;
  int sid = 0;
  std::string rx;
  bool in_message = false;
  bool overflow = false;
};

// libwebsockets' per-connection memory (zeroed).
struct PerSessionData {
  Conn* conn;
};

struct Server {
  Server(const char* n, int p, Kind k, size_t rx) : name(n), port(p), kind(k), rx_buffer(rx) {}
  const char* name;
  int port;
  Kind kind;
  size_t rx_buffer;
  std::shared_ptr<wsq::ContextWaker> waker = std::make_shared<wsq::ContextWaker>();
  std::vector<Conn*> conns;  // server thread only
  lws_protocols protocols[2];
  std::thread thread;
};

int callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

Server g_servers[3] = {
    {"api", Websocket::kApiPort, Kind::Api, Websocket::kMaxMessage + 64},
    {"console", Websocket::kConsolePort, Kind::Console, 4096},
    {"ping", Websocket::kPingPort, Kind::Ping, 4096},
};
std::once_flag g_run_once;

#define QLOG(level, ...) ::quor::mtrace((level), __FILE__, __LINE__, __func__, true, __VA_ARGS__)

std::string header(lws* wsi, enum lws_token_indexes h) {
  const int n = lws_hdr_total_length(wsi, h);
  if (n <= 0 || n > 8192) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  if (lws_hdr_copy(wsi, &out[0], n + 1, h) < 0) return std::string();
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string notifyInvalid(const std::string& text) { return robotkit::createSigString("notify_invalid_request", text); }

void handleApiMessage(Conn* conn, const std::string& text) {
  std::string reply;
  try {
    // Read as the envelope reader does (empty text: empty object; a reader
    // error keeps what was read), with the error cut to 256 bytes.
    quor::json::Object obj;
    if (!text.empty()) {
      try {
        quor::json::Reader::Read(obj, text);
      } catch (const quor::json::Exception& e) {
        QLOG(quor::TRACE_ERROR, "%.256s", e.what());
      }
    }
    if (!robotkit::isSigValid(obj)) {
      reply = notifyInvalid(text);
      QLOG(quor::TRACE_ERROR, "Invalid msg: %.256s", text.c_str());
    } else {
      const quor::json::Object& sig = obj;
      const std::string title = robotkit::getSigString(sig["title"]);
      const std::string guid = robotkit::getSigString(sig["guid"]);
      const double ts = robotkit::getSigNumber(sig["timestamp"]);
      if (!std::isfinite(ts) || std::fabs(ts) >= 9.2e18) throw quor::json::Exception("timestamp out of range");
      const long timestamp = static_cast<long>(ts);
      QLOG(quor::TRACE_INFO, "title: %.256s, guid: %.256s, timestamp: %ld", title.c_str(), guid.c_str(), timestamp);
      quor::json::Object data;
      RobotManager& manager = RobotManager::getInstance();
      if (title.find("request_sid") != std::string::npos) {
        data["result"] = quor::json::String("success");
        data["sid"] = quor::json::Number(conn->sid);
      } else if (title.find("request_config") != std::string::npos) {
        manager.config().handle(title, sig, data);
      } else if (title.find("request_operation") != std::string::npos) {
        manager.handleOperation(conn->sid, title, sig, data);
      } else {
        QLOG(quor::TRACE_ERROR, "Invalid request: %.256s", text.c_str());
        reply = notifyInvalid(text);
        conn->queue->push(reply.data(), reply.size());
        return;
      }
      const std::string resp_title = "response_" + (title.size() > 8 ? title.substr(8) : std::string());
      reply = robotkit::createSigString(resp_title, guid, timestamp, data);
      // Replies may carry file contents: title and size only.
      DLOG_INFO("resp:%.256s %zu bytes", resp_title.c_str(), reply.size());
      conn->queue->push(reply.data(), reply.size());
      return;
    }
  } catch (const std::exception& e) {
    reply = notifyInvalid(text);
    QLOG(quor::TRACE_ERROR, "%.256s", e.what());
  }
  if (!reply.empty()) conn->queue->push(reply.data(), reply.size());
}

void receiveApi(Conn* conn, lws* wsi, const char* in, size_t len) {
  if (!conn->in_message) {
    conn->in_message = true;
    conn->overflow = false;
    conn->rx.clear();
  }
  if (!conn->overflow) {
    if (conn->rx.size() + len > Websocket::kMaxMessage) {
      conn->overflow = true;
      std::string().swap(conn->rx);
    } else {
      conn->rx.append(in, len);
    }
  }
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return;
  conn->in_message = false;
  if (conn->overflow) {
    DLOG_ERROR("api sid:%d message over %zu bytes dropped", conn->sid, Websocket::kMaxMessage);
    return;
  }
  std::string text;
  text.swap(conn->rx);
  handleApiMessage(conn, text);
}

// The session id at the start of the message, as strtol reads it, from at
// most 32 bytes; false when it does not fit a session id.
bool parseSid(const char* in, size_t len, int* sid) {
  len = std::min<size_t>(len, 32);
  size_t i = 0;
  while (i < len && (in[i] == ' ' || (in[i] >= '\t' && in[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < len && (in[i] == '+' || in[i] == '-')) neg = in[i++] == '-';
  long long v = 0;
  for (; i < len && in[i] >= '0' && in[i] <= '9'; ++i) {
    v = v * 10 + (in[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *sid = static_cast<int>(v);
  return true;
}

void receiveConsole(Conn* conn, const char* in, size_t len) {
  int sid = 0;
  if (!parseSid(in, len, &sid)) {
    DLOG_WARN("output binding out of range ignored");
    return;
  }
  std::shared_ptr<wsq::FrameQueue> queue = conn->queue;
  CmdWriter writer = [queue](const char* data, int length) {
    queue->push(data, static_cast<size_t>(length));
    return length;
  };
  if (RobotManager::getInstance().addClient(sid, writer, queue.get()) != 0) return;
  conn->sid = sid;
  DLOG_WARN("output sid:%d", sid);
}

void receivePing(Conn* conn, const char* in, size_t len) {
  if (len > 3 && std::memcmp(in, "ping", 4) == 0) {
    conn->queue->push("pong", 4);
  } else {
    DLOG_WARN("recv len:%zu ignore", len);
  }
}

int callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  const lws_protocols* protocol = lws_get_protocol(wsi);
  Server* server = protocol ? static_cast<Server*>(protocol->user) : nullptr;
  auto* pss = static_cast<PerSessionData*>(user);
  Conn* conn = pss ? pss->conn : nullptr;
  if (!server) return 0;
  DLOG_DEBUG("%s_callback reason:%d pss:(%p) conn:(%p)", server->name, static_cast<int>(reason),
             static_cast<void*>(pss), static_cast<void*>(conn));
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      // Plain HTTP on a websocket port: nothing is served here.
      if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) return -1;
      return lws_http_transaction_completed(wsi) ? -1 : 0;

    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      if (server->conns.size() >= static_cast<size_t>(Websocket::kMaxConnections)) {
        DLOG_WARN("%s wss: %d connections, handshake refused", server->name, Websocket::kMaxConnections);
        return 1;
      }
      if (server->kind != Kind::Ping && authEnforced()) {
        const std::string token =
            tokenFromHeaders(header(wsi, WSI_TOKEN_HTTP_COOKIE), header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION));
        if (token.empty() || !TokenTable::instance().check(token)) {
          DLOG_WARN("%s wss: handshake without a valid session token refused", server->name);
          return 1;
        }
      }
      return 0;
    }

    case LWS_CALLBACK_ESTABLISHED: {
      if (!pss) return 1;
      auto c = std::make_unique<Conn>();
      c->server = server;
      c->wsi = wsi;
      c->queue = std::make_shared<wsq::FrameQueue>(server->waker, wsi);
      if (!c->queue->ok()) {
        DLOG_ERROR("%s: failed to create ring", server->name);
        return 1;
      }
      if (server->kind == Kind::Api) {
        c->sid = RobotManager::getInstance().nextSid();
        RobotManager::getInstance().openApi(c->sid);
        DLOG_WARN("api connect sid:%d", c->sid);
      } else {
        DLOG_WARN("%s connect", server->kind == Kind::Console ? "output" : "ping");
      }
      pss->conn = c.release();
      server->conns.push_back(pss->conn);
      return 0;
    }

    case LWS_CALLBACK_RECEIVE:
      if (!conn) {
        DLOG_ERROR("recv len:%zu !pss or !pss->opacity", len);
        return 0;
      }
      if (server->kind == Kind::Api) receiveApi(conn, wsi, static_cast<const char*>(in), len);
      else if (server->kind == Kind::Console) receiveConsole(conn, static_cast<const char*>(in), len);
      else receivePing(conn, static_cast<const char*>(in), len);
      return 0;

    case LWS_CALLBACK_SERVER_WRITEABLE:
      return conn ? conn->queue->writeOne() : 0;

    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      DLOG_WARN("LWS_CALLBACK_CLOSED");
      if (conn) conn->queue->close();
      return 0;

    case LWS_CALLBACK_WSI_DESTROY: {
      DLOG_WARN("LWS_CALLBACK_WSI_DESTROY:%p", static_cast<void*>(conn));
      if (!conn) return 0;
      pss->conn = nullptr;
      RobotManager& manager = RobotManager::getInstance();
      if (server->kind == Kind::Api) {
        DLOG_WARN("api disconnect");
        DLOG_WARN("api sid:%d close", conn->sid);
        manager.closeApi(conn->sid);
        DLOG_WARN("api sid:%d close ok", conn->sid);
      } else if (server->kind == Kind::Console) {
        DLOG_WARN("output disconnect");
        DLOG_WARN("output sid:%d close", conn->sid);
        manager.closeClient(conn->sid, conn->queue.get());
        DLOG_WARN("output sid:%d close ok", conn->sid);
      } else {
        DLOG_WARN("ping disconnect");
      }
      if (conn->queue->dropped())
        DLOG_WARN("%s sid:%d: %llu frames dropped in all", server->name, conn->sid,
                  static_cast<unsigned long long>(conn->queue->dropped()));
      conn->queue->close();
      server->conns.erase(std::remove(server->conns.begin(), server->conns.end(), conn), server->conns.end());
      delete conn;
      return 0;
    }

    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      for (Conn* c : server->conns)
        if (c->queue->queued()) lws_callback_on_writable(c->wsi);
      return 0;

    default:
      return 0;
  }
}

void emitLog(int level, const char* line) {
  std::string text = line ? line : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  DLOG_AT(level == LLL_ERR ? robotkit::LOG_ERROR : robotkit::LOG_WARN, "lws: %s", text.c_str());
}

bool sleepUnlessStopped(std::chrono::milliseconds total) {
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (Websocket::lws_exit_sig.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the port can be listened on now (as libwebsockets will: all
// addresses, IPv6 with IPv4 mapped). Probing first keeps the retries quiet.
bool portFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

void serverLoop(Server* server) {
  server->protocols[0] = {};
  server->protocols[0].name = "lws-minimal";
  server->protocols[0].callback = callback;
  server->protocols[0].per_session_data_size = sizeof(PerSessionData);
  server->protocols[0].rx_buffer_size = server->rx_buffer;
  server->protocols[0].user = server;
  server->protocols[1] = {};
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = server->port;
  info.protocols = server->protocols;
  info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
  DLOG_WARN("%s wss run on:%d", server->name, server->port);
  lws_context* context = nullptr;
  auto last_error = std::chrono::steady_clock::time_point();
  bool first = true;
  while (!Websocket::lws_exit_sig.load()) {
    if (portFree(server->port)) {
      context = lws_create_context(&info);
      if (context) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (first || now - last_error >= std::chrono::seconds(10)) {
      DLOG_ERROR("%s wss cannot listen on %d; retrying every second", server->name, server->port);
      last_error = now;
      first = false;
    }
    if (!sleepUnlessStopped(std::chrono::milliseconds(1000))) break;
  }
  if (!context) return;
  server->waker->set(context);
  if (!first) DLOG_WARN("%s wss listening on %d", server->name, server->port);
  while (!Websocket::lws_exit_sig.load())
    if (lws_service(context, 1000) < 0) break;
  DLOG_WARN("%s wss exit main loop", server->name);
  server->waker->clear();
  lws_context_destroy(context);
  DLOG_WARN("%s wss exit ok", server->name);
}

}  // namespace

void Websocket::run() {
  std::call_once(g_run_once, [] {
    lws_set_log_level(LLL_ERR, emitLog);
    for (auto& s : g_servers) s.thread = std::thread(serverLoop, &s);
  });
}

void Websocket::stop() {
  lws_exit_sig.store(true);
  for (auto& s : g_servers) s.waker->wake();
}

void Websocket::join() {
  for (auto& s : g_servers)
    if (s.thread.joinable()) s.thread.join();
}

}  // namespace dorvex
