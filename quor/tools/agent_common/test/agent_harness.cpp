#include "agent_harness.h"

#include "quor/os/quor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include "quor/testing/netns.h"
#include <thread>
#include "quor/testing/proc.h"

namespace agent_test {

namespace {
// Runs before main while the process has one thread: a private network
// namespace with the loopback interface up.
const bool g_isolated = quortest::privateNetwork();

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint8_t check(const uint8_t* p) { return static_cast<uint8_t>(~(p[0] + p[1] + p[2] + p[3]) & 0xFF); }

sockaddr_in loopback(int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connectTcp(int port, double timeout_s, const std::string& host = "127.0.0.1", const std::string& local = "") {
  const long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000);
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!local.empty()) {
      sockaddr_in l = loopback(0);
      inet_pton(AF_INET, local.c_str(), &l.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a = loopback(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    usleep(50000);
  } while (monotonicMs() < end);
  return -1;
}

// Bytes readable within `ms`; false on end of stream or error.
bool readSome(int fd, int ms, std::vector<uint8_t>& into) {
  struct pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  uint8_t buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.insert(into.end(), buf, buf + n);
  return true;
}
}  // namespace

bool netIsolated() { return g_isolated; }

namespace {
struct RuntimeDir {
  RuntimeDir() : path(makeTempDir()) { setenv("QUOR_RUNTIME_DIR", path.c_str(), 1); }
  ~RuntimeDir() {
    std::string rm = "rm -rf " + path;
    (void)!system(rm.c_str());
  }
  std::string path;
};
}  // namespace

const std::string& runtimeDir() {
  static RuntimeDir dir;
  return dir.path;
}

size_t Proc::countErr(const std::string& text) const {
  const std::string e = err();
  size_t n = 0;
  for (size_t pos = e.find(text); pos != std::string::npos; pos = e.find(text, pos + 1)) ++n;
  return n;
}

namespace {
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}
}  // namespace

long Proc::rssKiB() const { return procStatus(pid(), "VmRSS:"); }
long Proc::threads() const { return procStatus(pid(), "Threads:"); }

bool Proc::waitErr(const std::string& text, double timeout_s, size_t count) const {
  return waitUntil([&] { return countErr(text) >= count; }, timeout_s);
}

namespace {
std::string netnsOf(const std::string& proc) {
  char link[128] = {0};
  const ssize_t n = ::readlink((proc + "/ns/net").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}
}  // namespace

PeerNetwork::PeerNetwork() {
  if (!netIsolated()) {
    error_ = "needs a private network namespace (root)";
    return;
  }
  // A process that only holds the peer's namespace.
  holder_.reset(new launch_test::Child({"/usr/bin/unshare", "--net", "/bin/sleep", "3600"}));
  const std::string proc = "/proc/" + std::to_string(holder_->pid());
  const std::string own = netnsOf("/proc/self");
  if (!waitUntil([&] { const std::string ns = netnsOf(proc); return !ns.empty() && ns != own; }, 5)) {
    error_ = "the peer's namespace did not appear";
    return;
  }
  ns_fd_ = ::open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string pid = std::to_string(holder_->pid());
  const std::string cmd = std::string("ip link add rbt37 type veth peer name peer37 netns ") + pid +
                          " && ip addr add " + kRobotAddr + "/24 dev rbt37 && ip link set rbt37 up && nsenter -t " +
                          pid + " -n sh -c 'ip addr add " + kPeerAddr +
                          "/24 dev peer37 && ip link set peer37 up && ip link set lo up' 2>&1";
  if (ns_fd_ < 0 || std::system(cmd.c_str()) != 0) error_ = "cannot set up the veth pair: " + cmd;
}

PeerNetwork::~PeerNetwork() {
  if (ns_fd_ >= 0) ::close(ns_fd_);
  holder_.reset();
  (void)!std::system("ip link del rbt37 2>/dev/null");
}

bool PeerNetwork::addAddress(const std::string& addr) const {
  if (!holder_) return false;
  const std::string cmd =
      "nsenter -t " + std::to_string(holder_->pid()) + " -n ip addr add " + addr + "/24 dev peer37 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void PeerNetwork::run(const std::function<void()>& f) const {
  std::thread t([&] {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << std::strerror(errno);
      return;
    }
    f();
  });
  t.join();
}

Proc* BrokerTest::broker_ = nullptr;

void BrokerTest::startBroker(const std::vector<std::string>& argv, int listening,
                             const std::map<std::string, std::string>& env) {
  if (!netIsolated()) return;
  runtimeDir();
  ASSERT_TRUE(quor::init("agent_test", std::function<void()>(), 0, "127.0.0.1", true));
  broker_ = new Proc(argv, env);
  ASSERT_TRUE(broker_->waitErr("TCP Listening for connections on port: " + std::to_string(listening), 10))
      << broker_->err();
}

void BrokerTest::stopBroker() {
  delete broker_;
  broker_ = nullptr;
  quor::shutdown();
}

void BrokerTest::SetUp() {
  if (!netIsolated()) GTEST_SKIP() << "needs a private network namespace (root)";
}

void BrokerTest::TearDown() {
  if (!broker_) return;
  EXPECT_EQ(broker_->countErr("ThreadSanitizer"), 0u) << broker_->err();
  EXPECT_EQ(broker_->countErr("AddressSanitizer"), 0u) << broker_->err();
}

// ---------------------------------------------------------------- frames

std::vector<uint8_t> encodeFrame(uint32_t topic_id, const std::vector<uint8_t>& payload, const std::string& caller_id) {
  std::vector<uint8_t> f = {0xFF, 0xB9};
  put32(f, static_cast<uint32_t>(payload.size()) + 32);
  f.push_back(check(f.data() + 2));
  put32(f, topic_id);
  std::string id = caller_id.substr(0, 32);
  id.resize(32, '\0');
  f.insert(f.end(), id.begin(), id.end());
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(check(f.data() + 7));
  return f;
}

std::vector<Frame> parseFrames(std::vector<uint8_t>& b) {
  std::vector<Frame> out;
  size_t pos = 0;
  for (;;) {
    while (pos + 1 < b.size() && !(b[pos] == 0xFF && b[pos + 1] == 0xB9)) ++pos;
    if (pos + 11 > b.size()) break;
    const uint32_t length = get32(&b[pos + 2]);
    if (check(&b[pos + 2]) != b[pos + 6] || length < 32) {
      pos += 1;
      continue;
    }
    if (pos + 12 + length > b.size()) break;
    Frame f;
    f.topic_id = get32(&b[pos + 7]);
    const char* id = reinterpret_cast<const char*>(&b[pos + 11]);
    f.caller_id.assign(id, strnlen(id, 32));
    f.payload.assign(b.begin() + pos + 43, b.begin() + pos + 11 + length);
    if (check(&b[pos + 7]) == b[pos + 11 + length]) out.push_back(std::move(f));
    pos += 12 + length;
  }
  b.erase(b.begin(), b.begin() + pos);
  return out;
}

quor::quor_msgs::TopicInfo topicInfo(uint32_t id, const std::string& topic, const std::string& type,
                                     const std::string& md5, int32_t enabled) {
  quor::quor_msgs::TopicInfo t;
  t.topic_id = id;
  t.topic_name = topic;
  t.message_type = type;
  t.md5sum = md5;
  t.node = "remote_node";
  t.enabled = enabled;
  t.queue_size = 10;
  return t;
}

std::vector<uint8_t> stringPayload(const std::string& text) {
  std::vector<uint8_t> b;
  put32(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

bool Client::waitFrame(uint32_t topic_id, Frame* out, double timeout_s) {
  const long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * quortest::timeScale());
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (it->topic_id == topic_id) {
        *out = std::move(*it);
        received_.erase(it);
        return true;
      }
    }
    const long long left = end - monotonicMs();
    if (left <= 0) return false;
    poll(static_cast<int>(std::min<long long>(left, 50)));
  }
}

