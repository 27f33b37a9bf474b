#pragma once
// Websocket client of the tests (Boost.Beast), single-threaded: every
// operation runs the client's own io_context until it is done or its time
// is up. A read that timed out stays pending and completes on a later call.
// Beast stays in ws_client.cpp: it costs each including file ~20 s to compile.
#include <memory>
#include <string>

namespace dorvex_test {

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Plain websocket handshake on 127.0.0.1:port; `cookie`/`bearer` add the
  // session token headers. `rcvbuf` > 0 shrinks the socket's receive buffer.
  bool connect(int port, const std::string& bearer = "", const std::string& cookie = "", int rcvbuf = 0,
               std::string* error = nullptr);
  bool send(const std::string& text);
  // One message in fragments of `piece` bytes.
  bool sendFragmented(const std::string& text, size_t piece);
  // Next received message; false when none came in time or the peer closed.
  bool next(std::string& out, double timeout_s);
  // Everything that arrives within `timeout_s`, joined.
  std::string drain(double timeout_s);
  // What arrives until the joined text holds `want` (at most `timeout_s`):
  // waits for the output a check expects instead of for a fixed time.
  std::string until(const std::string& want, double timeout_s);
  bool peerClosed() const;
  // The peer's close frame: "<code> <reason>" ("" when none came).
  std::string closeReason() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one plain HTTP request and returns the status line.
std::string httpStatusLine(int port);

}  // namespace dorvex_test
