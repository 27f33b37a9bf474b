#include "quor/ws_server/ws_server.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace wsq {
namespace {

LogSink g_sink = nullptr;


void emitLws(int level, const char* line) {
  std::string text = line ? line : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (g_sink) g_sink(level == LLL_ERR ? 2 : 1, ("lws: " + text).c_str());
}

// libwebsockets' per-connection memory (zeroed).
struct PerSessionData {
  Connection* conn;
};

// Whether the port can be listened on now (as libwebsockets will: all
// addresses, IPv6 with IPv4 mapped). Probing first keeps retries quiet.
bool portFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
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

std::string peerOf(lws* wsi) {
  char peer[64] = {0};
  if (!lws_get_peer_simple(wsi, peer, sizeof peer)) return std::string();
  return std::strncmp(peer, "::ffff:", 7) == 0 ? std::string(peer + 7) : std::string(peer);
}

bool loopback(const std::string& peer) { return peer.compare(0, 4, "127.") == 0 || peer == "::1"; }

// A whole number from the environment within [low, high]; `fallback` when
// unset or not one (with a warning).
unsigned long settingOf(const char* name, unsigned long low, unsigned long high, unsigned long fallback);

}  // namespace

// ---- client frame heads, as they come off the socket ----------------------
//
// libwebsockets acts on unmasked client frames; RFC 6455 5.1 has the server
// close such a connection. Its socket reads (`recv`, wrapped at link time,
// see CMakeLists.txt) pass every accepted connection's bytes through a
// parser of frame heads first: the request head up to its empty line, then
// frame after frame. An unmasked head marks the connection, which the
// layer closes with 1002 before the frame is handed on.

namespace {

struct MaskWatch {
  enum State : uint8_t { kRequestHead, kByte0, kByte1, kLength, kMask, kPayload };
  State state = kRequestHead;
  uint8_t length_bytes = 0;  // of the extended length still to come
  uint8_t mask_bytes = 0;
  uint32_t tail = 0;  // last four bytes of the request head
  uint64_t length = 0;
  bool unmasked = false;

  void feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && !unmasked;) {
      switch (state) {
        case kRequestHead:
          tail = tail << 8 | p[i++];
          if (tail == 0x0d0a0d0au) state = kByte0;
          break;
        case kByte0:
          ++i;
          state = kByte1;
          break;
        case kByte1:
          unmasked = !(p[i] & 0x80);
          length = p[i] & 0x7f;
          length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
          if (length_bytes) length = 0;
          mask_bytes = 4;
          state = length_bytes ? kLength : kMask;
          ++i;
          break;
        case kLength:
          length = length << 8 | p[i++];
          if (--length_bytes == 0) state = kMask;
          break;
        case kMask:
          ++i;
          if (--mask_bytes == 0) state = length ? kPayload : kByte0;
          break;
        case kPayload: {
          const uint64_t take = std::min<uint64_t>(length, n - i);
          i += static_cast<size_t>(take);
          length -= take;
          if (!length) state = kByte0;
          break;
        }
      }
    }
  }
};

std::mutex g_watch_mutex;
std::unordered_map<int, MaskWatch> g_watches;
std::atomic<size_t> g_watch_count{0};

void watchSocket(int fd) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  g_watches[fd] = MaskWatch();
  g_watch_count = g_watches.size();
}

void unwatchSocket(int fd) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  g_watches.erase(fd);
  g_watch_count = g_watches.size();
}

bool sentUnmasked(int fd) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  auto it = g_watches.find(fd);
  return it != g_watches.end() && it->second.unmasked;
}

}  // namespace
}  // namespace wsq

extern "C" ssize_t __real_recv(int fd, void* buf, size_t len, int flags);

extern "C" ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
  const ssize_t n = __real_recv(fd, buf, len, flags);
  if (n > 0 && !(flags & MSG_PEEK) && wsq::g_watch_count.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(wsq::g_watch_mutex);
    auto it = wsq::g_watches.find(fd);
    if (it != wsq::g_watches.end()) it->second.feed(static_cast<const uint8_t*>(buf), static_cast<size_t>(n));
  }
  return n;
}

namespace wsq {
namespace {

// Closes a connection whose client sent an unmasked frame (from a
// callback of the connection); true when it did.
bool closeUnmasked(lws* wsi, Connection* conn, const char* name) {
  if (!conn->unmasked && !sentUnmasked(lws_get_socket_fd(wsi))) return false;
  if (!conn->unmasked) log(kLogWarn, "%s: closing the connection from %s: unmasked client frame", name, conn->peer.c_str());
  conn->unmasked = true;
  static const char kReason[] = "unmasked frame";
  lws_close_reason(wsi, LWS_CLOSE_STATUS_PROTOCOL_ERR, reinterpret_cast<unsigned char*>(const_cast<char*>(kReason)),
                   sizeof kReason - 1);
  return true;
}

}  // namespace

struct Server::Tick {
  lws_sorted_usec_list_t sul;  // first: the scheduler hands back its address
  Server* server = nullptr;
  lws_context* context = nullptr;
};

namespace {

unsigned long settingOf(const char* name, unsigned long low, unsigned long high, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-' || v < low || v > high) {
    log(kLogWarn, "%s=\"%.32s\" is not a whole number from %lu to %lu; using %lu", name, text, low, high, fallback);
    return fallback;
  }
  return static_cast<unsigned long>(v);
}

}  // namespace

