// The embedded HTTP server: Boost.Beast parses, one io_context serves.
#include "platform/shttpd/shttpd.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRecall = std::chrono::milliseconds(50);
// Socket silence a connection may keep: while its head or body is read,
// and otherwise (a handler at work, a reply going out).
constexpr auto kReadIdle = std::chrono::seconds(10);
constexpr auto kIdle = std::chrono::seconds(30);
constexpr auto kDrain = std::chrono::seconds(2);
constexpr auto kRebind = std::chrono::seconds(1);

// URIs whose handler gets the body piece by piece as it arrives.
bool streamed(const std::string& path) { return path == "/upload"; }

std::string lower(beast::string_view s) {
  std::string out(s.data(), s.size());
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Route {
  std::string uri;
  shttpd_callback_t cb;
  void* user;
};

class Conn;

}  // namespace

struct shttpd_ctx {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer bind_timer{ioc};
  unsigned short port = 8080;
  std::vector<Route> routes;
  std::set<std::shared_ptr<Conn>> conns;
  bool accepting = false;
  bool listening = false;
  bool closing = false;
  int bind_failures = 0;
  unsigned refused_log = 0;
  unsigned unsent_log = 0;

  void tryBind();
  void accept();
  void closed(const std::shared_ptr<Conn>& c);
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(shttpd_ctx* ctx, tcp::socket sock, std::string address)
      : ctx_(ctx),
        sock_(std::move(sock)),
        idle_(ctx->ioc),
        recall_(ctx->ioc),
        drain_timer_(ctx->ioc),
        address_(std::move(address)) {
    arg_.priv = this;
    // The largest limit rather than none: an empty limit compares below
    // every Content-Length in this Beast version.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  void start() {
    touch();
    auto self = shared_from_this();
    http::async_read_header(sock_, fb_, parser_, [self](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  const std::string& address() const { return address_; }
  // The request has not arrived whole yet (a streamed body excepted).
  bool unsent() const { return !closed_ && (!head_done_ || (!streamed_ && !body_done_ && !ended_)); }
  std::chrono::steady_clock::time_point since() const { return since_; }

  const char* header(const char* name) const {
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? nullptr : it->second.c_str();
  }

  void append(const char* text, size_t n) { out_.append(text, n); }

  // Ends the request as if the peer had gone (used by shttpd_fini).
  void abort() { fail(); }

 private:
  // Progress on the socket; the idle check looks at the time of the last.
  void touch() {
    last_ = std::chrono::steady_clock::now();
    if (!idle_armed_) armIdle();
  }

  void armIdle() {
    idle_armed_ = true;
    idle_.expires_after(std::chrono::seconds(1));
    auto self = shared_from_this();
    idle_.async_wait([self](beast::error_code ec) {
      self->idle_armed_ = false;
      if (ec || self->closed_ || self->draining_) return;
      // Reading: the head (whole, since the connection came) or the body.
      const bool reading = !self->head_done_ || (self->reading_ && !self->body_done_);
      if (std::chrono::steady_clock::now() - self->last_ >= (reading ? kReadIdle : kIdle)) return self->fail();
      self->armIdle();
    });
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset)
        return close();
      return reply("HTTP/1.0 400 Bad Request\r\n\r\n");
    }
    head_done_ = true;
    touch();
    auto& req = parser_.get();
    for (const auto& f : req) {
      const std::string key = lower(f.name_string());
      if (!headers_.count(key)) headers_[key] = std::string(f.value());
    }
    const beast::string_view target = req.target();
    path_ = std::string(target.substr(0, std::min(target.size(), target.find('?'))));
    for (const auto& r : ctx_->routes)
      if (r.uri == path_) route_ = &r;
    if (!route_) return reply("HTTP/1.0 404 Not Found\r\n\r\n");
    arg_.user_data = route_->user;
    streamed_ = streamed(path_);
    expect_ = lower(req[http::field::expect]) == "100-continue";
    if (parser_.is_done()) body_done_ = true;
    if (streamed_) {
      // The head alone: the handler can refuse before any body is sent.
      call(false);
      if (!ended_ && !closed_) continueBody();
      return;
    }
    if (parser_.content_length() && *parser_.content_length() > kShttpdMaxBody)
      return reply("HTTP/1.0 413\r\n\r\nPayload Too Large");
    parser_.body_limit(kShttpdMaxBody);
    if (body_done_) return call(false);
    continueBody();
  }

  // Answers "100 Continue" when asked, then reads the body.
  void continueBody() {
    if (body_done_) return watchClose();
    if (!expect_) return readBody();
    expect_ = false;
    auto self = shared_from_this();
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue, sizeof kContinue - 1), [self](beast::error_code ec, size_t) {
      if (self->closed_ || self->ended_) return;
      if (ec) return self->fail();
      self->readBody();
    });
  }

  size_t room() const {
    // One byte past the limit shows a body that is too large.
    const size_t cap = streamed_ ? kShttpdPieceSize : kShttpdMaxBody + 1;
    return in_.size() >= cap ? 0 : std::min(cap - in_.size(), scratch_.size());
  }

  void readBody() {
    if (reading_ || closed_ || ended_ || body_done_) return;
    const size_t n = room();
    if (n == 0) return;  // the handler has a full piece to consume first
    // Socket reads of up to 64 KiB, handed on in pieces.
    if (fb_.capacity() < 4 * kShttpdPieceSize) fb_.reserve(4 * kShttpdPieceSize);
    auto& body = parser_.get().body();
    body.data = scratch_.data();
    body.size = n;
    body.more = true;
    reading_ = true;
    requested_ = n;
    auto self = shared_from_this();
    http::async_read_some(sock_, fb_, parser_, [self](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    reading_ = false;
    if (closed_ || ended_) return;
    const size_t got = requested_ - parser_.get().body().size;
    in_.append(scratch_.data(), got);
    if (ec == http::error::need_buffer) ec = {};
    if (!streamed_ && (ec == http::error::body_limit || in_.size() > kShttpdMaxBody))
      return reply("HTTP/1.0 413\r\n\r\nPayload Too Large");
    if (ec) return fail();
    touch();
    if (parser_.is_done()) body_done_ = true;
    if (streamed_) {
      if (got > 0 || body_done_) call(false);
      if (!ended_ && !closed_) {
        if (body_done_)
          watchClose();
        else
          readBody();
      }
      return;
    }
    if (body_done_) return call(false);
    readBody();
  }

  // After the body: a read that only notices the peer going away.
  void watchClose() {
    if (watching_ || closed_ || ended_) return;
    watching_ = true;
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, size_t) {
      self->watching_ = false;
      if (self->closed_ || self->ended_) return;
      if (ec) return self->fail();
      self->watchClose();  // bytes after the request are not ours
    });
  }

  void call(bool error) {
    if (ended_ || closed_) return;
    in_.push_back('\0');
    arg_.in.buf = &in_[0];
    arg_.in.len = static_cast<int>(in_.size() - 1);
    arg_.in.num_bytes = 0;
    arg_.flags = error ? SHTTPD_CONNECTION_ERROR : 0;
    route_->cb(&arg_);
    called_ = true;
    in_.pop_back();
    const size_t used = static_cast<size_t>(std::max(0, std::min(arg_.in.num_bytes, arg_.in.len)));
    in_.erase(0, used);
    if (error) {
      ended_ = true;
      return;
    }
    if (arg_.flags & SHTTPD_END_OF_OUTPUT) {
      ended_ = true;
      recall_.cancel();
      return send();
    }
    // Not finished: called again with newer bytes, or, when none can come
    // (body complete, or a full piece not consumed), after a short wait.
    if (!body_done_ && room() > 0) return;
    recall_.expires_after(kRecall);
    auto self = shared_from_this();
    recall_.async_wait([self](beast::error_code ec) {
      if (ec || self->ended_ || self->closed_) return;
      self->call(false);
      if (!self->ended_ && !self->closed_ && !self->body_done_) self->readBody();
    });
  }

  void reply(const char* text) {
    ended_ = true;
    out_ = text;
    send();
  }

  void send() {
    recall_.cancel();
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_), [self](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  // The reply is out: half-close and read what the peer still sends, so the
  // close does not reset the connection before the peer has read the reply.
  void drain() {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    draining_ = true;
    idle_.cancel();
    drain_timer_.expires_after(kDrain);
    auto self = shared_from_this();
    drain_timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->close();
    });
    drainRead();
  }

  void drainRead() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drainRead();
    });
  }

  void fail() {
    if (closed_) return;
    if (called_ && !ended_) call(true);
    ended_ = true;
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    idle_.cancel();
    recall_.cancel();
    drain_timer_.cancel();
    sock_.close(ignored);
    ctx_->closed(shared_from_this());
  }

  shttpd_ctx* ctx_;
  tcp::socket sock_;
  asio::steady_timer idle_, recall_, drain_timer_;
  beast::flat_buffer fb_;
  http::request_parser<http::buffer_body> parser_;
  std::map<std::string, std::string> headers_;
  std::string path_;
  const Route* route_ = nullptr;
  shttpd_arg arg_{};
  std::string in_;
  std::vector<char> scratch_ = std::vector<char>(kShttpdPieceSize);
  size_t requested_ = 0;
  std::string out_;
  bool streamed_ = false, expect_ = false, body_done_ = false, reading_ = false, watching_ = false;
  bool called_ = false, ended_ = false, closed_ = false, head_done_ = false;
  bool idle_armed_ = false, draining_ = false;
  std::chrono::steady_clock::time_point last_;
  const std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  const std::string address_;
};

