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
#include "dorvex/robot_manager.h"
#include "dorvex/ws_request.h"
#include "quor/os/core.h"
#include "quor/ws_server/frame_queue.h"
#include "quor/ws_server/ws_server.h"
#include "robotkit/mtrace.h"
#include "robotkit/signal.h"

namespace dorvex {

std::atomic<bool> Websocket::lws_exit_sig{false};

namespace {

enum class Kind { Api, Console, Ping };

// The program's state of one established connection; the frame queue is
// shared with writers that may outlive it.
struct Conn {
  Kind kind = Kind::Ping;
  lws* wsi = nullptr;
  std::shared_ptr<wsq::FrameQueue> queue;
  int sid = 0;
  std::string rx;
  bool in_message = false;
  bool overflow = false;
};

std::once_flag g_run_once;
std::vector<std::unique_ptr<wsq::Server>> g_servers;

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
  std::string read_error;  // logged cut to 256 bytes
  try {
    ApiRequest req;
    const bool valid = parseApiRequest(text, &req, &read_error);
    if (!read_error.empty()) {
      QUOR_TRACE(quor::TRACE_ERROR, "%.256s", read_error.c_str());
      read_error.clear();
    }
    if (!valid) {
      reply = notifyInvalid(text);
      QUOR_TRACE(quor::TRACE_ERROR, "Invalid msg: %.256s", text.c_str());
    } else {
      const quor::json::Object& sig = req.sig;
      const std::string& title = req.title;
      QUOR_TRACE(quor::TRACE_INFO, "title: %.256s, guid: %.256s, timestamp: %ld", title.c_str(), req.guid.c_str(),
                 req.timestamp);
      quor::json::Object data;
      RobotManager& manager = RobotManager::getInstance();
      switch (apiRoute(title)) {
        case ApiRoute::kSid:
          data["result"] = quor::json::String("success");
          data["sid"] = quor::json::Number(conn->sid);
          break;
        case ApiRoute::kConfig:
          manager.config().handle(title, sig, data);
          break;
        case ApiRoute::kOperation:
          manager.handleOperation(conn->sid, title, sig, data);
          break;
        case ApiRoute::kUnknown:
          QUOR_TRACE(quor::TRACE_ERROR, "Invalid request: %.256s", text.c_str());
          reply = notifyInvalid(text);
          conn->queue->push(reply.data(), reply.size());
          return;
      }
      const std::string resp_title = apiResponseTitle(title);
      reply = robotkit::createSigString(resp_title, req.guid, req.timestamp, data);
      // Replies may carry file contents: title and size only.
      ROBOTKIT_LOG(robotkit::LOG_INFO, "resp:%.256s %zu bytes", resp_title.c_str(), reply.size());
      conn->queue->push(reply.data(), reply.size());
      return;
    }
  } catch (const std::exception& e) {
    if (!read_error.empty()) QUOR_TRACE(quor::TRACE_ERROR, "%.256s", read_error.c_str());
    reply = notifyInvalid(text);
    QUOR_TRACE(quor::TRACE_ERROR, "%.256s", e.what());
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
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "api sid:%d message over %zu bytes dropped", conn->sid, Websocket::kMaxMessage);
    return;
  }
  std::string text;
  text.swap(conn->rx);
  handleApiMessage(conn, text);
}

void receiveConsole(Conn* conn, const char* in, size_t len) {
  int sid = 0;
  if (!parseSid(in, len, &sid)) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "output binding out of range ignored");
    return;
  }
  std::shared_ptr<wsq::FrameQueue> queue = conn->queue;
  CmdWriter writer = [queue](const char* data, int length) {
    queue->push(data, static_cast<size_t>(length));
    return length;
  };
  if (RobotManager::getInstance().addClient(sid, writer, queue.get()) != 0) return;
  conn->sid = sid;
  ROBOTKIT_LOG(robotkit::LOG_INFO, "output sid:%d", sid);
}

void receivePing(Conn* conn, const char* in, size_t len) {
  if (len > 3 && std::memcmp(in, "ping", 4) == 0) {
    conn->queue->push("pong", 4);
  } else {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "recv len:%zu ignore", len);
  }
}