void log(int level, const char* fmt, ...) {
  if (!g_sink) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_sink(level, text);
}

void setLogSink(LogSink sink, bool lws_user_lines) {
  g_sink = sink;
  lws_set_log_level(LLL_ERR | (lws_user_lines ? LLL_USER : 0), emitLws);
}

Server::Server(ServerSetup setup)
    : setup_(std::move(setup)), idle_policy_(new lws_retry_bo_t()), tick_(new Tick()), protocols_(new lws_protocols[2]) {
  if (!setup_.max_per_address) setup_.max_per_address = std::max<size_t>(1, setup_.max_connections / 4);
  setup_.max_per_address = settingOf("QUOR_WS_PER_ADDRESS", 1, 100000, setup_.max_per_address);
  setup_.idle_s = static_cast<unsigned>(settingOf("QUOR_WS_IDLE_S", 2, 3600, setup_.idle_s));
  idle_policy_->secs_since_valid_ping = static_cast<uint16_t>(setup_.idle_s / 2);
  idle_policy_->secs_since_valid_hangup = static_cast<uint16_t>(setup_.idle_s);
  tick_->server = this;
  protocols_[0] = {};
  protocols_[0].name = setup_.protocol;
  protocols_[0].callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return Server::callback(wsi, static_cast<int>(reason), user, in, len);
  };
  protocols_[0].per_session_data_size = sizeof(PerSessionData);
  protocols_[0].rx_buffer_size = setup_.rx_buffer;
  protocols_[0].user = this;
  protocols_[1] = {};
}

Server::~Server() {
  stop();
  join();
}

void Server::finish(Connection* conn) {
  conn->queue->close();
  if (conn->queue->dropped())
    log(kLogWarn, "%s: connection from %s closed, %llu frames dropped in all", setup_.name, conn->peer.c_str(),
            static_cast<unsigned long long>(conn->queue->dropped()));
  if (setup_.closed) setup_.closed(*conn);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
  delete conn;
}

const char* Server::refusal(const std::string& peer) const {
  if (conns_.size() >= setup_.max_connections) return "connections open";
  if (loopback(peer)) return nullptr;
  size_t same = 0;
  for (const Connection* c : conns_) same += c->peer == peer;
  return same >= setup_.max_per_address ? "connections from this address" : nullptr;
}

