// One-way transport figures of the core beside a raw UNIX seqpacket pair,
// measured in the same run and stamped the same way: the sender reads the
// monotonic clock just before publish()/write(), the receiver on entry to its
// callback (raw: when its blocking read returns). Run by hand:
//   bin/quor_core_oneway [seconds]
// Prints p50/p99 one way, the cost of publish()/write() to its caller, the
// receiver's CPU time per message (all its threads), allocations per message
// on either side once warmed up, then service round trips beside a raw round
// trip (back to back and at 500 Hz) and 1 MiB messages at 30 Hz, and whether
// each goal is met.
#include <controller_msgs/JointCmd.h>
#include <sensor_msgs/CompressedImage.h>
#include <std_srvs/SetBool.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/core/peers.h"
#include "quor/os/test/joint_cmd_sample.h"
#include "quor/os/quor.h"

// ------------------------------------------------------ allocation counter
// Replaces the global allocation functions, so the library's allocations are
// counted too; the pairs below match each other (malloc/free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Whole process (discovery rescans included) and the calling thread (the
// publishing thread, the delivery thread).
std::atomic<uint64_t> g_allocs{0};
thread_local uint64_t t_allocs = 0;
inline void counted() {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++t_allocs;
}
}  // namespace

void* operator new(size_t n) {
  counted();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  counted();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  counted();
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace bench;  // clocks and peer processes (peers.h)

constexpr double kHz = 2000;
constexpr long kWarmup = 400;  // messages before figures are taken

std::string g_self;
long g_count = 10000;  // 5 s at 2 kHz

// Results of one process: "key value" lines on its standard output.
void put(const char* key, double v) { std::printf("%s %.3f\n", key, v); }

// Receiver bookkeeping shared by the raw and core receivers.
struct RecvStats {
  std::vector<double> us;
  long n = 0;
  int64_t cpu0 = 0, cpu1 = 0;
  uint64_t alloc0 = 0, alloc1 = 0, talloc0 = 0, talloc1 = 0;
  RecvStats() { us.reserve(static_cast<size_t>(g_count) + 16); }
  void onMessage(int64_t now, int64_t stamp) {
    ++n;
    if (n == kWarmup) {
      cpu0 = cpuNs();
      alloc0 = g_allocs.load();
      talloc0 = t_allocs;
    }
    if (n > kWarmup) {
      us.push_back(static_cast<double>(now - stamp) / 1000.0);
      cpu1 = cpuNs();
      alloc1 = g_allocs.load();
      talloc1 = t_allocs;
    }
  }
  void print() {
    const double m = static_cast<double>(std::max<long>(1, n - kWarmup));
    put("recv_n", static_cast<double>(n));
    put("p50", percentile(us, 0.5));
    put("p99", percentile(us, 0.99));
    put("cpu_us", static_cast<double>(cpu1 - cpu0) / 1000.0 / m);
    put("recv_allocs", static_cast<double>(talloc1 - talloc0) / m);
    put("recv_proc_allocs", static_cast<double>(alloc1 - alloc0) / m);
  }
};

struct SendStats {
  std::vector<double> us;
  uint64_t alloc0 = 0, talloc0 = 0;
  void start() {
    alloc0 = g_allocs.load();
    talloc0 = t_allocs;
  }
  void print(long sent) {
    const double m = static_cast<double>(std::max<long>(1, sent - kWarmup));
    const uint64_t mine = t_allocs - talloc0, all = g_allocs.load() - alloc0;
    put("send_p50", percentile(us, 0.5));
    put("send_p99", percentile(us, 0.99));
    put("send_allocs", static_cast<double>(mine) / m);
    put("send_proc_allocs", static_cast<double>(all) / m);
  }
};

// ------------------------------------------------------------ raw socket

int rawRecv(int fd) {
  RecvStats st;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    const int64_t now = monoNs();
    if (r <= 8) break;  // end marker or closed
    int64_t stamp;
    std::memcpy(&stamp, buf.data(), 8);
    st.onMessage(now, stamp);
  }
  st.print();
  return 0;
}

int rawSend(int fd, size_t size) {
  SendStats st;
  std::vector<uint8_t> buf(size, 0x11);
  int64_t next = monoNs();
  for (long i = 1; i <= g_count; ++i) {
    if (i == kWarmup) st.start();
    const int64_t t0 = monoNs();
    std::memcpy(buf.data(), &t0, 8);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
    if (i > kWarmup) st.us.push_back(static_cast<double>(monoNs() - t0) / 1000.0);
    next += static_cast<int64_t>(1e9 / kHz);
    sleepUntil(next);
  }
  st.print(g_count);
  uint8_t end = 0;
  if (::write(fd, &end, 1) != 1) return 1;
  return 0;
}

