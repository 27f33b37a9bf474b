// One remote client's 12-joint JointCmd at 1 kHz through each transport of
// quoragent (TCP, fragmented UDP, websocket) to a local subscriber, next to
// a raw loopback UDP and TCP socket carrying the same bytes in the same run.
// Prints p50, p99 and the largest one-way latency in microseconds.
//
// Needs root (private network namespace, so the broker's fixed ports are
// private). Usage: agent_latency_bench [messages per transport, default 3000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <controller_msgs/JointCmd.h>

#include "agent_harness.h"
#include "quor/os/quor.h"

using namespace agent_test;
using quor::controller_msgs::JointCmd;
using quor::quor_msgs::TopicInfo;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

JointCmd command(int64_t stamp_ns) {
  JointCmd c;
  c.header.stamp.sec = static_cast<uint32_t>(stamp_ns / 1000000000);
  c.header.stamp.nsec = static_cast<uint32_t>(stamp_ns % 1000000000);
  for (int i = 0; i < 12; ++i) {
    c.names.push_back("joint_" + std::to_string(i));
    c.q.push_back(0.1f * i);
    c.v.push_back(0.0f);
    c.tau.push_back(0.0f);
    c.kp.push_back(40.0f);
    c.kd.push_back(1.5f);
    c.mode.push_back(0);
  }
  return c;
}

struct Result {
  const char* name;
  std::vector<double> us;
  size_t sent = 0;
};

void report(const Result& r) {
  std::vector<double> v = r.us;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))]; };
  std::printf("%-22s sent %5zu  got %5zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", r.name, r.sent, v.size(),
              pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back());
}

// Latencies measured by a local subscriber on `topic`.
class Collector {
 public:
  explicit Collector(const std::string& topic)
      : sub_(topic, [this](const JointCmd& c) {
          const int64_t sent = int64_t(c.header.stamp.sec) * 1000000000 + c.header.stamp.nsec;
          std::lock_guard<std::mutex> g(m_);
          if (recording_) us_.push_back((nowNs() - sent) / 1000.0);
          ++seen_;
        }) {
    quor::nh()->subscribe(sub_, false, false, 2000);
  }
  size_t seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  void record(bool on) {
    std::lock_guard<std::mutex> g(m_);
    recording_ = on;
  }
  std::vector<double> take() {
    std::lock_guard<std::mutex> g(m_);
    return us_;
  }

 private:
  std::mutex m_;
  std::vector<double> us_;
  size_t seen_ = 0;
  bool recording_ = false;
  quor::Subscriber<JointCmd> sub_;
};

Result throughBroker(const char* name, Client& client, uint32_t id, const std::string& topic, int messages) {
  Result r{name, {}, 0};
  Collector collector(topic);
  const JointCmd proto;
  client.send(TopicInfo::ID_SESSION_ID, stringPayload(std::string("bench_") + name));
  client.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(id, topic, proto.getType(), proto.getMD5())));
  // Until the mirror is matched with the collector.
  for (int i = 0; i < 500 && collector.seen() == 0; ++i) {
    client.send(id, encode(command(nowNs())), "bench_client");
    usleep(10000);
  }
  if (collector.seen() == 0) {
    std::fprintf(stderr, "%s: nothing arrived\n", name);
    return r;
  }
  usleep(200000);
  collector.record(true);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    next += std::chrono::microseconds(1000);
    std::this_thread::sleep_until(next);
    client.send(id, encode(command(nowNs())), "bench_client");
    ++r.sent;
  }
  usleep(300000);
  collector.record(false);
  r.us = collector.take();
  return r;
}

// The same frame bytes over a raw loopback socket, read by a thread.
Result rawLoopback(bool tcp, int messages) {
  Result r{tcp ? "raw loopback TCP" : "raw loopback UDP", {}, 0};
  const size_t size = encodeFrame(600, encode(command(0)), "bench_client").size();
  int rx = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  int tx = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  int conn = rx;
  if (tcp) {
    ::listen(rx, 1);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    conn = ::accept(rx, nullptr, nullptr);
    int one = 1;
    setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::atomic<bool> stop{false};
  std::mutex m;
  std::thread reader([&] {
    std::vector<uint8_t> buf(size);
    while (!stop) {
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::recv(conn, buf.data() + got, size - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
        if (!tcp) break;
      }
      int64_t sent;
      std::memcpy(&sent, buf.data(), sizeof sent);
      std::lock_guard<std::mutex> g(m);
      r.us.push_back((nowNs() - sent) / 1000.0);
    }
  });
  std::vector<uint8_t> out(size, 0x5A);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    next += std::chrono::microseconds(1000);
    std::this_thread::sleep_until(next);
    const int64_t t = nowNs();
    std::memcpy(out.data(), &t, sizeof t);
    ::send(tx, out.data(), out.size(), 0);
    ++r.sent;
  }
  usleep(100000);
  stop = true;
  ::shutdown(tx, SHUT_RDWR);
  ::close(tx);
  // Wakes the reader's recv (UDP too).
  ::shutdown(conn, SHUT_RDWR);
  reader.join();
  if (tcp) ::close(conn);
  ::close(rx);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netIsolated()) {
    std::fprintf(stderr, "needs root: the broker runs in a private network namespace\n");
    return 1;
  }
  const int messages = argc > 1 ? std::atoi(argv[1]) : 3000;
  runtimeDir();
  if (!quor::init("agent_bench", std::function<void()>(), 0, "127.0.0.1", true)) return 1;
  std::string self(4096, '\0');
  self.resize(static_cast<size_t>(std::max<ssize_t>(0, readlink("/proc/self/exe", &self[0], self.size()))));
  const std::string bin = self.substr(0, self.rfind('/'));
  std::vector<Result> results;
  {
    // The bench topics are opened to remote writers.
    Proc broker({bin + "/quoragent"}, {{"QUOR_AGENT_REMOTE_WRITE", "/bench_tcp,/bench_udp,/bench_ws"}});
    if (!broker.waitErr("TCP Listening for connections on port: 11315", 10)) {
      std::fprintf(stderr, "quoragent did not start:\n%s\n", broker.err().c_str());
      return 1;
    }
    std::printf("12-joint JointCmd (%zu-byte frame) at 1 kHz, %d messages each\n",
                encodeFrame(600, encode(command(0)), "bench_client").size(), messages);
    results.push_back(rawLoopback(false, messages));
    results.push_back(rawLoopback(true, messages));
    {
      TcpClient tcp(11315);
      results.push_back(throughBroker("quoragent TCP", tcp, 600, "/bench_tcp", messages));
    }
    {
      UdpClient udp(11316, true);
      results.push_back(throughBroker("quoragent UDP", udp, 601, "/bench_udp", messages));
    }
    {
      WsClient ws(11318);
      results.push_back(throughBroker("quoragent websocket", ws, 602, "/bench_ws", messages));
    }
  }
  for (const auto& r : results) report(r);
  quor::shutdown();
  return 0;
}