// The connection to close for a new one when unsent connections hold their
// whole share: the oldest of the address that holds the most of them.
std::shared_ptr<Conn> unsentVictim(const std::set<std::shared_ptr<Conn>>& conns) {
  std::map<std::string, int> per_address;
  int unsent = 0;
  for (const auto& c : conns)
    if (c->unsent()) {
      ++unsent;
      ++per_address[c->address()];
    }
  if (unsent < kShttpdMaxUnsent) return nullptr;
  std::shared_ptr<Conn> victim;
  for (const auto& c : conns) {
    if (!c->unsent()) continue;
    if (!victim || per_address[c->address()] > per_address[victim->address()] ||
        (per_address[c->address()] == per_address[victim->address()] && c->since() < victim->since()))
      victim = c;
  }
  return victim;
}

}  // namespace

void shttpd_ctx::tryBind() {
  if (closing) return;
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    if (bind_failures++ % 10 == 0)
      std::fprintf(stderr, "shttpd: cannot listen on port %u (%s), retrying every second\n", port,
                   ec.message().c_str());
    bind_timer.expires_after(kRebind);
    bind_timer.async_wait([this](beast::error_code e) {
      if (!e) tryBind();
    });
    return;
  }
  listening = true;
  accept();
}

void shttpd_ctx::accept() {
  if (closing || !listening || accepting || conns.size() >= static_cast<size_t>(kShttpdMaxConnections)) return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    accepting = false;
    if (closing) return;
    if (!ec) {
      beast::error_code peer_ec;
      const auto peer = sock.remote_endpoint(peer_ec);
      const std::string address = peer_ec ? std::string() : peer.address().to_string();
      int same = 0;
      for (const auto& c : conns) same += c->address() == address;
      if (same >= kShttpdMaxPerAddress) {
        // One client does not take every place: its extra connections go.
        if (refused_log++ % 100 == 0)
          std::fprintf(stderr, "shttpd: %s already holds %d connections; closing another\n", address.c_str(), same);
        beast::error_code ignored;
        sock.close(ignored);
      } else {
        if (auto victim = unsentVictim(conns)) {
          if (unsent_log++ % 100 == 0)
            std::fprintf(stderr,
                         "shttpd: %d connections still sending their request; closing the oldest of %s\n",
                         kShttpdMaxUnsent, victim->address().c_str());
          victim->abort();
        }
        auto c = std::make_shared<Conn>(this, std::move(sock), address);
        conns.insert(c);
        c->start();
      }
    }
    accept();  // waits while 64 are open: the rest stay in the backlog
  });
}