// Request/response of `size` bytes over a seqpacket pair.
int rawEcho(int fd) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) return 0;
    if (::write(fd, buf.data(), static_cast<size_t>(r)) != r) return 1;
  }
}

// ------------------------------------------------------------ core peers

volatile sig_atomic_t g_stop = 0;

int coreRecv() {
  RecvStats st;
  int64_t last = monoNs();
  std::atomic<long> seen{0};
  quor::Subscriber<quor::controller_msgs::JointCmd> sub("/bench/oneway", [&](const quor::controller_msgs::JointCmd& m) {
    const int64_t now = monoNs();
    st.onMessage(now, static_cast<int64_t>(m.header.stamp.toNSec()));
    seen.store(st.n, std::memory_order_release);
  });
  quor::nh()->subscribe(sub, false, false, 10);
  std::printf("ready\n");
  std::fflush(stdout);
  long prev = 0;
  while (!g_stop) {
    quor::Duration(0.05).wallSleep();
    long now_seen = seen.load(std::memory_order_acquire);
    if (now_seen >= g_count) break;
    if (now_seen != prev) {
      prev = now_seen;
      last = monoNs();
    } else if (now_seen > 0 && monoNs() - last > 2000000000LL) {
      break;  // the sender is done; some were lost
    }
  }
  sub.setEnabled(false);
  quor::Duration(0.05).wallSleep();
  st.print();
  return 0;
}

int coreSend() {
  SendStats st;
  st.us.reserve(static_cast<size_t>(g_count));
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>("/bench/oneway", false, 50);
  while (!g_stop && pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
  quor::Duration(0.2).wallSleep();
  auto cmd = quortest::jointCmd(0);
  int64_t next = monoNs();
  for (long i = 1; i <= g_count && !g_stop; ++i) {
    if (i == kWarmup) st.start();
    cmd.header.seq = static_cast<uint32_t>(i);
    const int64_t t0 = monoNs();
    cmd.header.stamp = quor::Time().fromNSec(static_cast<uint64_t>(t0));
    pub->publish(cmd);
    if (i > kWarmup) st.us.push_back(static_cast<double>(monoNs() - t0) / 1000.0);
    next += static_cast<int64_t>(1e9 / kHz);
    sleepUntil(next);
  }
  st.print(g_count);
  return 0;
}

int coreServer() {
  quor::ServiceServer<quor::std_srvs::SetBool> server(
      "/bench/svc", [](const quor::std_srvs::SetBoolRequest& q, quor::std_srvs::SetBoolResponse& r) {
        r.success = q.data;
      });
  quor::nh()->advertiseService(server);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) quor::Duration(0.05).wallSleep();
  return 0;
}

int coreBigRecv() {
  std::vector<double> us;
  std::atomic<long> seen{0};
  quor::Subscriber<quor::sensor_msgs::CompressedImage> sub(
      "/bench/big", [&](const quor::sensor_msgs::CompressedImage& m) {
        const int64_t now = monoNs();
        if (m.data.size() == (1u << 20)) us.push_back(static_cast<double>(now - static_cast<int64_t>(m.header.stamp.toNSec())) / 1000.0);
        seen.fetch_add(1, std::memory_order_release);
      });
  quor::nh()->subscribe(sub, false, false, 5);
  std::printf("ready\n");
  std::fflush(stdout);
  const int64_t deadline = monoNs() + 15000000000LL;
  while (!g_stop && seen.load(std::memory_order_acquire) < 90 && monoNs() < deadline) quor::Duration(0.05).wallSleep();
  sub.setEnabled(false);
  quor::Duration(0.05).wallSleep();
  put("big_n", static_cast<double>(us.size()));
  put("big_p50", percentile(us, 0.5));
  put("big_p99", percentile(us, 0.99));
  return 0;
}