void emitLog(int level, const char* line) {
  ROBOTKIT_LOG(level >= 2 ? robotkit::LOG_ERROR : robotkit::LOG_WARN, "%s", line);
}

// The API and console need a session token (unless enforcement is off).
bool admitWithToken(lws* wsi, const char* name) {
  if (!authEnforced()) return true;
  const std::string token =
      tokenFromHeaders(header(wsi, WSI_TOKEN_HTTP_COOKIE), header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION));
  if (!token.empty() && TokenTable::instance().check(token)) return true;
  ROBOTKIT_LOG(robotkit::LOG_WARN, "%s wss: handshake without a valid session token refused", name);
  return false;
}

bool open(Kind kind, wsq::Connection& link) {
  auto* c = new Conn;
  c->kind = kind;
  c->wsi = link.wsi;
  c->queue = link.queue;
  if (kind == Kind::Api) {
    c->sid = RobotManager::getInstance().nextSid();
    RobotManager::getInstance().openApi(c->sid);
    ROBOTKIT_LOG(robotkit::LOG_INFO, "api connect sid:%d", c->sid);
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "%s connect", kind == Kind::Console ? "output" : "ping");
  }
  link.user = c;
  return true;
}

void receive(wsq::Connection& link, const char* in, size_t len) {
  auto* conn = static_cast<Conn*>(link.user);
  if (conn->kind == Kind::Api) receiveApi(conn, link.wsi, in, len);
  else if (conn->kind == Kind::Console) receiveConsole(conn, in, len);
  else receivePing(conn, in, len);
}

void closed(wsq::Connection& link) {
  auto* conn = static_cast<Conn*>(link.user);
  link.user = nullptr;
  RobotManager& manager = RobotManager::getInstance();
  if (conn->kind == Kind::Api) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "api disconnect");
    ROBOTKIT_LOG(robotkit::LOG_INFO, "api sid:%d close", conn->sid);
    manager.closeApi(conn->sid);
    ROBOTKIT_LOG(robotkit::LOG_INFO, "api sid:%d close ok", conn->sid);
  } else if (conn->kind == Kind::Console) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "output disconnect");
    ROBOTKIT_LOG(robotkit::LOG_INFO, "output sid:%d close", conn->sid);
    manager.closeClient(conn->sid, conn->queue.get());
    ROBOTKIT_LOG(robotkit::LOG_INFO, "output sid:%d close ok", conn->sid);
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "ping disconnect");
  }
  delete conn;
}

std::unique_ptr<wsq::Server> makeServer(const char* name, int port, Kind kind, size_t rx_buffer) {
  wsq::ServerSetup setup;
  setup.name = name;
  setup.port = port;
  setup.protocol = "lws-minimal";
  setup.rx_buffer = rx_buffer;
  setup.max_connections = Websocket::kMaxConnections;
  // The port may still be held by a program that is ending.
  setup.retry_listen = true;
  if (kind != Kind::Ping) setup.admit = [name](lws* wsi) { return admitWithToken(wsi, name); };
  setup.open = [kind](wsq::Connection& link) { return open(kind, link); };
  setup.receive = receive;
  setup.closed = closed;
  return std::make_unique<wsq::Server>(std::move(setup));
}

}  // namespace

void Websocket::run() {
  std::call_once(g_run_once, [] {
    wsq::setLogSink(emitLog, false);
    g_servers.push_back(makeServer("api wss", kApiPort, Kind::Api, kMaxMessage + 64));
    g_servers.push_back(makeServer("console wss", kConsolePort, Kind::Console, 4096));
    g_servers.push_back(makeServer("ping wss", kPingPort, Kind::Ping, 4096));
    for (auto& s : g_servers) s->start();
  });
}

void Websocket::stop() {
  lws_exit_sig.store(true);
  for (auto& s : g_servers) s->stop();
}

void Websocket::join() {
  for (auto& s : g_servers) s->join();
}

}  // namespace dorvex
