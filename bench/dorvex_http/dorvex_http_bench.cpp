// Robot manager HTTP figures against the real program:
//   - 200 concurrent clients asking "/get_robot_info" and "/get_sn": every
//     request answered, p50/p99 latency, requests per second;
//   - one 200 MiB upload into a tmpfs /tmp: MB/s and the growth of dorvex's
//     resident memory (current and peak).
// Runs as root: it moves itself into new network and mount namespaces first
// (loopback only, a fresh tmpfs on /tmp), so nothing touches the machine.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvex/testing/http_client.h"
#include "quor/testing/netns.h"

namespace {

bool isolate() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1g") != 0) return false;
  return quortest::privateNetwork();
}

double nowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !isolate()) {
    std::fprintf(stderr, "bench_dorvex_http needs root (it runs in its own namespaces)\n");
    return 1;
  }
  char tmpl[] = "/tmp/dorvexbench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* sub : {"/install", "/install/etc", "/imptdata", "/run"}) ::mkdir((dir + sub).c_str(), 0700);
  {
    std::ofstream sn(dir + "/imptdata/sn.yaml");
    sn << "sn: PF_KEST1A_0001\n";
  }
  const std::string log = dir + "/dorvex.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUOR_ROOT", (dir + "/install").c_str(), 1);
    ::setenv("QUOR_IMPTDATA", (dir + "/imptdata").c_str(), 1);
    ::setenv("QUOR_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("DORVEX_AUTH", "0", 1);
    ::setenv("QUOR_LOG_LEVEL", "3", 1);
    const std::string path = std::string(DORVEX_SOURCE_DIR) + "/sim/robot_cmds:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(DORVEX_BIN, "dorvex", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    const int fd = dorvex_test::httpConnect();
    if (fd >= 0) {
      ::close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!up) {
    std::fprintf(stderr, "dorvex did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // first robot information cycle

  // 200 clients at once, 25 requests each, alternating the two endpoints.
  constexpr int kClients = 200, kEach = 25;
  std::vector<double> lat;
  std::mutex lat_mutex;
  std::atomic<int> answered{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      std::vector<double> mine;
      for (int i = 0; i < kEach; ++i) {
        const char* path = (i + c) % 2 ? "/get_robot_info" : "/get_sn";
        const double t0 = nowS();
        const std::string r = dorvex_test::rawExchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        const double dt = nowS() - t0;
        if (r.compare(0, 17, "HTTP/1.0 200 OK\r\n") == 0) {
          ++answered;
          mine.push_back(dt);
        } else {
          ++failed;
        }
      }
      std::lock_guard<std::mutex> lock(lat_mutex);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  const double t0 = nowS();
  go = true;
  for (auto& t : clients) t.join();
  const double span = nowS() - t0;
  std::printf("concurrent: %d clients x %d requests: %d answered, %d failed\n", kClients, kEach, answered.load(),
              failed.load());
  std::printf("concurrent: p50 %.2f ms, p99 %.2f ms, %.0f requests/s (goal p99 < 100 ms)\n", pct(lat, 0.5) * 1e3,
              pct(lat, 0.99) * 1e3, answered.load() / span);

  // One 200 MiB upload, sent as fast as the socket takes it.
  const size_t kSize = 200u << 20;
  std::string piece(1u << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const std::string head_part = std::string("--") + dorvex_test::kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = std::string("\r\n--") + dorvex_test::kBoundary + "--\r\n";
  const size_t body_len = head_part.size() + kSize + tail.size();
  const std::string head = std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=") +
                           dorvex_test::kBoundary + "\r\nContent-Length: " + std::to_string(body_len) + "\r\n\r\n";
  const long rss0 = statusKiB(pid, "VmRSS:");
  long rss_max = rss0;
  const int fd = dorvex_test::httpConnect();
  const double u0 = nowS();
  dorvex_test::sendBytes(fd, head + head_part);
  for (size_t sent = 0; sent < kSize; sent += piece.size()) {
    dorvex_test::sendBytes(fd, piece);
    if ((sent >> 20) % 16 == 0) rss_max = std::max(rss_max, statusKiB(pid, "VmRSS:"));
  }
  dorvex_test::sendBytes(fd, tail);
  const std::string reply = dorvex_test::readToClose(fd, 120);
  const double u1 = nowS();
  ::close(fd);
  rss_max = std::max(rss_max, statusKiB(pid, "VmRSS:"));
  struct stat st {};
  ::stat("/tmp/big.bin", &st);
  std::printf("upload: %zu MiB in %.2f s: %.1f MB/s (goal > 100 MB/s); reply %s; file %lld bytes\n", kSize >> 20,
              u1 - u0, static_cast<double>(kSize) / 1e6 / (u1 - u0),
              reply.compare(0, 17, "HTTP/1.0 200 OK\r\n") == 0 ? "200" : "NOT 200",
              static_cast<long long>(st.st_size));
  std::printf("upload: dorvex RSS %ld KiB before, %ld KiB highest sampled, growth %ld KiB (goal < 16 MiB)\n", rss0,
              rss_max, rss_max - rss0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
