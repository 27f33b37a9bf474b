#pragma once
// Transports of the broker sessions. A session writes one whole frame per
// call; each stream keeps concurrent frames from interleaving.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

namespace quor {

using udp_endpoint = asio::ip::udp::endpoint;

enum StreamType { STREAM_TCP = 0, STREAM_UDP = 1, STREAM_WEBSOCKET = 2 };

class StreamBase {
 public:
  virtual int open(int port, int second) { return 0; }
  virtual int write_some(unsigned char* data, int len) { return -1; }
  virtual int write_some_udp(unsigned char* data, int len, udp_endpoint& to) { return -1; }
  virtual int read_some(unsigned char* buf, int len) { return -1; }
  virtual int read_some_udp(unsigned char* buf, int len, udp_endpoint& from) { return -1; }
  virtual int getStreamFd() { return -1; }
  virtual void close() {}

  void setName(const std::string& name);
  std::string getName() const;
  // The client's address and port ("" when not known), for log lines.
  void setPeer(const std::string& peer);
  std::string getPeer() const;

 protected:
  // Streams are destroyed through their own type (no virtual destructor).
  ~StreamBase() = default;

 private:
  mutable std::mutex name_mutex_;
  std::string name_;
  std::string peer_;
};

// One accepted TCP connection. Frames that the socket cannot take at once
// wait in a queue bounded in bytes and go out from the event loop as the
// client reads, so no writer blocks on a client that stopped reading.
class TcpStream : public StreamBase, public std::enable_shared_from_this<TcpStream> {
 public:
  TcpStream(asio::io_context& io, int key);
  ~TcpStream();

  // Sends or queues one whole frame; a frame that would pass the queue's
  // byte bound is dropped (and logged). -1 once the connection failed.
  int write_some(unsigned char* data, int len) override;
  int read_some(unsigned char* buf, int len) override;
  int getStreamFd() override { return key_; }
  void close() override;
  // Wakes a reader or writer blocked on the connection (stop() uses it
  // before it joins them).
  void interrupt();

  asio::ip::tcp::socket& socket() { return socket_; }
  // Bytes waiting for the client.
  size_t queuedBytes();

 private:
  // Writes what the socket takes now; under write_mutex_. False on error.
  bool flushLocked();
  void armWrite();
  void onWritable(const asio::error_code& ec);

  asio::ip::tcp::socket socket_;
  int key_;
  std::mutex write_mutex_;
  std::deque<std::vector<unsigned char>> queue_;
  size_t queue_offset_ = 0;  // bytes of queue_.front() already sent
  size_t queued_bytes_ = 0;
  bool waiting_ = false;     // a writable wait is armed on the event loop
  bool failed_ = false;
  bool closed_ = false;
  int64_t last_drop_log_ms_ = -1000000;
  size_t dropped_ = 0;
};

// The broker's UDP port. With fragments (quoragent) a frame travels as
// datagrams of at most 64512 frame bytes behind a 4-byte header (index,
// count); otherwise one frame is one datagram.
class UdpStream : public StreamBase {
 public:
  static constexpr int kFragmentPayload = 0xFC00;
  static constexpr int kFragmentHeader = 4;

  explicit UdpStream(bool fragments);
  ~UdpStream();

  int open(int port, int second) override;
  int write_some_udp(unsigned char* data, int len, udp_endpoint& to) override;
  int read_some_udp(unsigned char* buf, int len, udp_endpoint& from) override;
  void close() override;

 private:
  int readFragments(unsigned char* buf, int len, udp_endpoint& from);

  // One frame being put together from one sender's fragments.
  struct Assembly {
    std::vector<unsigned char> data;
    int64_t touched_ms = 0;
  };
  static constexpr size_t kMaxAssemblies = 4;

  bool fragments_;
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  std::vector<unsigned char> datagram_;
  // Keyed by the sender's address and port: fragments of two senders never
  // mix. At most kMaxAssemblies at once (the stalest gives way).
  std::map<udp_endpoint, Assembly> assemblies_;
};

}  // namespace quor
