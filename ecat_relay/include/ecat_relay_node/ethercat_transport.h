#pragma once
// The bridge's only socket: blocking UDP datagrams on one bound socket
// towards the master board. Reads and writes run on different threads and
// have separate locks, so a blocked read never delays a write.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "quor/robot_common/finite_check.h"

namespace ecat_relay {

constexpr uint16_t kLocalPort = 7891;
constexpr uint16_t kBoardPort = 7890;
constexpr int kReceiveBufferBytes = 12582912;

// IPv6 text (optionally "%scope", scope part at most 63 characters before
// it) or IPv4 dotted text; throws std::invalid_argument for anything else.
sockaddr_storage parseEndpoint(const std::string& text, uint16_t port, socklen_t* len);

class EthercatTransport {
 public:
  EthercatTransport() = default;
  virtual ~EthercatTransport();
  EthercatTransport(const EthercatTransport&) = delete;
  EthercatTransport& operator=(const EthercatTransport&) = delete;

  // Opens and binds the socket (local:7891) and records the board
  // (remote:7890). False on an open or bind failure; malformed address text
  // or a failing socket option throws.
  virtual bool init(const std::string& local, const std::string& remote);
  // One datagram from the board (its address and port), cut to size; 0 when
  // not open or on error. Datagrams of other senders are dropped and counted.
  virtual int read(uint8_t* buf, int size);
  // One datagram to the board; false on a send error. When the link is not
  // open nothing is sent and the result is len > 0.
  virtual bool write(uint8_t* buf, int len);
  virtual bool connected();
  // Marks the link closed and wakes a blocked reader; the descriptor itself
  // is released with the object so a reader racing the close never touches
  // a reused descriptor.
  virtual void close();
  // Datagrams dropped because they did not come from the board.
  uint64_t foreignDrops() const { return foreign_; }

 private:
  bool fromBoard(const sockaddr_storage& from) const;
  std::atomic<uint64_t> foreign_{0};
  quor::robot_common::FiniteGate foreign_gate_;  // rate limit of the drop warning
  std::atomic<bool> connected_{false};
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  int fd_ = -1;
  std::recursive_mutex read_lock_;
  std::recursive_mutex write_lock_;
};

}  // namespace ecat_relay