// ---------------------------------------------------------------- TCP

TcpClient::TcpClient(int port, const std::string& host, double timeout_s) { fd_ = connectTcp(port, timeout_s, host); }
TcpClient::~TcpClient() { close(); }

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpClient::sendRaw(const std::vector<uint8_t>& bytes) { return fd_ >= 0 && writeAll(fd_, bytes.data(), bytes.size()); }

void TcpClient::poll(int ms) {
  if (fd_ < 0 || eof_) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  if (!readSome(fd_, ms, buffer_)) eof_ = true;
  for (auto& f : parseFrames(buffer_)) received_.push_back(std::move(f));
}

// ---------------------------------------------------------------- UDP

UdpClient::UdpClient(int port, bool fragments, const std::string& local_addr, const std::string& broker_addr)
    : port_(port), broker_addr_(broker_addr), fragments_(fragments) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  inet_pton(AF_INET, local_addr.c_str(), &a.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  local_port_ = ntohs(a.sin_port);
  int size = 16 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpClient::sendDatagram(const std::vector<uint8_t>& bytes) {
  sockaddr_in a = loopback(port_);
  inet_pton(AF_INET, broker_addr_.c_str(), &a.sin_addr);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::vector<std::vector<uint8_t>> UdpClient::fragmentsOf(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  const size_t chunk = 0xFC00;
  const uint16_t count = static_cast<uint16_t>((bytes.size() + chunk - 1) / chunk);
  for (uint16_t i = 1; i <= count; ++i) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(count),
                              static_cast<uint8_t>(count >> 8)};
    const size_t from = (i - 1) * chunk;
    const size_t n = std::min(chunk, bytes.size() - from);
    d.insert(d.end(), bytes.begin() + from, bytes.begin() + from + n);
    out.push_back(std::move(d));
  }
  return out;
}

