#pragma once
// Test side of the broker protocol: the test program runs in its own
// network namespace (so the brokers' fixed ports are private), starts the
// real broker programs and talks to them as remote clients over TCP, UDP
// and websocket, with frames written from the frame layout.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quor_msgs/TopicInfo.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/proc.h"

namespace agent_test {

// True when the private network namespace with "lo" up is in place.
bool netIsolated();
using launch_test::binDir;
using launch_test::makeTempDir;
using launch_test::monotonicMs;
using launch_test::readFile;
// Sets QUOR_RUNTIME_DIR to a fresh directory (once per test program).
const std::string& runtimeDir();

// A program started for a test (own process group, killed with it), with
// searches in what it wrote to stderr.
class Proc : public launch_test::Child {
 public:
  // The program joins this test's runtime directory.
  explicit Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
      : Child(withRuntime(argv), env) {}
  size_t countErr(const std::string& text) const;
  // From /proc: resident memory in KiB and the number of threads.
  long rssKiB() const;
  long threads() const;
  // Waits until stderr holds `text` (count times).
  bool waitErr(const std::string& text, double timeout_s, size_t count = 1) const;

 private:
  static const std::vector<std::string>& withRuntime(const std::vector<std::string>& argv) {
    runtimeDir();
    return argv;
  }
};

// A suite that shares one broker process and this test node "agent_test".
class BrokerTest : public ::testing::Test {
 protected:
  // Joins the graph and starts the broker; `listening` is its TCP port.
  static void startBroker(const std::vector<std::string>& argv, int listening,
                          const std::map<std::string, std::string>& env = {});
  static void stopBroker();
  void SetUp() override;
  // Fails the test on sanitizer reports of the broker.
  void TearDown() override;
  static Proc* broker_;
};

// A second host: a network namespace of its own, joined to the test's
// namespace by a veth pair (robot side kRobotAddr, peer side kPeerAddr).
// Sockets made inside run() belong to the peer; they work from any thread.
class PeerNetwork {
 public:
  static constexpr const char* kRobotAddr = "10.77.0.1";
  static constexpr const char* kPeerAddr = "10.77.0.2";
  PeerNetwork();
  ~PeerNetwork();
  // Empty when the peer is set up, else why not.
  const std::string& error() const { return error_; }
  // Runs `f` on a thread inside the peer's namespace and waits for it.
  void run(const std::function<void()>& f) const;
  // One more address on the peer's end of the link (another host behind
  // it: sockets bound to it); false when it cannot be added.
  bool addAddress(const std::string& addr) const;

