// Robot manager figures against the real program:
//   - "request_sid" round trips per second on one API connection;
//   - console latency from a command printing a line to the client reading
//     it (p50/p99; includes the pipe read, the queue and the wire);
//   - console throughput of a command printing as fast as it can, with the
//     number of frames the queue dropped.
// Runs as root: it moves itself into a new network namespace first, so the
// fixed ports are private and nothing leaves the loopback interface.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvex/testing/ws_client.h"
#include "quor/testing/netns.h"

namespace {

double nowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long wallNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string readAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int sidOf(const std::string& reply) {
  const size_t p = reply.find("\"sid\":");
  return p == std::string::npos ? -1 : std::atoi(reply.c_str() + p + 6);
}

std::string request(const std::string& title, const std::string& data) {
  return "{\"accid\":\"\",\"title\":\"" + title + "\",\"guid\":\"b\",\"timestamp\":1,\"data\":" + data + "}";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !quortest::privateNetwork()) {
    std::fprintf(stderr, "bench_dorvex needs root (it runs in its own network namespace)\n");
    return 1;
  }
  char tmpl[] = "/tmp/dorvexbench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* sub : {"/install", "/install/etc", "/imptdata", "/run"}) ::mkdir((dir + sub).c_str(), 0700);
  const std::string log = dir + "/dorvex.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUOR_ROOT", (dir + "/install").c_str(), 1);
    ::setenv("QUOR_IMPTDATA", (dir + "/imptdata").c_str(), 1);
    ::setenv("QUOR_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("DORVEX_AUTH", "0", 1);
    ::setenv("QUOR_LOG_SCREEN", "1", 1);
    ::setenv("QUOR_LOG_LEVEL", "3", 1);
    const std::string path = std::string(DORVEX_SOURCE_DIR) + "/sim/robot_cmds:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(DORVEX_BIN, "dorvex", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    dorvex_test::WsClient probe;
    if (probe.connect(10000) && true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dorvex_test::WsClient api;
  if (!api.connect(10000)) {
    std::fprintf(stderr, "dorvex did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::string reply;

  // 1. request_sid round trips.
  const int kTrips = 5000;
  int sid = -1;
  const double t0 = nowS();
  for (int i = 0; i < kTrips; ++i) {
    api.send(request("request_sid", "{}"));
    if (!api.next(reply, 5)) break;
    sid = sidOf(reply);
  }
  const double trips = kTrips / (nowS() - t0);
  std::printf("request_sid round trips: %.0f /s (%d on one connection)\n", trips, kTrips);

  dorvex_test::WsClient con;
  con.connect(10001);
  con.send(std::to_string(sid));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto run = [&](const std::string& cmd) {
    api.send(request("request_operation", "{\"sid\":" + std::to_string(sid) + ",\"cmd\":" + quoted(cmd) + "}"));
    api.next(reply, 5);
  };

  // 2. Latency: 300 lines, each carrying the wall-clock time it was printed.
  run("i=0; while [ $i -lt 300 ]; do date +%s%N; sleep 0.005; i=$((i+1)); done");
  std::vector<double> lat;
  std::string frame;
  while (lat.size() < 300 && con.next(frame, 3)) {
    const long long now = wallNs();
    std::istringstream in(frame);
    for (long long printed; in >> printed;) lat.push_back((now - printed) / 1e6);
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty())
    std::printf("console print-to-client latency: p50 %.3f ms, p99 %.3f ms (%zu lines)\n", lat[lat.size() / 2],
                lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], lat.size());

  // 3. Throughput: 64 MiB as fast as the command can print it.
  const size_t total = 64u << 20;
  run("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; printf END");
  size_t bytes = 0, frames = 0;
  const double t1 = nowS();
  double last = t1;
  while (con.next(frame, 2)) {
    bytes += frame.size();
    ++frames;
    last = nowS();
    if (frame.size() >= 3 && frame.compare(frame.size() - 3, 3, "END") == 0) break;
  }
  con.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string text = readAll(log);
  unsigned long long dropped = 0;
  const size_t p = text.find(" frames dropped in all");
  if (p != std::string::npos) {
    const size_t b = text.rfind(' ', p - 1);
    dropped = std::strtoull(text.c_str() + b + 1, nullptr, 10);
  }
  std::printf("console throughput: %.1f MiB/s to the client (%zu frames, %.1f of %.1f MiB delivered), %llu frames dropped\n",
              bytes / (last - t1) / 1048576.0, frames, bytes / 1048576.0, total / 1048576.0, dropped);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string rm = "rm -rf " + dir;
  (void)!std::system(rm.c_str());
  return 0;
}