bool UdpClient::sendRaw(const std::vector<uint8_t>& bytes) {
  if (!fragments_) return sendDatagram(bytes);
  for (const auto& d : fragmentsOf(bytes))
    if (!sendDatagram(d)) return false;
  return true;
}

void UdpClient::poll(int ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return;
  std::vector<uint8_t> d(70000);
  ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
  if (n <= 0) return;
  d.resize(static_cast<size_t>(n));
  if (!fragments_) {
    for (auto& f : parseFrames(d)) received_.push_back(std::move(f));
    return;
  }
  if (d.size() < 4) return;
  const int index = d[0] | d[1] << 8;
  const int count = d[2] | d[3] << 8;
  if (index == 1) assembling_.clear();
  assembling_.insert(assembling_.end(), d.begin() + 4, d.end());
  if (index == count) {
    for (auto& f : parseFrames(assembling_)) received_.push_back(std::move(f));
    assembling_.clear();
  }
}

// ---------------------------------------------------------------- websocket

WsClient::WsClient(int port, const std::string& protocol, const std::string& host, double timeout_s,
                   const std::string& local_addr) {
  fd_ = connectTcp(port, timeout_s, host, local_addr);
  if (fd_ < 0) return;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
      protocol + "\r\n\r\n";
  writeAll(fd_, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  const long long end = monotonicMs() + static_cast<long long>(5000 * quortest::timeScale());
  std::string head;
  while (monotonicMs() < end && head.find("\r\n\r\n") == std::string::npos) {
    std::vector<uint8_t> got;
    if (!readSome(fd_, 100, got)) break;
    head.append(got.begin(), got.end());
  }
  const size_t split = head.find("\r\n\r\n");
  open_ = split != std::string::npos && head.compare(0, 12, "HTTP/1.1 101") == 0;
  if (open_) buffer_.assign(head.begin() + split + 4, head.end());
}

WsClient::~WsClient() { close(); }

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

bool WsClient::sendRaw(const std::vector<uint8_t>& bytes) { return sendFrame(2, true, bytes.data(), bytes.size()); }

bool WsClient::sendFragmented(const std::vector<uint8_t>& bytes, size_t chunk) {
  size_t pos = 0;
  do {
    const size_t n = std::min(chunk, bytes.size() - pos);
    if (!sendFrame(pos == 0 ? 2 : 0, pos + n == bytes.size(), bytes.data() + pos, n)) return false;
    pos += n;
  } while (pos < bytes.size());
  return true;
}

bool WsClient::sendBytes(const std::vector<uint8_t>& bytes) { return fd_ >= 0 && writeAll(fd_, bytes.data(), bytes.size()); }

void WsClient::pump(double seconds) {
  const long long end = monotonicMs() + static_cast<long long>(seconds * 1000);
  for (long long left; (left = end - monotonicMs()) > 0;) poll(static_cast<int>(std::min<long long>(left, 50)));
}

bool WsClient::waitClosed(double timeout_s) {
  const long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * quortest::timeScale());
  while (!closedByPeer() && monotonicMs() < end) poll(50);
  return closedByPeer();
}