int coreBigSend() {
  auto pub = quor::nh::advertise<quor::sensor_msgs::CompressedImage>("/bench/big", false, 5);
  while (!g_stop && pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
  quor::Duration(0.2).wallSleep();
  quor::sensor_msgs::CompressedImage big;
  big.format = "raw";
  big.data.assign(1u << 20, 0x5a);
  std::vector<double> us;
  int64_t next = monoNs();
  for (long i = 1; i <= 90 && !g_stop; ++i) {
    big.header.seq = static_cast<uint32_t>(i);
    const int64_t t0 = monoNs();
    big.header.stamp = quor::Time().fromNSec(static_cast<uint64_t>(t0));
    pub->publish(big);
    us.push_back(static_cast<double>(monoNs() - t0) / 1000.0);
    next += static_cast<int64_t>(1e9 / 30);
    sleepUntil(next);
  }
  put("big_send_p50", percentile(us, 0.5));
  return 0;
}

int peerMain(int argc, char** argv) {
  const std::string mode = argv[2];
  if (argc > 4) g_count = std::atol(argv[4]);
  if (mode == "raw-recv") return rawRecv(std::atoi(argv[3]));
  if (mode == "raw-send") return rawSend(std::atoi(argv[3]), std::strtoul(argv[5], nullptr, 10));
  if (mode == "raw-echo") return rawEcho(std::atoi(argv[3]));
  if (!quor::init("oneway_" + mode, [] { g_stop = 1; })) return 1;
  int rc = 2;
  if (mode == "core-recv") rc = coreRecv();
  if (mode == "core-send") rc = coreSend();
  if (mode == "core-server") rc = coreServer();
  if (mode == "core-big-recv") rc = coreBigRecv();
  if (mode == "core-big-send") rc = coreBigSend();
  std::fflush(stdout);
  quor::shutdown();
  return rc;
}

// ------------------------------------------------------------ orchestration

Child spawn(const std::vector<std::string>& args, int keep_fd = -1) {
  return bench::spawn(g_self, args, keep_fd >= 0 ? std::vector<int>{keep_fd} : std::vector<int>{});
}

std::map<std::string, double> finish(Child& c, bool terminate = false) {
  if (terminate) ::kill(c.pid, SIGTERM);
  bench::drain(c);
  std::map<std::string, double> out;
  std::istringstream in(c.text);
  std::string key;
  double v;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> v) out[key] = v;
  }
  return out;
}

std::map<std::string, double> runRaw(size_t size) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  Child r = spawn({"raw-recv", std::to_string(sv[0]), std::to_string(g_count)}, sv[0]);
  Child s = spawn({"raw-send", std::to_string(sv[1]), std::to_string(g_count), std::to_string(size)}, sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  auto a = finish(s);
  auto b = finish(r);
  a.insert(b.begin(), b.end());
  return a;
}

std::map<std::string, double> runCore() {
  Child r = spawn({"core-recv", "-", std::to_string(g_count)});
  waitLine(r, "ready");
  Child s = spawn({"core-send", "-", std::to_string(g_count)});
  auto a = finish(s);
  auto b = finish(r);
  a.insert(b.begin(), b.end());
  return a;
}

// Raw round trip: `size` bytes to an echoing process and back; one every
// `period_ns` (0: back to back).
std::vector<double> rawRoundTrips(size_t size, int n, int64_t period_ns) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  Child e = spawn({"raw-echo", std::to_string(sv[1])}, sv[1]);
  ::close(sv[1]);
  std::vector<uint8_t> buf(size, 3), in(65536);
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const int64_t t0 = monoNs();
    if (::write(sv[0], buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
    if (::read(sv[0], in.data(), in.size()) <= 0) break;
    us.push_back(static_cast<double>(monoNs() - t0) / 1000.0);
    if (period_ns) sleepUntil(t0 + period_ns);
  }
  ::close(sv[0]);
  finish(e);
  return us;
}

// Service calls (SetBool) to a server process; one every `period_ns` (0:
// back to back), the first 50 not counted.
std::vector<double> coreRoundTrips(int n, int64_t period_ns) {
  Child s = spawn({"core-server", "-"});
  waitLine(s, "ready");
  quor::ServiceClient<quor::std_srvs::SetBool> client("/bench/svc");
  quor::nh()->serviceClient(client);
  std::vector<double> us;
  for (int i = 0; i < n + 50; ++i) {
    quor::std_srvs::SetBoolRequest q;
    quor::std_srvs::SetBoolResponse r;
    q.data = i & 1;
    const int64_t t0 = monoNs();
    bool ok = client.call(q, r, 1.0);
    const double t = static_cast<double>(monoNs() - t0) / 1000.0;
    if (ok && i >= 50) us.push_back(t);
    if (period_ns) sleepUntil(t0 + period_ns);
  }
  finish(s, true);
  return us;
}

