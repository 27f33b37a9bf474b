#include "signaling/websocket.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "quor/ws_server/ws_server.h"
#include "robotkit/mtrace.h"
#include "signaling/diag_hub.h"

namespace signaling {

std::atomic<bool> Websocket::lws_exit_sig{false};

namespace {

std::mutex g_run_mutex;
std::unique_ptr<wsq::Server> g_server;

void emitLog(int level, const char* line) {
  ROBOTKIT_LOG(level >= 2 ? robotkit::LOG_ERROR : robotkit::LOG_WARN, "%s", line);
}

// The state of a connection is its PerSocketData, held by the connection.
using Holder = std::shared_ptr<Websocket::PerSocketData>;

bool open(wsq::Connection& conn) {
  auto data = std::make_shared<Websocket::PerSocketData>(conn.queue);
  data->start();
  conn.user = new Holder(std::move(data));
  return true;
}

void receive(wsq::Connection& conn, const char* in, size_t len) {
  Holder& data = *static_cast<Holder*>(conn.user);
  // At most one line a second per connection: a 10 Hz velocity stream
  // must not fill the log.
  uint64_t since = 0;
  if (data->mayLogRequest(&since))
    ROBOTKIT_LOG(robotkit::LOG_INFO, "recv:%.*s len:%d (%llu more since the last line)", static_cast<int>(len), in,
                 static_cast<int>(len), static_cast<unsigned long long>(since));
  quor::std_msgs::String msg;
  msg.data.assign(in, len);
  data->doRequestCmd(msg);
}

void closed(wsq::Connection& conn) {
  auto* data = static_cast<Holder*>(conn.user);
  (*data)->close();  // producers end before the state goes
  delete data;
  conn.user = nullptr;
}

}  // namespace

bool Websocket::run() {
  std::lock_guard<std::mutex> lock(g_run_mutex);
  if (g_server) return true;
  wsq::setLogSink(emitLog, true);
  DiagHub::instance().start();
  wsq::ServerSetup setup;
  setup.name = "signaling ws";
  setup.port = kPort;
  setup.protocol = kProtocol;
  setup.rx_buffer = 8388672;
  setup.max_connections = kMaxConnections;
  setup.refuse_with_close_frame = true;
  if (const char* addr = std::getenv(kListenAddrEnv)) {
    in_addr parsed{};
    if (*addr && inet_pton(AF_INET, addr, &parsed) == 1)
      setup.iface = addr;
    else if (*addr)
      ROBOTKIT_LOG(robotkit::LOG_WARN, "%s=\"%s\" is not an IPv4 address; listening on all interfaces", kListenAddrEnv,
                   addr);
  }
  setup.open = open;
  setup.receive = receive;
  setup.closed = closed;
  auto server = std::make_unique<wsq::Server>(std::move(setup));
  if (!server->start()) return false;
  g_server = std::move(server);
  return true;
}

// The server, once run() made it; it lives until the process ends.
static wsq::Server* server() {
  std::lock_guard<std::mutex> lock(g_run_mutex);
  return g_server.get();
}

void Websocket::stop() {
  lws_exit_sig.store(true);
  if (wsq::Server* s = server()) s->stop();
}

void Websocket::join() {
  if (wsq::Server* s = server()) s->join();
}

bool run() { return Websocket::run(); }
void stop() { Websocket::stop(); }

}  // namespace signaling
