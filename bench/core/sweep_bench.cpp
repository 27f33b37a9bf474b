// Message size x fan-out sweep of the core beside two baselines written here,
// all measured in the same run and stamped the same way (the sender reads the
// monotonic clock just before it sends; a receiver once the message is its
// own: on entry to the core's callback, which the decoding precedes, or once
// a baseline has copied the message out):
//   raw   one UNIX stream socket pair per receiver; the sender writes the
//         whole message into each, the receiver reads it into its buffer
//   ring  a shared-memory ring of four slots with a futex: the sender copies
//         the message in once, each receiver copies it out once
// One sender process, K receiver processes, sensor_msgs/Image. Run by hand,
// pinned to two cores:
//   taskset -c A,B bin/quor_core_sweep [seconds per case] [SIZE,... [K,...]]
// (sizes in bytes at 500 Hz in place of the standard list, and fan-outs).
// Prints per case p50/p99 one way (all receivers, and the p50 of the slowest
// receiver), the receivers' CPU in percent of a core each and per message,
// what was received, and the core's ratios to both baselines.
#include <sensor_msgs/Image.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/core/peers.h"
#include "quor/os/quor.h"

namespace {

std::string g_self;
volatile sig_atomic_t g_stop = 0;

using namespace bench;  // clocks and peer processes (peers.h)

// Messages not counted at the start of a case.
constexpr long kWarmup = 10;

// A receiver's figures: one "lat" line per message after the warm-up, then
// its CPU time and wall time over them.
struct Recv {
  long n = 0;
  int64_t cpu0 = 0, wall0 = 0;
  std::vector<double> us;
  void onMessage(int64_t stamp) {
    const int64_t now = monoNs();
    if (++n == kWarmup) {
      cpu0 = cpuNs();
      wall0 = now;
    }
    if (n > kWarmup) us.push_back(static_cast<double>(now - stamp) / 1000.0);
  }
  void print() {
    const int64_t wall = monoNs() - wall0;
    std::printf("n %ld\ncpu_ns %lld\nwall_ns %lld\n", n, static_cast<long long>(n > kWarmup ? cpuNs() - cpu0 : 0),
                static_cast<long long>(n > kWarmup ? wall : 0));
    for (double v : us) std::printf("lat %.2f\n", v);
  }
};

// ------------------------------------------------------------ raw sockets

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Each message: 8 bytes of length, then the message (stamp in its first 8).
int rawRecv(int fd, size_t size) {
  Recv st;
  std::vector<uint8_t> buf(size + 8);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    uint64_t len = 0;
    if (!readAll(fd, reinterpret_cast<uint8_t*>(&len), 8) || len == 0 || len > buf.size()) break;
    if (!readAll(fd, buf.data(), len)) break;
    int64_t stamp;
    std::memcpy(&stamp, buf.data(), 8);
    st.onMessage(stamp);
  }
  st.print();
  return 0;
}

int rawSend(const std::vector<int>& fds, size_t size, double hz, long count) {
  std::vector<uint8_t> msg(size + 8, 0x5a);
  const uint64_t len = size;
  std::memcpy(msg.data(), &len, 8);
  int64_t next = monoNs();
  for (long i = 0; i < count; ++i) {
    const int64_t t0 = monoNs();
    std::memcpy(msg.data() + 8, &t0, 8);
    for (int fd : fds)
      if (!writeAll(fd, msg.data(), msg.size())) return 1;
    next += static_cast<int64_t>(1e9 / hz);
    sleepUntil(next);
  }
  const uint64_t end = 0;
  for (int fd : fds) writeAll(fd, reinterpret_cast<const uint8_t*>(&end), 8);
  return 0;
}

// ------------------------------------------------------------ shm ring

constexpr int kRingSlots = 4;
struct RingHead {
  std::atomic<uint32_t> seq;  // messages written; futex word
  std::atomic<uint32_t> done;
  uint64_t size;
  uint64_t length[kRingSlots];
};
size_t ringBytes(size_t size) { return 4096 + kRingSlots * size; }

