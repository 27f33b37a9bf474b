#pragma once
// TCP side of a broker: the acceptor on the event loop and the table of
// TCP sessions, keyed by a counter that never repeats.
#include <map>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "quor/tools/agent_common/session.h"

namespace quor {

using TcpSession = Session<TcpStream>;

struct TcpServer_ {
  static std::map<int, std::shared_ptr<TcpSession>> sessions_;
  static std::mutex sessions_mutex_;
};

class TcpServer {
 public:
  // Opens the acceptor on 0.0.0.0:port; throws std::system_error when the
  // port cannot be opened, bound or listened on.
  TcpServer(asio::io_context& io, int port);
  void start_accept();
  void handle_accept(std::shared_ptr<TcpSession> session, const asio::error_code& error);

 private:
  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  int next_key_ = 0;
};

}  // namespace quor
