#include "quor/tools/agent_common/tcp_server.h"

#include <thread>

namespace quor {

std::map<int, std::shared_ptr<TcpSession>> TcpServer_::sessions_;
std::mutex TcpServer_::sessions_mutex_;

void eraseTcpSession(int key, const void* session) {
  std::shared_ptr<TcpSession> gone;
  {
    std::lock_guard<std::mutex> lock(TcpServer_::sessions_mutex_);
    auto it = TcpServer_::sessions_.find(key);
    if (it == TcpServer_::sessions_.end() || it->second.get() != session) return;
    gone = std::move(it->second);
    TcpServer_::sessions_.erase(it);
  }
  // `gone` may be the last owner: the session ends here, outside the lock.
}

TcpServer::TcpServer(asio::io_context& io, int port) : io_(io), acceptor_(io), retry_(io) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(agentProfile().listen_addr),
                                        static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(4096);
}

void TcpServer::start_accept() {
  std::shared_ptr<TcpSession> session;
  try {
    std::lock_guard<std::mutex> lock(TcpServer_::sessions_mutex_);
    const int key = next_key_++;
    auto stream = std::make_shared<TcpStream>(io_, key);
    session = std::make_shared<TcpSession>(*stream, STREAM_TCP);
    session->adoptStream(stream);
    TcpServer_::sessions_[key] = session;
  } catch (const std::exception& e) {
    // Out of threads or memory: accept again once some are back.
    QUOR_TRACE(TRACE_ERROR, "cannot prepare a TCP session: %s", e.what());
    retry_.expires_after(std::chrono::seconds(1));
    retry_.async_wait([this](const asio::error_code& ec) {
      if (!ec) start_accept();
    });
    return;
  }
  acceptor_.async_accept(session->stream().socket(),
                         [this, session](const asio::error_code& error) { handle_accept(session, error); });
}

void TcpServer::handle_accept(std::shared_ptr<TcpSession> session, const asio::error_code& error) {
  if (!error) {
    if (!acquireSessionSlot()) {
      QUOR_TRACE(TRACE_WARN, "refusing a TCP client: %d sessions open (QUOR_AGENT_MAX_SESSIONS)", openSessions());
      asio::error_code ec;
      session->stream().socket().close(ec);
      eraseTcpSession(session->stream().getStreamFd(), session.get());
    } else {
      asio::error_code ec;
      const auto peer = session->stream().socket().remote_endpoint(ec);
      if (!ec) session->stream().setPeer(peer.address().to_string() + ":" + std::to_string(peer.port()));
      session->holdSlot();
      if (!session->start()) eraseTcpSession(session->stream().getStreamFd(), session.get());
    }
  } else {
    QUOR_TRACE(TRACE_ERROR, "accept: %s", error.message().c_str());
    // Never started: it leaves the table at once.
    eraseTcpSession(session->stream().getStreamFd(), session.get());
    // Errors such as a full descriptor table repeat at once; do not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  start_accept();
}

}  // namespace quor
