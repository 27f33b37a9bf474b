#include "ecat_relay/include/ecat_relay_node/ethercat_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "quor/os/core.h"

namespace ecat_relay {

sockaddr_storage parseEndpoint(const std::string& text, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  std::string host = text;
  std::string scope;
  const size_t pct = text.find('%');
  if (pct != std::string::npos) {
    host = text.substr(0, pct);
    scope = text.substr(pct + 1);
  }
  in6_addr a6{};
  if (host.size() <= 63 && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = a6;
    s6->sin6_port = htons(port);
    if (!scope.empty()) {
      unsigned id = if_nametoindex(scope.c_str());
      if (id == 0) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(scope.c_str(), &end, 10);
        if (end == scope.c_str() || *end != '\0') throw std::invalid_argument("invalid scope id: " + text);
        id = static_cast<unsigned>(n);
      }
      s6->sin6_scope_id = id;
    }
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  in_addr a4{};
  if (pct == std::string::npos && inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_addr = a4;
    s4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return ss;
  }
  throw std::invalid_argument("invalid address: " + text);
}

EthercatTransport::~EthercatTransport() {
  if (fd_ >= 0) ::close(fd_);
}

bool EthercatTransport::init(const std::string& local, const std::string& remote) {
  socklen_t local_len = 0;
  const sockaddr_storage local_ep = parseEndpoint(local, kLocalPort, &local_len);
  if (fd_ >= 0) {  // a second init replaces the socket
    ::close(fd_);
    fd_ = -1;
  }
  const int fd = ::socket(local_ep.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QUOR_TRACE(quor::TRACE_ERROR, "EthercatTransport::open(): %s(errno: %d)", std::strerror(errno), errno);
    return false;
  }
  const int on = 1;
  const int rcvbuf = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "setsockopt");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local_ep), local_len) != 0) {
    QUOR_TRACE(quor::TRACE_ERROR, "EthercatTransport::bind(): %s(errno: %d)", std::strerror(errno), errno);
    ::close(fd);
    return false;
  }
  try {
    remote_ = parseEndpoint(remote, kBoardPort, &remote_len_);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  QUOR_TRACE(quor::TRACE_INFO, "EthercatTransport::init() - portName: %s", remote.c_str());
  connected_ = true;
  return true;
}

int EthercatTransport::read(uint8_t* buf, int size) {
  std::lock_guard<std::recursive_mutex> lock(read_lock_);
  if (!connected_ || fd_ < 0 || size <= 0) return 0;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0 && !connected_) return 0;
    if (n > 0 && !fromBoard(from)) {
      // Only the board may feed the joint states, the link watchdog and the
      // fault flags; anything else is dropped and counted.
      ++foreign_;
      if (foreign_gate_.reject()) {
        char text[INET6_ADDRSTRLEN] = "?";
        uint16_t port = 0;
        if (from.ss_family == AF_INET) {
          const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
          inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
          port = ntohs(a->sin_port);
        } else if (from.ss_family == AF_INET6) {
          const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
          inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
          port = ntohs(a->sin6_port);
        }
        QUOR_TRACE(quor::TRACE_WARN, "EthercatTransport::read: datagram from %s port %u is not from the board, dropped (%llu so far)",
                   text, static_cast<unsigned>(port), static_cast<unsigned long long>(foreign_.load()));
      }
      continue;
    }
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    QUOR_TRACE(quor::TRACE_ERROR, "EthercatTransport::read: %s", std::strerror(errno));
    return 0;
  }
}

bool EthercatTransport::write(uint8_t* buf, int len) {
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  if (connected_ && fd_ >= 0) {
    if (len <= 0) return false;
    const ssize_t n = ::sendto(fd_, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
    if (n < 0) {
      QUOR_TRACE(quor::TRACE_ERROR, "EthercatTransport::write: %s", std::strerror(errno));
      return false;
    }
  }
  return len > 0;
}

bool EthercatTransport::fromBoard(const sockaddr_storage& from) const {
  if (from.ss_family != remote_.ss_family) return false;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&remote_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&remote_);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

bool EthercatTransport::connected() { return connected_; }

void EthercatTransport::close() {
  // The write lock keeps a close from landing in the middle of a send (which
  // would turn the sender's stop packets into a spurious send failure).
  std::lock_guard<std::recursive_mutex> lock(write_lock_);
  connected_ = false;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ecat_relay