void Server::closeStalled() {
  const auto now = std::chrono::steady_clock::now();
  for (Connection* c : conns_) {
    // Unmasked control frames: closed from the writable callback.
    if (!c->unmasked && sentUnmasked(lws_get_socket_fd(c->wsi))) lws_callback_on_writable(c->wsi);
    if (!c->partial || now - c->partial_since < std::chrono::seconds(setup_.idle_s)) continue;
    log(kLogWarn, "%s: closing the connection from %s: its message is still incomplete after %u s", setup_.name,
        c->peer.c_str(), setup_.idle_s);
    c->partial = false;
    lws_set_timeout(c->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }
}

void Server::onTick(lws_sorted_usec_list_t* sul) {
  auto* tick = reinterpret_cast<Tick*>(sul);
  tick->server->closeStalled();
  lws_sul_schedule(tick->context, 0, &tick->sul, &Server::onTick, LWS_US_PER_SEC);
}

int Server::callback(lws* wsi, int reason_code, void* user, void* in, size_t len) {
  const lws_protocols* protocol = lws_get_protocol(wsi);
  Server* self = protocol ? static_cast<Server*>(protocol->user) : nullptr;
  if (!self) return 0;
  auto* pss = static_cast<PerSessionData*>(user);
  Connection* conn = pss ? pss->conn : nullptr;
  const ServerSetup& setup = self->setup_;
  switch (static_cast<lws_callback_reasons>(reason_code)) {
    case LWS_CALLBACK_HTTP:
      // Plain HTTP on a websocket port: nothing is served here.
      if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) return -1;
      return lws_http_transaction_completed(wsi) ? -1 : 0;

    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
      // Accepted: its bytes are watched from the first one on.
      if (user) watchSocket(static_cast<lws_filter_network_conn_args*>(user)->accept_fd);
      return 0;

    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      if (!setup.refuse_with_close_frame) {
        const std::string peer = peerOf(wsi);
        if (const char* why = self->refusal(peer)) {
          const bool own = std::strcmp(why, "connections open") != 0;
          log(kLogWarn, "%s: %zu %s, handshake from %s refused", setup.name,
              own ? setup.max_per_address : setup.max_connections, why, peer.c_str());
          return 1;
        }
      }
      return setup.admit && !setup.admit(wsi) ? 1 : 0;

    case LWS_CALLBACK_ESTABLISHED: {
      if (!pss) return 1;
      const std::string peer = peerOf(wsi);
      if (const char* why = self->refusal(peer)) {
        const bool own = std::strcmp(why, "connections open") != 0;
        log(kLogWarn, "%s: refusing a connection from %s: %zu %s", setup.name, peer.c_str(),
            own ? setup.max_per_address : self->conns_.size(), why);
        if (!setup.refuse_with_close_frame) return -1;
        static const char kTotal[] = "too many connections";
        static const char kOwn[] = "too many connections from this address";
        const char* reason = own ? kOwn : kTotal;
        // 1013: try again later.
        lws_close_reason(wsi, static_cast<lws_close_status>(1013),
                         reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), std::strlen(reason));
        return -1;
      }
      auto c = std::make_unique<Connection>();
      c->wsi = wsi;
      c->peer = peer;
      c->queue = std::make_shared<FrameQueue>(self->waker_, wsi, setup.queue_frames, setup.queue_bytes, setup.binary);
      if (!c->queue->ok()) {
        log(kLogError, "%s: failed to create ring", setup.name);
        return 1;
      }
      if (setup.open && !setup.open(*c)) {
        c->queue->close();
        return 1;
      }
      pss->conn = c.release();
      self->conns_.push_back(pss->conn);
      return 0;
    }

    case LWS_CALLBACK_RECEIVE:
      if (!conn) return 0;
      if (closeUnmasked(wsi, conn, setup.name)) return -1;
      if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi)) {
        // A whole message shows the client is there, as a pong would.
        conn->partial = false;
        lws_validity_confirmed(wsi);
      } else if (!conn->partial) {
        conn->partial = true;
        conn->partial_since = std::chrono::steady_clock::now();
      }
      if (setup.receive) setup.receive(*conn, static_cast<const char*>(in), len);
      return 0;

    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (conn && closeUnmasked(wsi, conn, setup.name)) return -1;
      return conn ? conn->queue->writeOne() : 0;

    case LWS_CALLBACK_RECEIVE_PONG:
      // Control frames reach no receive callback: the close follows at once.
      if (conn && sentUnmasked(lws_get_socket_fd(wsi))) lws_callback_on_writable(wsi);
      return 0;

    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      if (conn) conn->queue->close();
      return 0;

    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_WSI_DESTROY:
      if (static_cast<lws_callback_reasons>(reason_code) == LWS_CALLBACK_WSI_DESTROY)
        unwatchSocket(lws_get_socket_fd(wsi));
      // Whichever comes first; a connection may end without a close report.
      if (conn) {
        pss->conn = nullptr;
        self->finish(conn);
      }
      return 0;

    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      for (Connection* c : self->conns_)
        if (c->queue->queued()) lws_callback_on_writable(c->wsi);
      return 0;

    default:
      return 0;
  }
}

lws_context* Server::makeContext() {
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = setup_.port;
  info.protocols = protocols_.get();
  info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
  // Silent connections are pinged, then closed (see idle_s).
  info.retry_and_idle_policy = idle_policy_.get();
  if (!setup_.iface.empty()) {
    info.iface = setup_.iface.c_str();
    // Bound on an IPv4 socket only: a dual-stack one listens everywhere.
    info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  }
  if (setup_.iface.empty() && !portFree(setup_.port)) return nullptr;
  return lws_create_context(&info);
}

bool Server::start() {
  if (thread_.joinable()) return true;
  log(kLogWarn, "%s run on:%d", setup_.name, setup_.port);
  if (!setup_.iface.empty()) log(kLogWarn, "%s listening on %s only", setup_.name, setup_.iface.c_str());
  if (!setup_.retry_listen) {
    lws_context* context = makeContext();
    if (!context) return false;
    waker_->set(context);
    thread_ = std::thread(&Server::loop, this, context);
    return true;
  }
  thread_ = std::thread([this] {
    lws_context* context = nullptr;
    auto last_error = std::chrono::steady_clock::time_point();
    bool first = true;
    while (!exit_.load()) {
      context = makeContext();
      if (context) break;
      const auto now = std::chrono::steady_clock::now();
      if (first || now - last_error >= std::chrono::seconds(10)) {
        log(kLogError, "%s cannot listen on %d; retrying every second", setup_.name, setup_.port);
        last_error = now;
        first = false;
      }
      const auto end = now + std::chrono::seconds(1);
      while (!exit_.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!context) return;
    if (!first) log(kLogWarn, "%s listening on %d", setup_.name, setup_.port);
    waker_->set(context);
    loop(context);
  });
  return true;
}

void Server::loop(lws_context* context) {
  tick_->context = context;
  lws_sul_schedule(context, 0, &tick_->sul, &Server::onTick, LWS_US_PER_SEC);
  while (!exit_.load())
    if (lws_service(context, 1000) < 0) break;
  waker_->clear();
  lws_context_destroy(context);
  log(kLogWarn, "%s exit", setup_.name);
}

void Server::stop() {
  exit_.store(true);
  waker_->wake();
}

void Server::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace wsq
