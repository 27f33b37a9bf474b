#include "quor/tools/agent_common/streams.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quor/os/core.h"
#include "quor/tools/agent_common/agent_profile.h"

namespace quor {

void StreamBase::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = name;
}

std::string StreamBase::getName() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

void StreamBase::setPeer(const std::string& peer) {
  std::lock_guard<std::mutex> lock(name_mutex_);
  peer_ = peer;
}

std::string StreamBase::getPeer() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return peer_;
}

// ------------------------------------------------------------------ TCP

TcpStream::TcpStream(asio::io_context& io, int key) : socket_(io), key_(key) {}

TcpStream::~TcpStream() {
  asio::error_code ec;
  socket_.close(ec);
}

namespace {
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int TcpStream::write_some(unsigned char* data, int len) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (failed_) return -1;
  if (closed_ || len <= 0) return len;
  if (!queue_.empty()) {
    // Frames keep their order: behind the queue, or dropped whole.
    const size_t limit = agentProfile().queue_bytes;
    if (queued_bytes_ + static_cast<size_t>(len) > limit) {
      ++dropped_;
      const int64_t now = nowMs();
      if (now - last_drop_log_ms_ >= 1000) {
        QUOR_TRACE(TRACE_WARN,
                   "[%s] client is not reading: dropped %zu frame(s) (%zu bytes wait, at most %zu)",
                   getName().c_str(), dropped_, queued_bytes_, limit);
        last_drop_log_ms_ = now;
        dropped_ = 0;
      }
      return len;
    }
    queue_.emplace_back(data, data + len);
    queued_bytes_ += static_cast<size_t>(len);
    return len;
  }
  const int fd = socket_.native_handle();
  int done = 0;
  while (done < len) {
    const ssize_t n = ::send(fd, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const int err = errno;
    QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s(errno: %d)", getName().c_str(),
               std::strerror(err), err);
    failed_ = true;
    return -1;
  }
  if (done < len) {
    // The rest goes out from the event loop when the client reads.
    queue_.emplace_back(data + done, data + len);
    queued_bytes_ += static_cast<size_t>(len - done);
    queue_offset_ = 0;
    armWrite();
  }
  return len;
}

size_t TcpStream::queuedBytes() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return queued_bytes_;
}

void TcpStream::armWrite() {
  if (waiting_) return;
  waiting_ = true;
  try {
    std::shared_ptr<TcpStream> self = shared_from_this();
    socket_.async_wait(asio::socket_base::wait_write,
                       [self](const asio::error_code& ec) { self->onWritable(ec); });
  } catch (const std::exception& e) {
    // Not owned by a shared pointer, or no memory: the queue cannot drain.
    QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s", getName().c_str(), e.what());
    waiting_ = false;
    failed_ = true;
  }
}

void TcpStream::onWritable(const asio::error_code& ec) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  waiting_ = false;
  if (closed_ || failed_) return;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s", getName().c_str(), ec.message().c_str());
    failed_ = true;
    return;
  }
  if (!flushLocked()) {
    failed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }
  if (!queue_.empty()) armWrite();
}

bool TcpStream::flushLocked() {
  const int fd = socket_.native_handle();
  while (!queue_.empty()) {
    std::vector<unsigned char>& front = queue_.front();
    const ssize_t n = ::send(fd, front.data() + queue_offset_, front.size() - queue_offset_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      const int err = errno;
      QUOR_TRACE(TRACE_ERROR, "[%s] TcpStream::write_some() error: %s(errno: %d)", getName().c_str(),
                 std::strerror(err), err);
      return false;
    }
    queue_offset_ += static_cast<size_t>(n);
    queued_bytes_ -= static_cast<size_t>(n);
    if (queue_offset_ == front.size()) {
      queue_.pop_front();
      queue_offset_ = 0;
    }
  }
  return true;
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The event loop's writable wait made the socket non-blocking.
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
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
  // The descriptor itself is closed with the stream: a writable wait may
  // still be pending on the event loop, and it ends on the shutdown.
  std::lock_guard<std::mutex> lock(write_mutex_);
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  if (!socket_.is_open()) return;
  if (::shutdown(socket_.native_handle(), SHUT_RDWR) != 0 && errno != ENOTCONN)
    throw std::system_error(errno, std::system_category(), "close");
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
  asio::error_code addr_ec;
  asio::ip::address_v4 addr = asio::ip::make_address_v4(agentProfile().listen_addr, addr_ec);
  if (addr_ec) addr = asio::ip::address_v4::any();
  socket->bind(asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port)), ec);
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
  for (;;) {
    asio::error_code ec;
    size_t n = socket_->receive_from(asio::buffer(datagram_), from, 0, ec);
    if (ec) {
      QUOR_TRACE(TRACE_ERROR, "[%s] UdpStream::read_some: %s", getName().c_str(), ec.message().c_str());
      return 0;
    }
    auto it = assemblies_.find(from);
    if (n < static_cast<size_t>(kFragmentHeader)) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad no data");
      if (it != assemblies_.end()) assemblies_.erase(it);
      return 0;
    }
    const int index = datagram_[0] | datagram_[1] << 8;
    const int count = datagram_[2] | datagram_[3] << 8;
    const int chunk = static_cast<int>(n) - kFragmentHeader;
    const unsigned char* bytes = datagram_.data() + kFragmentHeader;
    if (it == assemblies_.end() && index != 1) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad frag index");
      continue;
    }
    if (index == 1 && it != assemblies_.end()) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: drop and reset data");
      assemblies_.erase(it);
      it = assemblies_.end();
    }
    if (chunk > len - (it == assemblies_.end() ? 0 : static_cast<int>(it->second.data.size()))) {
      QUOR_TRACE(TRACE_WARN, "UdpStream::read: Bad overflow");
      if (it != assemblies_.end()) assemblies_.erase(it);
      return 0;
    }
    if (index == count && it == assemblies_.end()) {
      // A frame in one datagram needs no assembly.
      std::memcpy(buf, bytes, static_cast<size_t>(chunk));
      return chunk;
    }
    if (it == assemblies_.end()) {
      if (assemblies_.size() >= kMaxAssemblies) {
        auto stalest = assemblies_.begin();
        for (auto a = assemblies_.begin(); a != assemblies_.end(); ++a)
          if (a->second.touched_ms < stalest->second.touched_ms) stalest = a;
        QUOR_TRACE(TRACE_WARN, "UdpStream::read: drop and reset data");
        assemblies_.erase(stalest);
      }
      it = assemblies_.emplace(from, Assembly()).first;
    }
    Assembly& a = it->second;
    a.data.insert(a.data.end(), bytes, bytes + chunk);
    a.touched_ms = nowMs();
    if (index == count) {
      const int size = static_cast<int>(a.data.size());
      std::memcpy(buf, a.data.data(), a.data.size());
      assemblies_.erase(it);
      return size;
    }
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