void goal(const char* what, double value, double limit, const char* unit) {
  std::printf("  %-44s %9.2f %-4s (goal <= %.2f) %s\n", what, value, unit, limit, value <= limit ? "MET" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 2 && std::string(argv[1]) == "--peer") return peerMain(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  g_count = std::max<long>(kWarmup * 2, static_cast<long>(seconds * kHz));

  char tmpl[] = "/tmp/quoroneway.XXXXXX";
  const std::string runtime = ::mkdtemp(tmpl);
  ::setenv("QUOR_RUNTIME_DIR", runtime.c_str(), 1);

  const size_t wire = quortest::jointCmd(1).serializedLength() + quor::CALLER_ID_SIZE;
  std::printf("12-joint JointCmd, %zu bytes with caller id, %ld messages at %.0f Hz, one way, two processes\n", wire,
              g_count, kHz);
  auto raw = runRaw(wire);
  auto core = runCore();
  std::printf("%-28s %9s %9s %12s %12s %11s %11s %9s\n", "", "p50 us", "p99 us", "send p50 us", "recv cpu us",
              "send alloc", "recv alloc", "received");
  for (auto* row : {&raw, &core}) {
    auto& m = *row;
    std::printf("%-28s %9.1f %9.1f %12.2f %12.2f %11.2f %11.2f %9.0f\n",
                row == &raw ? "raw seqpacket, blocking read" : "core", m["p50"], m["p99"], m["send_p50"], m["cpu_us"],
                m["send_allocs"], m["recv_allocs"], m["recv_n"]);
  }
  std::printf("goals:\n");
  goal("p50 ratio core/raw", core["p50"] / raw["p50"], 1.2, "x");
  goal("p99 ratio core/raw", core["p99"] / raw["p99"], 2.0, "x");
  goal("publish p50 minus raw write p50", core["send_p50"] - raw["send_p50"], 2.0, "us");
  goal("receiver CPU per message ratio core/raw", core["cpu_us"] / raw["cpu_us"], 2.0, "x");
  goal("allocations per message, publishing thread", core["send_allocs"], 0.0, "");
  goal("allocations per message, delivery thread", core["recv_allocs"], 0.0, "");
  std::printf("  whole processes (discovery rescans twice a second included): publisher %.3f, receiver %.3f per message\n",
              core["send_proc_allocs"], core["recv_proc_allocs"]);

  ::setenv("QUOR_RUNTIME_DIR", runtime.c_str(), 1);
  if (!quor::init("oneway_main", [] { quor::shutdown(); })) return 1;
  // Service round trips beside raw seqpacket round trips of the same size,
  // both blocking in read, back to back and paced at 500 Hz (threads asleep
  // between calls, as at a control loop's pace).
  const size_t svc_size = 64;
  for (const int64_t period : {int64_t{0}, int64_t{2000000}}) {
    auto rrt = rawRoundTrips(svc_size, 2000, period);
    auto crt = coreRoundTrips(2000, period);
    const char* pace = period ? "at 500 Hz" : "back to back";
    std::printf("service round trip (SetBool), %-12s p50 %8.1f us  p99 %8.1f us  (%zu calls)\n", pace,
                percentile(crt, 0.5), percentile(crt, 0.99), crt.size());
    std::printf("raw seqpacket round trip, %-16s p50 %8.1f us  p99 %8.1f us\n", pace, percentile(rrt, 0.5),
                percentile(rrt, 0.99));
    std::string what = std::string("service p50 ratio core/raw, ") + pace;
    goal(what.c_str(), percentile(crt, 0.5) / std::max(1e-9, percentile(rrt, 0.5)), 1.5, "x");
    what = std::string("service p99 ratio core/raw, ") + pace;
    goal(what.c_str(), percentile(crt, 0.99) / std::max(1e-9, percentile(rrt, 0.99)), 3.0, "x");
  }

  Child br = spawn({"core-big-recv", "-"});
  waitLine(br, "ready");
  Child bs = spawn({"core-big-send", "-"});
  auto bsend = finish(bs);
  auto big = finish(br);
  std::printf("1 MiB at 30 Hz one way         p50 %8.1f us  p99 %8.1f us  received %.0f of 90, publish p50 %.1f us\n",
              big["big_p50"], big["big_p99"], big["big_n"], bsend["big_send_p50"]);
  quor::shutdown();
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return 0;
}
