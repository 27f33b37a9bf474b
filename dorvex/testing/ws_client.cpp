#include "dorvex/testing/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <deque>

namespace dorvex_test {

struct WsClient::Impl {
  Impl() : ws_(ioc_) {}
  ~Impl() { close(); }

  // Plain websocket handshake on 127.0.0.1:port; `cookie`/`bearer` add the
  // session token headers. `rcvbuf` > 0 shrinks the socket's receive buffer.
  bool connect(int port, const std::string& bearer = "", const std::string& cookie = "", int rcvbuf = 0,
               std::string* error = nullptr) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(boost::asio::ip::tcp::v4(), ec);
    if (rcvbuf > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) {
      if (error) *error = ec.message();
      return false;
    }
    ws_.set_option(beast::websocket::stream_base::decorator([bearer, cookie](beast::websocket::request_type& req) {
      if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    ws_.read_message_max(64u << 20);
    bool done = false;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(done, 5.0)) {
      sock.close(ec);
      ioc_.restart();
      ioc_.poll();
      if (error) *error = "handshake timed out";
      return false;
    }
    if (ec) {
      if (error) *error = ec.message();
      return false;
    }
    open_ = true;
    return true;
  }

  bool send(const std::string& text) {
    bool done = false;
    boost::system::error_code result;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    return runUntil(done, 10.0) && !result;
  }

  // One message in fragments of `piece` bytes.
  bool sendFragmented(const std::string& text, size_t piece) {
    ws_.text(true);
    for (size_t pos = 0; pos < text.size(); pos += piece) {
      const bool fin = pos + piece >= text.size();
      bool done = false;
      boost::system::error_code result;
      ws_.async_write_some(fin, boost::asio::buffer(text.data() + pos, std::min(piece, text.size() - pos)),
                           [&](boost::system::error_code ec, size_t) {
                             result = ec;
                             done = true;
                           });
      if (!runUntil(done, 10.0) || result) return false;
    }
    return true;
  }

  // Next received message; false when none came in time or the peer closed.
  bool next(std::string& out, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (frames_.empty() && !closed_) {
      if (!reading_) startRead();
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      ioc_.restart();
      ioc_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                       std::chrono::milliseconds(1));
    }
    if (frames_.empty()) return false;
    out = std::move(frames_.front());
    frames_.pop_front();
    return true;
  }

  // Everything that arrives within `timeout_s`, joined.
  std::string drain(double timeout_s) {
    std::string all, one;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (!next(one, left > 0 ? left : 0.001)) break;
      all += one;
    }
    return all;
  }

  // Reads until the joined text holds `want` or `timeout_s` passes.
  std::string until(const std::string& want, double timeout_s) {
    std::string all, one;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (!next(one, left > 0 ? left : 0.001)) break;
      all += one;
    }
    return all;
  }

  bool peerClosed() const { return closed_; }

  void close() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    ioc_.restart();
    ioc_.poll();
  }

  void startRead() {
    reading_ = true;
    ws_.async_read(buf_, [this](boost::system::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        closed_ = true;
        return;
      }
      frames_.push_back(boost::beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
    });
  }

  bool runUntil(bool& done, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done && std::chrono::steady_clock::now() < end) {
      ioc_.restart();
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    return done;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> frames_;
  bool reading_ = false;
  bool closed_ = false;
  bool open_ = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;
bool WsClient::connect(int port, const std::string& bearer, const std::string& cookie, int rcvbuf, std::string* error) {
  return impl_->connect(port, bearer, cookie, rcvbuf, error);
}
bool WsClient::send(const std::string& text) { return impl_->send(text); }
bool WsClient::sendFragmented(const std::string& text, size_t piece) { return impl_->sendFragmented(text, piece); }
bool WsClient::next(std::string& out, double timeout_s) { return impl_->next(out, timeout_s); }
std::string WsClient::drain(double timeout_s) { return impl_->drain(timeout_s); }
std::string WsClient::until(const std::string& want, double timeout_s) { return impl_->until(want, timeout_s); }
bool WsClient::peerClosed() const { return impl_->peerClosed(); }
std::string WsClient::closeReason() const {
  const auto& r = impl_->ws_.reason();
  if (r.code == boost::beast::websocket::close_code::none) return std::string();
  return std::to_string(static_cast<unsigned>(r.code)) + " " + std::string(r.reason.c_str());
}
void WsClient::close() { impl_->close(); }

// Sends one plain HTTP request and returns the status line.
std::string httpStatusLine(int port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return "connect failed";
  struct timeval tv = {5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req), ec);
  boost::asio::streambuf b;
  boost::asio::read_until(s, b, "\r\n", ec);
  std::string line{std::istreambuf_iterator<char>(&b), std::istreambuf_iterator<char>()};
  return line.substr(0, line.find("\r\n"));
}

}  // namespace dorvex_test