void shttpd_ctx::closed(const std::shared_ptr<Conn>& c) {
  conns.erase(c);
  accept();
}

extern "C" {

struct shttpd_ctx* shttpd_init(int argc, char* argv[]) {
  unsigned short port = 8080;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i] ? argv[i] : "";
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (opt == "-ports" && val) {
      char* end = nullptr;
      const long p = std::strtol(val, &end, 10);
      if (!*val || *end || p < 1 || p > 65535) {
        std::fprintf(stderr, "shttpd: invalid -ports value \"%s\"\n", val);
        return nullptr;
      }
      port = static_cast<unsigned short>(p);
    } else if (opt == "-root" && val) {
      // Only reported by the caller: no file is ever served.
    } else if (opt == "-threads" && val) {
      if (std::strcmp(val, "1") != 0) {
        std::fprintf(stderr, "shttpd: only -threads 1 is supported\n");
        return nullptr;
      }
    } else {
      std::fprintf(stderr, "shttpd: unknown option \"%s\"\n", opt.c_str());
      return nullptr;
    }
    ++i;
  }
  auto* ctx = new shttpd_ctx;
  ctx->port = port;
  ctx->tryBind();
  return ctx;
}

void shttpd_register_uri(struct shttpd_ctx* ctx, const char* uri, shttpd_callback_t callback, void* user_data) {
  if (!ctx || !uri || !callback) return;
  for (auto& r : ctx->routes)
    if (r.uri == uri) {
      r.cb = callback;
      r.user = user_data;
      return;
    }
  ctx->routes.push_back({uri, callback, user_data});
}

