// SDK server figures:
//   1. building and queueing one "notify_imu" (the IMU handler of a
//      connection, in process; the envelope reads the serial number);
//   2. request-to-Joy latency on loopback against the real program: a
//      "request_emgy_stop" sent until its press arrives on "/joystick" (the
//      one motion request that no rate limit holds back);
//   3. "notify_imu" at 1 kHz to 4 reading clients: frames received per
//      client and frames dropped.
// Runs as root: it moves itself into a new network namespace first.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <sensor_msgs/Joy.h>

#include "quor/os/quor.h"
#include "robotkit/signal.h"
#include "signaling/websocket.h"
#include "dorvex/testing/ws_client.h"
#include "quor/testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string readAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* kSn = "WF_KEST1A_0001";

std::string request(const std::string& title, const std::string& data) {
  return std::string("{\"accid\":\"") + kSn + "\",\"title\":\"" + title +
         "\",\"guid\":\"b\",\"timestamp\":1,\"data\":" + data + "}";
}

void imuHandler() {
  quor::controller_msgs::IMUData imu;
  for (int i = 0; i < 3; ++i) imu.euler[i] = 0.1 * i;
  for (int i = 0; i < 4; ++i) imu.quat[i] = 0.2 * i;
  const int kBatches = 200, kPerBatch = 100;  // 100: the ring's size
  std::vector<double> per;
  for (int b = 0; b < kBatches; ++b) {
    auto queue = std::make_shared<wsq::FrameQueue>(nullptr, nullptr);
    auto conn = std::make_shared<signaling::Websocket::PerSocketData>(queue);
    conn->enableImu(true);
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerBatch; ++i) {
      imu.acc[0] = i;
      conn->onImu(imu);
    }
    per.push_back(us(Clock::now() - t0) / kPerBatch);
    if (queue->queued() != static_cast<size_t>(kPerBatch - 1) && queue->queued() != static_cast<size_t>(kPerBatch))
      std::fprintf(stderr, "queued %zu\n", queue->queued());
  }
  std::sort(per.begin(), per.end());
  std::printf("notify_imu build+queue: median %.2f us, best %.2f us per frame (goal < 20 us)\n",
              per[per.size() / 2], per[0]);
  const auto t1 = Clock::now();
  const int kAccid = 2000;
  for (int i = 0; i < kAccid; ++i) (void)robotkit::getRobotAccid();
  std::printf("  of which the serial number read: %.2f us per envelope\n", us(Clock::now() - t1) / kAccid);
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !quortest::privateNetwork()) {
    std::fprintf(stderr, "bench_signaling needs root (its own network namespace)\n");
    return 1;
  }
  char tmpl[] = "/tmp/sigbench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* d : {"/imptdata", "/run", "/root"}) ::mkdir((dir + d).c_str(), 0700);
  std::ofstream(dir + "/imptdata/sn.yaml") << "sn: " << kSn << "\n";
  ::setenv("QUOR_IMPTDATA", (dir + "/imptdata").c_str(), 1);
  ::setenv("QUOR_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ::setenv("QUOR_ROOT", (dir + "/root").c_str(), 1);

  // The serial number is cached once its file is a little older.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  imuHandler();

  const std::string log = dir + "/signaling.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("IS_SIM", "1", 1);
    ::setenv("QUOR_LOG_SCREEN", "1", 1);
    ::setenv("QUOR_LOG_LEVEL", "3", 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(SIGNALING_BIN, "signaling", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  quor::init("signaling_bench", [] {}, 0, "127.0.0.1", true);
  std::atomic<int> joys{0};
  std::atomic<int64_t> last_joy_ns{0};
  quor::Subscriber<quor::sensor_msgs::Joy> joy_sub("/joystick", [&](const quor::sensor_msgs::Joy& j) {
    bool any = false;
    for (auto b : j.buttons) any = any || b;
    if (!any) return;
    last_joy_ns = Clock::now().time_since_epoch().count();
    ++joys;
  });
  quor::nh()->subscribe(joy_sub, false, true, -1);
  quor::Publisher imu_pub("/ImuData", quor::controller_msgs::IMUData());
  quor::nh()->advertise(imu_pub, false, 1000);

  dorvex_test::WsClient api;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = api.connect(5000);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "signaling did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  // The program's publisher reaches our subscriber.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // 2. Request-to-Joy latency.
  std::vector<double> lat;
  std::string frame;
  for (int i = 0; i < 1000; ++i) {
    const int before = joys.load();
    const auto t0 = Clock::now();
    api.send(request("request_emgy_stop", "{}"));
    while (joys.load() == before && Clock::now() - t0 < std::chrono::seconds(2)) std::this_thread::yield();
    if (joys.load() == before) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::duration(last_joy_ns.load()) -
                                                             t0.time_since_epoch())
                      .count());
    api.next(frame, 1);  // the reply
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty())
    std::printf("request-to-Joy latency: p50 %.3f ms, p99 %.3f ms (%zu requests; goal p99 < 5 ms)\n",
                lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], lat.size());
  api.close();

  // 3. notify_imu at 1 kHz to 4 reading clients.
  const int kClients = 4;
  const double kSeconds = 5;
  std::vector<int> got(kClients, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      dorvex_test::WsClient ws;
      if (!ws.connect(5000)) return;
      ws.send(request("request_enable_imu", "{\"enable\":true}"));
      std::string f;
      ws.next(f, 2);
      ++ready;
      for (;;) {
        if (!ws.next(f, 1.0)) {
          if (done.load()) break;
          continue;
        }
        if (f.find("notify_imu") != std::string::npos) ++got[c];
      }
    });
  }
  while (ready.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quor::controller_msgs::IMUData imu;
  const int kSent = static_cast<int>(kSeconds * 1000);
  auto next = Clock::now();
  for (int i = 0; i < kSent; ++i) {
    imu.imustamp = i;
    imu.euler[0] = i;
    imu_pub.publish(imu);
    next += std::chrono::microseconds(1000);
    std::this_thread::sleep_until(next);
  }
  done = true;
  for (auto& t : readers) t.join();
  const std::string text = readAll(log);
  const bool dropped = text.find("ringbuffer dropping") != std::string::npos;
  std::printf("notify_imu at 1 kHz for %.0f s to %d clients: sent %d, received", kSeconds, kClients, kSent);
  for (int c = 0; c < kClients; ++c) std::printf(" %d", got[c]);
  std::printf("; drop line in the log: %s\n", dropped ? "yes" : "no");

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  quor::shutdown();
  std::string rm = "rm -rf " + dir;
  (void)!std::system(rm.c_str());
  return 0;
}