bool WsClient::sendFrame(uint8_t opcode, bool fin, const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> f = {static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.insert(f.end(), mask, mask + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(bytes[i] ^ mask[i % 4]);
  return fd_ >= 0 && writeAll(fd_, f.data(), f.size());
}

void WsClient::poll(int ms) {
  if (fd_ < 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  if (eof_) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  if (!readSome(fd_, ms, buffer_)) eof_ = true;
  for (;;) {
    if (buffer_.size() < 2) return;
    size_t pos = 2;
    uint64_t n = buffer_[1] & 0x7F;
    if (n == 126) {
      if (buffer_.size() < 4) return;
      n = uint64_t(buffer_[2]) << 8 | buffer_[3];
      pos = 4;
    } else if (n == 127) {
      if (buffer_.size() < 10) return;
      n = 0;
      for (int i = 0; i < 8; ++i) n = n << 8 | buffer_[2 + i];
      pos = 10;
    }
    if (buffer_.size() < pos + n) return;
    std::vector<uint8_t> message(buffer_.begin() + pos, buffer_.begin() + pos + n);
    const uint8_t opcode = buffer_[0] & 0x0F;
    buffer_.erase(buffer_.begin(), buffer_.begin() + pos + n);
    if (opcode == 2)
      for (auto& f : parseFrames(message)) received_.push_back(std::move(f));
    else if (opcode == 1)
      texts_.emplace_back(message.begin(), message.end());
    else if (opcode == 9 && answer_pings)
      sendFrame(10, true, message.data(), message.size());
    else if (opcode == 8) {
      close_code_ = message.size() >= 2 ? message[0] << 8 | message[1] : 1005;
      close_reason_.assign(message.begin() + std::min<size_t>(2, message.size()), message.end());
    }
  }
}

// ---------------------------------------------------------------- peers

const BrokerCase kBrokerCases[5] = {
    {"quoragent", Transport::kTcp, 11315, true},   {"quoragent", Transport::kUdp, 11316, true},
    {"quoragent", Transport::kWebsocket, 11318, true}, {"unitagent", Transport::kTcp, 21315, false},
    {"unitagent", Transport::kUdp, 21316, false},
};

std::string caseName(const BrokerCase& c) {
  const char* t = c.transport == Transport::kTcp ? "tcp" : c.transport == Transport::kUdp ? "udp" : "websocket";
  return std::string(c.broker) + "/" + t;
}

std::unique_ptr<Client> connectFromPeer(const PeerNetwork& peer, const BrokerCase& c) {
  std::unique_ptr<Client> client;
  peer.run([&] {
    switch (c.transport) {
      case Transport::kTcp: {
        auto t = std::make_unique<TcpClient>(c.port, PeerNetwork::kRobotAddr, 5);
        if (t->connected()) client = std::move(t);
        break;
      }
      case Transport::kUdp:
        client = std::make_unique<UdpClient>(c.port, c.fragments, PeerNetwork::kPeerAddr, PeerNetwork::kRobotAddr);
        break;
      case Transport::kWebsocket: {
        auto w = std::make_unique<WsClient>(c.port, "lws-minimal", PeerNetwork::kRobotAddr, 10);
        if (w->connected()) client = std::move(w);
        break;
      }
    }
  });
  return client;
}

}  // namespace agent_test
