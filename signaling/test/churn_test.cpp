// Connection churn: threads, descriptors, subscriptions and memory return
// to their starting level. Also built with AddressSanitizer and
// ThreadSanitizer, where the program itself runs instrumented.
#include <arpa/inet.h>
#include <errno.h>

#include "fixture.h"
#include "quor/testing/sanitizer.h"

namespace sigtest {
namespace {

class Churn : public testing::Test {
 protected:
  void SetUp() override { SIG_SKIP_UNLESS_ISOLATED(); }
};

// A bare websocket handshake; the socket closes with a reset when asked.
bool handshakeAndClose(bool reset) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: zelk-api\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  struct timeval tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // the test process was stopped a moment
    if (n <= 0) ok = false;
    else got.append(buf, static_cast<size_t>(n));
  }
  ok = ok && got.find(" 101 ") != std::string::npos;
  if (reset) {
    struct linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    const unsigned char close_frame[6] = {0x88, 0x80, 1, 2, 3, 4};
    (void)!::send(fd, close_frame, sizeof close_frame, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

// Fewer cycles in the sanitizer builds, which run the program instrumented.
int churnCycles() { return timeScale() > 1 ? 120 : 500; }

TEST_F(Churn, LeavesNothingBehind) {
  SigProc proc(Vars{{"IS_SIM", "1"}, {"QUOR_LOG_LEVEL", "3"}});
  ASSERT_TRUE(proc.ready());
  // One connection first, so that everything made once per process exists.
  ASSERT_TRUE(handshakeAndClose(false));
  auto settled = [&](long threads, long fds, int subs) {
    return eventually(
        [&] {
          return proc.threads() == threads && proc.fds() == fds &&
                 peers().imu_pub.getNumSubscribers() == subs && peers().odom_pub.getNumSubscribers() == subs;
        },
        5);
  };
  // Baseline once threads and descriptors hold still for half a second
  // (an instrumented program settles slowly).
  long threads0 = -1, fds0 = -1;
  for (int i = 0; i < 40; ++i) {
    const long t = proc.threads(), f = proc.fds();
    std::this_thread::sleep_for(500ms);
    if (t == proc.threads() && f == proc.fds() && peers().imu_pub.getNumSubscribers() == 0) {
      threads0 = t;
      fds0 = f;
      break;
    }
  }
  ASSERT_GT(threads0, 0) << "the program never settled";
  const int diag_subs0 = peers().diag_pub.getNumSubscribers();
  // Warm up the allocator before taking the memory baseline.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(handshakeAndClose(i % 3 == 0));
  ASSERT_TRUE(settled(threads0, fds0, 0));
  const long rss0 = proc.rssKiB();

  // Some connections stay open a moment so that their producers run.
  Sdk held;
  ASSERT_TRUE(held.connect());
  EXPECT_EQ(held.call("request_enable_imu", "{\"enable\":true}"), "success");
  // Matching across processes takes a moment.
  EXPECT_TRUE(eventually([] { return peers().imu_pub.getNumSubscribers() == 1; }, 5));
  const int n = churnCycles();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(handshakeAndClose(i % 4 == 0)) << "cycle " << i;
    if (i % 50 == 0) peers().imu_pub.publish(quor::controller_msgs::IMUData());
  }
  held.close();
  EXPECT_TRUE(settled(threads0, fds0, 0)) << "threads " << proc.threads() << "/" << threads0 << " fds "
                                           << proc.fds() << "/" << fds0 << " imu subscribers "
                                           << peers().imu_pub.getNumSubscribers();
  EXPECT_EQ(peers().diag_pub.getNumSubscribers(), diag_subs0);
  const long rss1 = proc.rssKiB();
#ifndef QUOR_TEST_ASAN
  EXPECT_LT(rss1 - rss0, 4096) << "KiB grown over " << n << " connections";
#else
  // Freed blocks sit in the sanitizer's quarantine; its leak check at exit
  // (below) stands in for the memory figure.
  (void)rss0;
  (void)rss1;
#endif
  // Still serving.
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  EXPECT_EQ(sdk.call("request_enable_odom", "{\"enable\":true}"), "success");
  sdk.close();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.waitExit(10), 0);
  const std::string out = proc.out();
  const size_t at = out.find("Sanitizer");
  EXPECT_EQ(at, std::string::npos) << out.substr(at > 200 ? at - 200 : 0, 4000);
}

// Connections closing while their producers deliver: IMU notifications at a
// high rate and diagnostics while clients come and go.
TEST_F(Churn, ClosingWhileProducersDeliver) {
  SigProc proc(Vars{{"IS_SIM", "1"}, {"QUOR_LOG_LEVEL", "3"}});
  ASSERT_TRUE(proc.ready());
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    quor::controller_msgs::IMUData imu;
    while (!done.load()) {
      peers().imu_pub.publish(imu);
      peers().odom_pub.publish(quor::nav_msgs::Odometry());
      peers().diag("controller", "walk", 0, 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  const int rounds = timeScale() > 1 ? 15 : 40;
  for (int i = 0; i < rounds; ++i) {
    Sdk a;
    ASSERT_TRUE(a.connect());
    a.send("request_enable_imu", "{\"enable\":true}");
    a.send("request_enable_odom", "{\"enable\":true}");
    a.send("request_stand_mode");
    std::string text;
    a.next(text, 0.2);
    a.close();
  }
  done = true;
  feeder.join();
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  EXPECT_EQ(sdk.call("request_enable_imu", "{\"enable\":false}"), "success");
  sdk.close();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.waitExit(10), 0);
  const std::string out = proc.out();
  const size_t at = out.find("Sanitizer");
  EXPECT_EQ(at, std::string::npos) << out.substr(at > 200 ? at - 200 : 0, 4000);
}

}  // namespace
}  // namespace sigtest