void futexWait(std::atomic<uint32_t>* w, uint32_t v) {
  ::syscall(SYS_futex, w, FUTEX_WAIT, v, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* w) { ::syscall(SYS_futex, w, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

int ringRecv(int fd, size_t size) {
  void* p = ::mmap(nullptr, ringBytes(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 1;
  auto* head = static_cast<RingHead*>(p);
  const uint8_t* slots = static_cast<uint8_t*>(p) + 4096;
  std::vector<uint8_t> buf(size);
  Recv st;
  uint32_t seen = head->seq.load();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    uint32_t now = head->seq.load(std::memory_order_acquire);
    if (now == seen) {
      if (head->done.load()) break;
      futexWait(&head->seq, now);
      continue;
    }
    // The newest message (a slow reader skips, as a subscriber would).
    seen = now;
    const int slot = static_cast<int>((now - 1) % kRingSlots);
    const size_t len = head->length[slot];
    std::memcpy(buf.data(), slots + slot * size, len);
    int64_t stamp;
    std::memcpy(&stamp, buf.data(), 8);
    st.onMessage(stamp);
  }
  st.print();
  return 0;
}

int ringSend(int fd, size_t size, double hz, long count) {
  void* p = ::mmap(nullptr, ringBytes(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 1;
  auto* head = static_cast<RingHead*>(p);
  uint8_t* slots = static_cast<uint8_t*>(p) + 4096;
  std::vector<uint8_t> msg(size, 0x5a);
  int64_t next = monoNs();
  for (long i = 0; i < count; ++i) {
    const uint32_t seq = head->seq.load() + 1;
    const int slot = static_cast<int>((seq - 1) % kRingSlots);
    const int64_t t0 = monoNs();
    std::memcpy(msg.data(), &t0, 8);
    std::memcpy(slots + slot * size, msg.data(), size);
    head->length[slot] = size;
    head->seq.store(seq, std::memory_order_release);
    futexWake(&head->seq);
    next += static_cast<int64_t>(1e9 / hz);
    sleepUntil(next);
  }
  head->done = 1;
  futexWake(&head->seq);
  return 0;
}

// ------------------------------------------------------------ the core

int coreRecv(size_t size, long count) {
  Recv st;
  std::atomic<long> seen{0};
  quor::Subscriber<quor::sensor_msgs::Image> sub("/bench/sweep", [&](const quor::sensor_msgs::Image& m) {
    st.onMessage(static_cast<int64_t>(m.header.stamp.toNSec()));
    if (m.data.size() != size) std::abort();
    seen.store(st.n, std::memory_order_release);
  });
  quor::nh()->subscribe(sub, false, false, 10);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop && seen.load(std::memory_order_acquire) < count) quor::Duration(0.01).wallSleep();
  sub.setEnabled(false);
  quor::Duration(0.05).wallSleep();
  st.print();
  return 0;
}

int coreSend(size_t size, double hz, long count, int subs) {
  auto pub = quor::nh::advertise<quor::sensor_msgs::Image>("/bench/sweep", false, 10);
  while (!g_stop && pub->getNumSubscribers() < subs) quor::Duration(0.001).wallSleep();
  quor::Duration(0.3).wallSleep();
  quor::sensor_msgs::Image img;
  img.encoding = "bgr8";
  img.height = 1;
  img.width = static_cast<uint32_t>(size / 3);
  img.step = static_cast<uint32_t>(size);
  img.data.assign(size, 0x5a);
  std::vector<double> us;
  const int64_t cpu0 = cpuNs();
  int64_t next = monoNs();
  for (long i = 0; i < count && !g_stop; ++i) {
    img.header.seq = static_cast<uint32_t>(i);
    const int64_t t0 = monoNs();
    img.header.stamp = quor::Time().fromNSec(static_cast<uint64_t>(t0));
    pub->publish(img);
    us.push_back(static_cast<double>(monoNs() - t0) / 1000.0);
    next += static_cast<int64_t>(1e9 / hz);
    sleepUntil(next);
  }
  std::printf("send_p50 %.2f\nsend_cpu_us %.2f\n", percentile(us, 0.5),
              static_cast<double>(cpuNs() - cpu0) / 1000.0 / static_cast<double>(std::max<long>(1, count)));
  return 0;
}

int peerMain(char** argv) {
  const std::string mode = argv[2];
  const size_t size = std::strtoul(argv[3], nullptr, 10);
  const double hz = std::atof(argv[4]);
  const long count = std::atol(argv[5]);
  const std::string arg = argv[6];
  if (mode == "raw-recv") return rawRecv(std::atoi(arg.c_str()), size);
  if (mode == "raw-send") {
    std::vector<int> fds;
    std::istringstream in(arg);
    std::string f;
    while (std::getline(in, f, ',')) fds.push_back(std::atoi(f.c_str()));
    return rawSend(fds, size, hz, count);
  }
  if (mode == "ring-recv") return ringRecv(std::atoi(arg.c_str()), size);
  if (mode == "ring-send") return ringSend(std::atoi(arg.c_str()), size, hz, count);
  if (!quor::init("sweep_" + mode + "_" + std::to_string(::getpid()), [] { g_stop = 1; })) return 1;
  int rc = 2;
  if (mode == "core-recv") rc = coreRecv(size, count);
  if (mode == "core-send") rc = coreSend(size, hz, count, std::atoi(arg.c_str()));
  std::fflush(stdout);
  quor::shutdown();
  return rc;
}

// ------------------------------------------------------------ orchestration

Child spawn(const std::vector<std::string>& args, const std::vector<int>& keep = {}) {
  return bench::spawn(g_self, args, keep);
}

// Reads the child's output to its end; "key value" lines, "lat" ones kept apart.
struct Output {
  std::map<std::string, double> v;
  std::vector<double> lat;
};
Output finish(Child& c) {
  bench::drain(c);
  Output out;
  std::istringstream in(c.text);
  std::string key;
  double value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "lat") {
      out.lat.push_back(value);
    } else {
      out.v[key] = value;
    }
  }
  return out;
}

struct Result {
  double p50 = 0, p99 = 0, worst_p50 = 0;
  double cpu_pct = 0;  // per receiver, percent of a core
  double cpu_us = 0;   // per receiver and message
  double received = 0;  // per receiver, share of what was sent after the warm-up
  double send_p50 = 0;
};

Result summarise(std::vector<Output>& recvs, long count) {
  Result r;
  std::vector<double> all;
  double cpu = 0, wall = 0, n = 0;
  for (auto& o : recvs) {
    all.insert(all.end(), o.lat.begin(), o.lat.end());
    r.worst_p50 = std::max(r.worst_p50, percentile(o.lat, 0.5));
    cpu += o.v["cpu_ns"];
    wall += o.v["wall_ns"];
    n += static_cast<double>(o.lat.size());
  }
  r.p50 = percentile(all, 0.5);
  r.p99 = percentile(all, 0.99);
  r.cpu_pct = wall > 0 ? 100.0 * cpu / wall : 0;
  r.cpu_us = n > 0 ? cpu / 1000.0 / n : 0;
  r.received = n / static_cast<double>(recvs.size()) / static_cast<double>(count - kWarmup);
  return r;
}

std::vector<std::string> args(const char* mode, size_t size, double hz, long count, const std::string& extra) {
  return {mode, std::to_string(size), std::to_string(hz), std::to_string(count), extra};
}

Result runRaw(size_t size, int k, double hz, long count) {
  std::vector<Child> rs;
  std::vector<int> send_fds;
  std::string list;
  for (int i = 0; i < k; ++i) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    int big = 8 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    rs.push_back(spawn(args("raw-recv", size, hz, count, std::to_string(sv[0])), {sv[0]}));
    ::close(sv[0]);
    waitLine(rs.back(), "ready");
    send_fds.push_back(sv[1]);
    list += (list.empty() ? "" : ",") + std::to_string(sv[1]);
  }
  Child s = spawn(args("raw-send", size, hz, count, list), send_fds);
  for (int fd : send_fds) ::close(fd);
  finish(s);
  std::vector<Output> outs;
  for (auto& r : rs) outs.push_back(finish(r));
  return summarise(outs, count);
}

Result runRing(size_t size, int k, double hz, long count) {
  int fd = ::memfd_create("sweep-ring", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(ringBytes(size))) != 0) std::abort();
  std::vector<Child> rs;
  for (int i = 0; i < k; ++i) {
    rs.push_back(spawn(args("ring-recv", size, hz, count, std::to_string(fd)), {fd}));
    waitLine(rs.back(), "ready");
  }
  Child s = spawn(args("ring-send", size, hz, count, std::to_string(fd)), {fd});
  ::close(fd);
  finish(s);
  std::vector<Output> outs;
  for (auto& r : rs) outs.push_back(finish(r));
  return summarise(outs, count);
}

Result runCore(size_t size, int k, double hz, long count) {
  std::vector<Child> rs;
  for (int i = 0; i < k; ++i) {
    rs.push_back(spawn(args("core-recv", size, hz, count, "-")));
    waitLine(rs.back(), "ready");
  }
  Child s = spawn(args("core-send", size, hz, count, std::to_string(k)));
  auto sent = finish(s);
  // Receivers that lost some wait for more: they are told to stop once the
  // last messages had time to arrive.
  ::usleep(500000);
  for (auto& r : rs) ::kill(r.pid, SIGTERM);
  std::vector<Output> outs;
  for (auto& r : rs) outs.push_back(finish(r));
  Result res = summarise(outs, count);
  res.send_p50 = sent.v["send_p50"];
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 6 && std::string(argv[1]) == "--peer") return peerMain(argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char tmpl[] = "/tmp/quorsweep.XXXXXX";
  const std::string runtime = ::mkdtemp(tmpl);
  ::setenv("QUOR_RUNTIME_DIR", runtime.c_str(), 1);

  struct Size {
    size_t bytes;
    double hz;
  };
  std::vector<Size> sizes = {{64, 1000}, {1024, 1000}, {60 << 10, 500}, {64 << 10, 500}, {1 << 20, 100}, {6 << 20, 30}};
  std::vector<int> fanouts = {1, 4, 16};
  auto list = [](const char* text) {
    std::vector<size_t> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::strtoul(item.c_str(), nullptr, 10));
    return out;
  };
  if (argc > 2) {
    sizes.clear();
    for (size_t b : list(argv[2])) sizes.push_back(Size{b, 500});
  }
  if (argc > 3) {
    fanouts.clear();
    for (size_t k : list(argv[3])) fanouts.push_back(static_cast<int>(k));
  }
  std::printf("sensor_msgs/Image one way, one sender, K receivers; latency in us, CPU per receiver\n");
  std::printf("%-8s %3s %5s | %-5s %9s %9s %10s %8s %9s %6s | %s\n", "size", "K", "Hz", "path", "p50", "p99",
              "worst p50", "cpu %", "cpu us/m", "recv", "core/raw core/ring (p50, cpu)");
  for (const auto& sz : sizes) {
    for (int k : fanouts) {
      const long count = std::max<long>(kWarmup + 50, static_cast<long>(seconds * sz.hz));
      Result raw = runRaw(sz.bytes, k, sz.hz, count);
      Result ring = runRing(sz.bytes, k, sz.hz, count);
      Result core = runCore(sz.bytes, k, sz.hz, count);
      const std::string name = sz.bytes >= (1 << 20)   ? std::to_string(sz.bytes >> 20) + " MiB"
                               : sz.bytes >= (1 << 10) ? std::to_string(sz.bytes >> 10) + " KiB"
                                                       : std::to_string(sz.bytes) + " B";
      for (auto* r : {&raw, &ring, &core}) {
        const char* path = r == &raw ? "raw" : r == &ring ? "ring" : "core";
        std::printf("%-8s %3d %5.0f | %-5s %9.1f %9.1f %10.1f %8.1f %9.1f %5.0f%% |", name.c_str(), k, sz.hz, path,
                    r->p50, r->p99, r->worst_p50, r->cpu_pct, r->cpu_us, 100.0 * r->received);
        if (r == &core)
          std::printf(" p50 %.2fx %.2fx, cpu %.2fx %.2fx, publish p50 %.1f us", core.p50 / raw.p50, core.p50 / ring.p50,
                      core.cpu_us / raw.cpu_us, core.cpu_us / ring.cpu_us, core.send_p50);
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return 0;
}
