#include "quor/tools/agent_common/streams.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quor/os/core.h"

namespace quor {

void StreamBase::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = name;
}

std::string StreamBase::getName() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

// ------------------------------------------------------------------ TCP

TcpStream::TcpStream(asio::io_context& io, int key) : socket_(io), key_(key) {}

TcpStream::~TcpStream() {
  asio::error_code ec;
  socket_.close(ec);
}

int TcpStream::write_some(unsigned char* data, int len) {
  // A frame goes out whole: a partial send is continued, so frames of
  // concurrent writers never interleave and the peer never sees half one.
  std::lock_guard<std::mutex> lock(write_mutex_);
  try {
    const int fd = socket_.native_handle();
    int done = 0;
    while (done < len) {
      ssize_t n = ::send(fd, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s(errno: %d)", getName().c_str(),
                   std::strerror(err), err);
        return -1;
      }
      done += static_cast<int>(n);
    }
    return done;
  } catch (const std::exception& e) {
    QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s", getName().c_str(), e.what());
    return -1;
  }
}

int TcpStream::read_some(unsigned char* buf, int len) {
  try {
    const int fd = socket_.native_handle();
    for (;;) {
      ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::read_some() error: %s(errno: %d)", getName().c_str(),
                   "end of stream", 0);
        return -1;
      }
      if (errno == EINTR) continue;
      const int err = errno;
      QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::read_some() error: %s(errno: %d)", getName().c_str(),
                 std::strerror(err), err);
      return -1;
    }
  } catch (const std::exception& e) {
    QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::read_some() error: %s", getName().c_str(), e.what());
    return -1;
  }
}

void TcpStream::interrupt() {
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void TcpStream::close() {
  asio::error_code ec;
  socket_.close(ec);
  if (ec) throw std::system_error(ec, "close");
}

// ------------------------------------------------------------------ UDP

UdpStream::UdpStream(bool fragments) : fragments_(fragments) {
  if (fragments_) datagram_.resize(kFragmentPayload + kFragmentHeader);
}

UdpStream::~UdpStream() {
  socket_.reset();
  io_.reset();
}

int UdpStream::open(int port, int second) {
  if (!io_) io_ = std::make_shared<asio::io_context>();
  auto socket = std::make_shared<asio::ip::udp::socket>(*io_);
  asio::error_code ec;
  socket->open(asio::ip::udp::v4(), ec);
  if (ec) {
    QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::open: %s(errno: %d)", getName().c_str(), ec.message().c_str(),
               ec.value());
    return 0;
  }
  socket->set_option(asio::socket_base::reuse_address(true), ec);
  socket->set_option(asio::socket_base::receive_buffer_size(0xC00040), ec);
  socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
  if (ec) {
    QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::bind: %s(errno: %d)", getName().c_str(), ec.message().c_str(),
               ec.value());
    return 0;
  }
  std::lock_guard<std::mutex> r(read_mutex_);
  std::lock_guard<std::mutex> w(write_mutex_);
  socket_ = socket;
  return 1;
}

int UdpStream::write_some_udp(unsigned char* data, int len, udp_endpoint& to) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!socket_ || len <= 0) return 0;
  asio::error_code ec;
  if (!fragments_) {
    size_t n = socket_->send_to(asio::buffer(data, static_cast<size_t>(len)), to, 0, ec);
    if (ec) {
      QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::write_some: %s", getName().c_str(), ec.message().c_str());
      return 0;
    }
    return static_cast<int>(n);
  }
  const int count = (len + kFragmentPayload - 1) / kFragmentPayload;
  std::vector<unsigned char> out(kFragmentHeader + kFragmentPayload);
  int sent = 0;
  for (int index = 1; index <= count; ++index) {
    const int chunk = std::min(len - sent, kFragmentPayload);
    out[0] = static_cast<unsigned char>(index);
    out[1] = static_cast<unsigned char>(index >> 8);
    out[2] = static_cast<unsigned char>(count);
    out[3] = static_cast<unsigned char>(count >> 8);
    std::memcpy(out.data() + kFragmentHeader, data + sent, static_cast<size_t>(chunk));
    socket_->send_to(asio::buffer(out.data(), static_cast<size_t>(kFragmentHeader + chunk)), to, 0, ec);
    if (ec) {
      QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::write_some: %s", getName().c_str(), ec.message().c_str());
      return sent;
    }
    sent += chunk;
    if (index < count) std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
  }
  return sent;
}

int UdpStream::read_some_udp(unsigned char* buf, int len, udp_endpoint& from) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (!socket_) return 0;
  if (fragments_) return readFragments(buf, len, from);
  asio::error_code ec;
  size_t n = socket_->receive_from(asio::buffer(buf, static_cast<size_t>(len)), from, 0, ec);
  if (ec) {
    QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::read_some: %s", getName().c_str(), ec.message().c_str());
    return 0;
  }
  return static_cast<int>(n);
}

int UdpStream::readFragments(unsigned char* buf, int len, udp_endpoint& from) {
  int assembled = 0;
  bool started = false;
  for (;;) {
    asio::error_code ec;
    size_t n = socket_->receive_from(asio::buffer(datagram_), from, 0, ec);
    if (ec) {
      QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::read_some: %s", getName().c_str(), ec.message().c_str());
      return 0;
    }
    if (n < static_cast<size_t>(kFragmentHeader)) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad no data");
      return 0;
    }
    const int index = datagram_[0] | datagram_[1] << 8;
    const int count = datagram_[2] | datagram_[3] << 8;
    const int chunk = static_cast<int>(n) - kFragmentHeader;
    if (!started && index != 1) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad frag index");
      continue;
    }
    if (index == 1 && started) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: drop and reset data");
      assembled = 0;
    }
    started = true;
    if (chunk > len - assembled) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad overflow");
      return 0;
    }
    std::memcpy(buf + assembled, datagram_.data() + kFragmentHeader, static_cast<size_t>(chunk));
    assembled += chunk;
    if (index == count) return assembled;
  }
}

void UdpStream::close() {
  std::lock_guard<std::mutex> w(write_mutex_);
  if (socket_) {
    asio::error_code ec;
    socket_->close(ec);
  }
  socket_.reset();
}

}  // namespace quor