 private:
  std::unique_ptr<launch_test::Child> holder_;
  int ns_fd_ = -1;
  std::string error_;
};

// ---------------------------------------------------------------- frames

struct Frame {
  uint32_t topic_id = 0;
  std::string caller_id;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encodeFrame(uint32_t topic_id, const std::vector<uint8_t>& payload,
                                 const std::string& caller_id = "");
// Parses frames from the front of `buffer` (removing them); bytes before a
// start mark are skipped.
std::vector<Frame> parseFrames(std::vector<uint8_t>& buffer);

template <class M>
std::vector<uint8_t> encode(const M& msg) {
  std::vector<uint8_t> out(msg.serializedLength());
  if (!out.empty()) msg.serialize(out.data(), static_cast<int>(out.size()));
  return out;
}
template <class M>
M decode(const std::vector<uint8_t>& bytes) {
  M msg;
  msg.deserialize(const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  return msg;
}

quor::quor_msgs::TopicInfo topicInfo(uint32_t id, const std::string& topic, const std::string& type,
                                     const std::string& md5, int32_t enabled = 0);
std::vector<uint8_t> stringPayload(const std::string& text);

// ---------------------------------------------------------------- clients

class Client {
 public:
  virtual ~Client() = default;
  virtual bool sendRaw(const std::vector<uint8_t>& bytes) = 0;
  bool send(uint32_t topic_id, const std::vector<uint8_t>& payload, const std::string& caller = "") {
    return sendRaw(encodeFrame(topic_id, payload, caller));
  }
  // Next frame on `topic_id` (others are kept in received()); false on timeout
  // (widened by quortest::timeScale(), as every wait of this harness).
  bool waitFrame(uint32_t topic_id, Frame* out, double timeout_s);
  // True when no frame on `topic_id` arrives within the time.
  bool noFrame(uint32_t topic_id, double timeout_s) {
    Frame f;
    return !waitFrame(topic_id, &f, timeout_s);
  }
  std::vector<Frame>& received() { return received_; }

 protected:
  // Reads what arrives within `ms` into frames.
  virtual void poll(int ms) = 0;
  std::vector<Frame> received_;
};

class TcpClient : public Client {
 public:
  explicit TcpClient(int port, const std::string& host = "127.0.0.1", double timeout_s = 10);
  ~TcpClient() override;
  bool connected() const { return fd_ >= 0; }
  bool sendRaw(const std::vector<uint8_t>& bytes) override;
  // True when the broker closed the connection.
  bool closedByPeer() const { return eof_; }
  void close();

 protected:
  void poll(int ms) override;

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::vector<uint8_t> buffer_;
};

// A UDP client on an ephemeral port of `local_addr`; `fragments` for
// quoragent's transport.
class UdpClient : public Client {
 public:
  UdpClient(int port, bool fragments, const std::string& local_addr = "127.0.0.1",
            const std::string& broker_addr = "127.0.0.1");
  // The fragments sendRaw would send for these frame bytes.
  static std::vector<std::vector<uint8_t>> fragmentsOf(const std::vector<uint8_t>& bytes);
  ~UdpClient() override;
  bool sendRaw(const std::vector<uint8_t>& bytes) override;
  // One datagram exactly as given.
  bool sendDatagram(const std::vector<uint8_t>& bytes);
  int localPort() const { return local_port_; }

 protected:
  void poll(int ms) override;

 private:
  int fd_ = -1;
  int port_;
  std::string broker_addr_;
  int local_port_ = 0;
  bool fragments_;
  std::vector<uint8_t> assembling_;
};

// A websocket client speaking binary messages (hand-written handshake);
// `local_addr` binds its socket to that address first. It answers pings
// while it reads (unless told not to) and keeps text messages aside.
class WsClient : public Client {
 public:
  WsClient(int port, const std::string& protocol = "lws-minimal", const std::string& host = "127.0.0.1",
           double timeout_s = 10, const std::string& local_addr = "");
  ~WsClient() override;
  // The handshake succeeded (the server may have closed since).
  bool connected() const { return open_; }
  bool sendRaw(const std::vector<uint8_t>& bytes) override;
  bool sendText(const std::string& text) { return sendFrame(1, true, reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  // One binary message as websocket frames of at most `chunk` bytes each
  // (a first frame, then continuation frames).
  bool sendFragmented(const std::vector<uint8_t>& bytes, size_t chunk);
  // A frame exactly as written by `bytes` (header included).
  bool sendBytes(const std::vector<uint8_t>& bytes);
  // Reads for `seconds` (answering pings).
  void pump(double seconds);
  // Waits until the server closed the connection (close frame or end of
  // stream); false after the time.
  bool waitClosed(double timeout_s);
  bool closedByPeer() const { return eof_ || close_code_ >= 0; }
  // The server's close frame: code (-1: none) and reason.
  int closeCode() const { return close_code_; }
  const std::string& closeReason() const { return close_reason_; }
  std::vector<std::string>& texts() { return texts_; }
  bool answer_pings = true;
  void close();

 protected:
  void poll(int ms) override;

 private:
  bool sendFrame(uint8_t opcode, bool fin, const uint8_t* data, size_t n);
  int fd_ = -1;
  bool open_ = false;
  bool eof_ = false;
  int close_code_ = -1;
  std::string close_reason_;
  std::vector<std::string> texts_;
  std::vector<uint8_t> buffer_;
};

// Every transport of both brokers, as a peer reaches them.
enum class Transport { kTcp, kUdp, kWebsocket };
struct BrokerCase {
  const char* broker;
  Transport transport;
  int port;
  bool fragments;  // quoragent's UDP
};
extern const BrokerCase kBrokerCases[5];
// "quoragent/tcp" and so on.
std::string caseName(const BrokerCase& c);
// A client of `c` made on the peer, talking to the robot's veth address;
// null when it cannot connect.
std::unique_ptr<Client> connectFromPeer(const PeerNetwork& peer, const BrokerCase& c);

// Waits until `pred` holds (checked every 20 ms); the bound is widened by the
// machine's and the build's factor (quortest::timeScale()).
template <class P>
bool waitUntil(P pred, double timeout_s) {
  const long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * quortest::timeScale());
  for (;;) {
    if (pred()) return true;
    if (monotonicMs() > end) return false;
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace agent_test