void shttpd_poll(struct shttpd_ctx* ctx, int milliseconds) {
  if (!ctx) return;
  if (ctx->ioc.stopped()) ctx->ioc.restart();
  ctx->ioc.run_one_for(std::chrono::milliseconds(std::max(0, milliseconds)));
  if (ctx->ioc.stopped()) ctx->ioc.restart();
  ctx->ioc.poll();
}

void shttpd_fini(struct shttpd_ctx* ctx) {
  if (!ctx) return;
  ctx->closing = true;
  beast::error_code ignored;
  ctx->bind_timer.cancel();
  ctx->acceptor.close(ignored);
  auto conns = ctx->conns;
  for (const auto& c : conns) c->abort();
  ctx->conns.clear();
  if (ctx->ioc.stopped()) ctx->ioc.restart();
  ctx->ioc.poll();
  delete ctx;
}

const char* shttpd_get_header(struct shttpd_arg* arg, const char* header_name) {
  if (!arg || !arg->priv || !header_name) return nullptr;
  return static_cast<Conn*>(arg->priv)->header(header_name);
}

const char* shttpd_remote_address(struct shttpd_arg* arg) {
  if (!arg || !arg->priv) return "";
  return static_cast<Conn*>(arg->priv)->address().c_str();
}

int shttpd_printf(struct shttpd_arg* arg, const char* fmt, ...) {
  if (!arg || !arg->priv || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) {
    va_end(ap);
    return 0;
  }
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  va_end(ap);
  static_cast<Conn*>(arg->priv)->append(text.data(), static_cast<size_t>(n));
  arg->out.num_bytes += n;
  return n;
}

}  // extern "C"
