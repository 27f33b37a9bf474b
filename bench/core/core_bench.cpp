// Transport figures of the core between two processes: one-way latency of a
// 12-joint JointCmd at 2 kHz beside a raw UNIX-socket ping-pong baseline
// measured in the same run, the cost of publish() to its caller, and a
// 1 MiB message at 30 Hz. The peer process is this program re-executed.
#include <benchmark/benchmark.h>
#include <controller_msgs/JointCmd.h>
#include <sensor_msgs/CompressedImage.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/os/test/joint_cmd_sample.h"
#include "quor/os/quor.h"

namespace {

std::string g_self;
std::string g_runtime;

int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

using quortest::jointCmd;

quor::Time stampNow() { return quor::Time().fromNSec(static_cast<uint64_t>(monoNs())); }

pid_t spawnPeer(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(g_self.c_str()), const_cast<char*>("--peer")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(g_self.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void stopPeer(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

struct Latencies {
  std::mutex m;
  std::condition_variable c;
  std::vector<double> us;
  void add(double v) {
    std::lock_guard<std::mutex> l(m);
    us.push_back(v);
    c.notify_all();
  }
  bool wait(size_t n, double seconds) {
    std::unique_lock<std::mutex> l(m);
    return c.wait_for(l, std::chrono::duration<double>(seconds), [&] { return us.size() >= n; });
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& us, size_t expected) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["received"] = static_cast<double>(us.size());
  state.counters["lost"] = static_cast<double>(expected - std::min(expected, us.size()));
}

// ------------------------------------------------------------------ peers

volatile sig_atomic_t g_peer_stop = 0;

int peerMain(int argc, char** argv) {
  std::string mode = argv[2];
  if (mode == "echo") {
    int fd = std::atoi(argv[3]);
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return 0;
      if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) return 1;
    }
  }
  quor::init("bench_peer", [] { g_peer_stop = 1; });
  if (mode == "pub-joint" || mode == "pub-big") {
    const long count = std::atol(argv[3]);
    const double hz = std::atof(argv[4]);
    const size_t size = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
    std::shared_ptr<quor::Publisher> pub;
    if (mode == "pub-joint") {
      pub = quor::nh::advertise<quor::controller_msgs::JointCmd>("/bench/joint", false, 50);
    } else {
      pub = quor::nh::advertise<quor::sensor_msgs::CompressedImage>("/bench/big", false, 5);
    }
    while (!g_peer_stop && pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
    quor::Duration(0.2).wallSleep();
    auto cmd = jointCmd(0);
    quor::sensor_msgs::CompressedImage big;
    big.format = "raw";
    big.data.assign(size, 0x5a);
    quor::Rate rate(hz);
    for (long i = 1; i <= count && !g_peer_stop; ++i) {
      if (mode == "pub-joint") {
        cmd.header.seq = static_cast<uint32_t>(i);
        cmd.header.stamp = stampNow();
        pub->publish(cmd);
      } else {
        big.header.seq = static_cast<uint32_t>(i);
        big.header.stamp = stampNow();
        pub->publish(big);
      }
      rate.sleep();
    }
  } else if (mode == "sub-joint") {
    quor::Subscriber<quor::controller_msgs::JointCmd> sub("/bench/cost",
                                                           [](const quor::controller_msgs::JointCmd&) {});
    quor::nh()->subscribe(sub, false, false, -1);
    while (!g_peer_stop) quor::Duration(0.01).wallSleep();
    return 0;
  }
  while (!g_peer_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

// ------------------------------------------------------------- benchmarks

// Baseline: 2 kHz ping-pong of a JointCmd-sized buffer over a socket pair
// with a peer process that echoes; one way is half the round trip.
void BM_RawUnixSocketPingPong(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);  // the peer must see end-of-file
  const size_t size = jointCmd(1).serializedLength() + quor::CALLER_ID_SIZE;
  pid_t peer = spawnPeer({"echo", std::to_string(sv[1])});
  ::close(sv[1]);
  std::vector<char> out(size, 1), in(size);
  std::vector<double> us;
  for (auto _ : state) {
    quor::Rate rate(2000);
    for (int i = 0; i < 4000; ++i) {
      int64_t t0 = monoNs();
      if (::write(sv[0], out.data(), size) != static_cast<ssize_t>(size)) break;
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(sv[0], in.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      us.push_back((monoNs() - t0) / 2000.0);
      rate.sleep();
    }
  }
  ::close(sv[0]);
  int status;
  ::waitpid(peer, &status, 0);
  report(state, us, us.size());
}

// JointCmd from a peer process at 2 kHz, stamped with the monotonic clock at
// publish and compared when the callback runs here.
void BM_JointCmdOneWay2kHz(benchmark::State& state) {
  const long count = 4000;
  Latencies lat;
  quor::Subscriber<quor::controller_msgs::JointCmd> sub(
      "/bench/joint", [&](const quor::controller_msgs::JointCmd& m) {
        lat.add((monoNs() - static_cast<int64_t>(m.header.stamp.toNSec())) / 1000.0);
      });
  quor::nh()->subscribe(sub, false, false, -1);
  for (auto _ : state) {
    pid_t peer = spawnPeer({"pub-joint", std::to_string(count), "2000"});
    lat.wait(count, 30);
    stopPeer(peer);
  }
  report(state, lat.us, count);
}

// What publish() costs its caller at 2 kHz with a subscriber in another process.
void BM_PublishCostToCaller(benchmark::State& state) {
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>("/bench/cost", false, 50);
  pid_t peer = spawnPeer({"sub-joint"});
  while (pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
  auto cmd = jointCmd(1);
  std::vector<double> us;
  for (auto _ : state) {
    quor::Rate rate(2000);
    for (int i = 0; i < 4000; ++i) {
      cmd.header.seq = static_cast<uint32_t>(i);
      int64_t t0 = monoNs();
      pub->publish(cmd);
      us.push_back((monoNs() - t0) / 1000.0);
      rate.sleep();
    }
  }
  stopPeer(peer);
  report(state, us, us.size());
}

// The same with the subscriber in this process (no socket on the way).
void BM_PublishCostInProcess(benchmark::State& state) {
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>("/bench/local", false, 50);
  quor::Subscriber<quor::controller_msgs::JointCmd> sub("/bench/local", [](const quor::controller_msgs::JointCmd&) {});
  quor::nh()->subscribe(sub, false, false, -1);
  auto cmd = jointCmd(1);
  std::vector<double> us;
  for (auto _ : state) {
    quor::Rate rate(2000);
    for (int i = 0; i < 4000; ++i) {
      int64_t t0 = monoNs();
      pub->publish(cmd);
      us.push_back((monoNs() - t0) / 1000.0);
      rate.sleep();
    }
  }
  report(state, us, us.size());
}

// 1 MiB messages from a peer process at 30 Hz for 3 s.
void BM_OneMiBAt30Hz(benchmark::State& state) {
  const long count = 90;
  Latencies lat;
  quor::Subscriber<quor::sensor_msgs::CompressedImage> sub(
      "/bench/big", [&](const std::shared_ptr<const quor::sensor_msgs::CompressedImage>& m) {
        if (m->data.size() == (1u << 20))
          lat.add((monoNs() - static_cast<int64_t>(m->header.stamp.toNSec())) / 1000.0);
      });
  quor::nh()->subscribe(sub, false, false, -1);
  for (auto _ : state) {
    pid_t peer = spawnPeer({"pub-big", std::to_string(count), "30", std::to_string(1u << 20)});
    lat.wait(count, 30);
    stopPeer(peer);
  }
  report(state, lat.us, count);
}

BENCHMARK(BM_RawUnixSocketPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JointCmdOneWay2kHz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishCostToCaller)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishCostInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneMiBAt30Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 2 && std::string(argv[1]) == "--peer") return peerMain(argc, argv);
  char tmpl[] = "/tmp/quorbench.XXXXXX";
  g_runtime = ::mkdtemp(tmpl);
  ::setenv("QUOR_RUNTIME_DIR", g_runtime.c_str(), 1);
  quor::init("core_bench", [] { quor::shutdown(); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quor::shutdown();
  std::filesystem::remove_all(g_runtime);
  return 0;
}
