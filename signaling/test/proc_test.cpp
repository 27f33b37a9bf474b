// The real program: diagnostics and robot information after the start-up
// window, simulation start, replay, separate connections, transport, stop,
// a taken port and connection churn.
#include <arpa/inet.h>
#include <fcntl.h>

#include <cmath>

#include "fixture.h"

namespace sigtest {
namespace {

class Program : public testing::Test {
 protected:
  void SetUp() override { SIG_SKIP_UNLESS_ISOLATED(); }
};

// Every row of the diagnostic table through the program: the robot
// information and the notification that follow.
TEST_F(Program, DiagnosticTableAfterTheWindow) {
  SigProc proc;
  ASSERT_TRUE(proc.ready());
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  struct Row {
    const char* name;
    const char* frame;
    int level, code;
    const char* key;    // robot information key that changes
    const char* value;  // its new value
    const char* notice;  // notification title ("" none)
    const char* result;
  };
  const std::vector<Row> rows = {
      {"ethercat", "", 2, 3, "motor", "ERROR(m)", "", ""},
      {"ethercat", "", 1, 3, "motor", "OK", "", ""},
      {"imu", "", 2, 3, "imu", "ERROR(m)", "", ""},
      {"imu", "", 0, 0, "imu", "OK", "", ""},
      {"camera", "", 2, 3, "camera", "ERROR(m)", "", ""},
      {"camera", "", 1, 0, "camera", "OK", "", ""},
      {"stance_mode", "", 0, 0, "status", "STAND", "notify_stand_mode", "success"},
      {"wheel_rl_stand", "", 0, 0, "status", "WALK", "notify_walk_mode", "success"},
      {"damping", "", 0, 0, "status", "SIT", "notify_sitdown", "success"},
      {"rl_stand", "", 0, 0, "status", "WALK", "notify_walk_mode", "success"},
      {"controller", "sit", 0, 1, "status", "SIT", "notify_sitdown", "success"},
      {"sole_rl_stand", "", 0, 0, "status", "WALK", "notify_walk_mode", "success"},
      {"controller", "prepare", 0, 1, "status", "STAND", "notify_stand_mode", "success"},
      {"controller", "walk", 0, 0, "status", "WALK", "notify_walk_mode", "success"},
      {"controller", "damping", 0, 1, "status", "DAMPING", "", ""},
      {"controller", "rotate", 0, 0, "status", "ROTATE", "", ""},
      {"controller", "stair", 0, 0, "status", "STAIR", "", ""},
      {"controller", "recover", 0, 1, "status", "RECOVER", "notify_recover", "success"},
      {"controller", "recover", 2, -1, "status", "ERROR_RECOVER", "notify_recover", "fail_recover"},
      {"controller", "fallover", 2, -1, "status", "ERROR_FALLOVER", "", ""},
      {"battery", "", 0, 150, "battery", "100", "", ""},
      {"battery", "", 0, 87, "battery", "87", "", ""},
      {"battery", "", 0, -5, "battery", "-5", "", ""},
  };
  for (const auto& r : rows) {
    const std::string label = std::string(r.name) + "/" + r.frame + " code " + std::to_string(r.code);
    peers().diag(r.name, r.frame, r.level, r.code);
    if (*r.notice) {
      const json::Object n = sdk.waitTitle(r.notice, 2);
      ASSERT_FALSE(n.empty()) << label;
      EXPECT_EQ(str(static_cast<const json::Object&>(n["data"]), "result"), r.result) << label;
    }
    EXPECT_FALSE(sdk.waitInfo([&](const json::Object& d) { return str(d, r.key) == r.value; }, 2).empty())
        << label;
  }
  // Codes that change nothing: the status stays.
  for (const auto& c : std::vector<std::pair<const char*, int>>{{"walk", 1}, {"recover", 0}, {"prepare", 0}})
    peers().diag("controller", c.first, 0, c.second);
  peers().diag("stance_mode", "", 0, 2);
  std::this_thread::sleep_for(500ms);
  for (const auto& f : sdk.others(0.2)) EXPECT_EQ(f.find("notify_"), std::string::npos) << f;
  const json::Object info = sdk.waitInfo([](const json::Object&) { return true; }, 1);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(str(info["data"], "status"), "ERROR_FALLOVER");
}

TEST_F(Program, RobotInformationAtThreeHertz) {
  SigProc proc;
  ASSERT_TRUE(proc.ready());
  Sdk sdk;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sdk.connect());
  std::string raw;
  json::Object first = sdk.waitTitle("notify_robot_info", 1, &raw);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5 * timeScale())
      << "the first one goes out at once";
  // Envelope order, then the data keys in their order.
  size_t at = 0;
  for (const char* k : {"\"accid\"", "\"title\"", "\"guid\"", "\"timestamp\"", "\"data\"", "\"imu\"", "\"camera\"",
                        "\"motor\"", "\"sw_version\"", "\"battery\"", "\"status\""}) {
    const size_t p = raw.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << raw;
    at = p;
  }
  const json::Object& d = first["data"];
  EXPECT_EQ(str(first, "accid"), kSn);
  EXPECT_EQ(str(d, "sw_version"), "robot-kest1-r-3.0.18.20250418210114");
  EXPECT_EQ(str(d, "imu"), "UNKNOW");
  EXPECT_EQ(str(d, "battery"), "100");
  EXPECT_EQ(str(d, "status"), "UNKNOW");
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s)
    if (!sdk.waitTitle("notify_robot_info", 1).empty()) ++n;
  EXPECT_GE(n, 8);
  EXPECT_LE(n, 10);
}

TEST_F(Program, SimulationStart) {
  struct Row {
    const char* value;
    bool ok;
  };
  for (const Row& r : std::vector<Row>{{"1", true}, {"01", true}, {"1x", true}, {"0", false}, {"2", false},
                                       {"true", false}, {"", false}}) {
    SigProc proc(Vars{{"IS_SIM", r.value}});
    ASSERT_TRUE(proc.ready()) << r.value;
    Sdk sdk;
    ASSERT_TRUE(sdk.connect());
    const json::Object info = sdk.waitTitle("notify_robot_info", 2);
    ASSERT_FALSE(info.empty());
    const json::Object& d = info["data"];
    const char* want = r.ok ? "OK" : "UNKNOW";
    EXPECT_EQ(str(d, "imu"), want) << "IS_SIM=" << r.value;
    EXPECT_EQ(str(d, "camera"), want) << "IS_SIM=" << r.value;
    EXPECT_EQ(str(d, "motor"), want) << "IS_SIM=" << r.value;
    EXPECT_EQ(sdk.call("request_stand_mode"), r.ok ? "success" : "fail_imu") << "IS_SIM=" << r.value;
  }
}

// Messages of the first 3 s are held and the newest of each name replayed.
TEST_F(Program, ReplayAfterTheWindow) {
  SigProc proc;
  ASSERT_TRUE(proc.ready());
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  ASSERT_FALSE(sdk.waitTitle("notify_robot_info", 1).empty());
  const auto t0 = std::chrono::steady_clock::now();
  peers().diag("ethercat", "", 2, 1, "first");
  peers().diag("ethercat", "", 2, 1, "newest");
  peers().diag("controller", "prepare", 0, 1);
  const json::Object n = sdk.waitTitle("notify_stand_mode", 5);
  const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(n.empty());
  EXPECT_GT(at, 2.5);
  EXPECT_LT(at, 4.0 * timeScale());
  const json::Object info = sdk.waitInfo([](const json::Object& d) { return str(d, "status") == "STAND"; }, 1);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(str(info["data"], "motor"), "ERROR(newest)");
}

// Past the program's first 3 s a new connection's first robot information
// already shows the robot's state: the newest report of every name and
// frame id, applied in the order they were sent (the walk controller's
// "walk 1" and "contact" reports come after the "walk 0" that means WALK).
TEST_F(Program, LateConnectionReportsTheModeAtOnce) {
  SigProc proc;
  ASSERT_TRUE(proc.ready());
  Sdk first;
  ASSERT_TRUE(first.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  peers().diag("ethercat", "", 2, 1, "old fault");
  peers().diag("controller", "prepare", 0, 1);
  peers().diag("controller", "stand", 0, 0);
  peers().diag("controller", "stand", 0, 1);
  peers().diag("ethercat", "", 0, 0, "");
  peers().diag("controller", "walk", 0, 0);
  peers().diag("controller", "walk", 0, 1);
  peers().diag("controller", "contact", 0, 0);
  peers().diag("battery", "", 0, 87);
  ASSERT_FALSE(first.waitInfo([](const json::Object& d) { return str(d, "battery") == "87"; }, 3).empty());

  Sdk late;
  ASSERT_TRUE(late.connect());
  const json::Object info = late.waitTitle("notify_robot_info", 1);
  ASSERT_FALSE(info.empty());
  const json::Object& d = static_cast<const json::Object&>(info["data"]);
  EXPECT_EQ(str(d, "status"), "WALK");
  EXPECT_EQ(str(d, "motor"), "OK");
  EXPECT_EQ(str(d, "battery"), "87");
}

TEST_F(Program, TwoClientsHaveTheirOwnNotifications) {
  SigProc proc(Vars{{"IS_SIM", "1"}});
  ASSERT_TRUE(proc.ready());
  Sdk a, b;
  ASSERT_TRUE(a.connect());
  ASSERT_TRUE(b.connect());
  EXPECT_EQ(a.call("request_enable_imu", "{\"enable\":true}"), "success");
  // Each connection subscribes to the IMU when it opens; matching across
  // processes takes a moment.
  ASSERT_TRUE(eventually([] { return peers().imu_pub.getNumSubscribers() == 2; }, 5));
  quor::controller_msgs::IMUData imu;
  imu.euler[0] = 0.5;
  peers().imu_pub.publish(imu);
  EXPECT_FALSE(a.waitTitle("notify_imu", 2).empty());
  for (const auto& f : b.others(0.5)) EXPECT_EQ(f.find("notify_imu"), std::string::npos);
  // Closing one leaves the other untouched.
  a.close();
  ASSERT_TRUE(eventually([] { return peers().imu_pub.getNumSubscribers() == 1; }, 5));
  EXPECT_EQ(b.call("request_enable_imu", "{\"enable\":true}"), "success");
  peers().imu_pub.publish(imu);
  EXPECT_FALSE(b.waitTitle("notify_imu", 2).empty());
  EXPECT_FALSE(b.waitTitle("notify_robot_info", 1).empty());
}

TEST_F(Program, SlowReaderDropsAndKeepsOrder) {
  SigProc proc(Vars{{"IS_SIM", "1"}});
  ASSERT_TRUE(proc.ready());
  Sdk sdk;
  ASSERT_TRUE(sdk.connect(4096));
  EXPECT_EQ(sdk.call("request_enable_imu", "{\"enable\":true}"), "success");
  // The server's IMU subscription must be linked to our publisher before the
  // burst, or the burst goes nowhere: one message, until its frame arrives.
  quor::controller_msgs::IMUData imu;
  imu.euler[0] = -0.5;
  bool linked = false;
  for (int i = 0; i < 50 && !linked; ++i) {
    peers().imu_pub.publish(imu);
    linked = !sdk.waitTitle("notify_imu", 0.2).empty();
  }
  ASSERT_TRUE(linked);
  // Far more than the socket buffers and the ring of 100 can hold, not read
  // (the server's socket buffer grows to a few MiB on loopback): bursts until
  // the server says it drops.
  int sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool dropping = false;
  while (!dropping && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 5000; ++i, ++sent) {
      imu.imustamp = sent;
      imu.euler[0] = sent;
      peers().imu_pub.publish(imu);
      if (i % 200 == 199) std::this_thread::sleep_for(1ms);
    }
    dropping = proc.waitOut("OOM: ringbuffer dropping!", 1);
  }
  ASSERT_TRUE(dropping) << sent << " sent";
  const int kSent = sent;
  double last = -1;
  int got = 0;
  std::string text;
  // Until no IMU frame came for a second (robot information keeps coming).
  auto last_imu = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_imu < 1s && sdk.next(text, 1.0)) {
    json::Object o;
    json::Reader::Read(o, text);
    if (str(o, "title") != "notify_imu") continue;
    last_imu = std::chrono::steady_clock::now();
    const double v =
        static_cast<const json::Number&>(static_cast<const json::Array&>(o["data"]["euler"])[0]).Value();
    EXPECT_GT(v, last) << "frames in queue order";
    last = v;
    ++got;
  }
  EXPECT_GE(got, 100);
  EXPECT_LT(got, kSent);
  EXPECT_EQ(sdk.call("request_enable_imu", "{\"enable\":false}"), "success") << "the connection still serves";
}

TEST_F(Program, FrameFromAnotherThreadWithoutTheServiceWait) {
  SigProc proc(Vars{{"IS_SIM", "1"}});
  ASSERT_TRUE(proc.ready());
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  EXPECT_EQ(sdk.call("request_enable_imu", "{\"enable\":true}"), "success");
  ASSERT_TRUE(eventually([] { return peers().imu_pub.getNumSubscribers() == 1; }, 5));
  quor::controller_msgs::IMUData imu;
  double worst = 0;
  for (int i = 0; i < 10; ++i) {
    // Between robot-information frames, so the server loop is idle.
    ASSERT_FALSE(sdk.waitTitle("notify_robot_info", 1).empty());
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    peers().imu_pub.publish(imu);
    ASSERT_FALSE(sdk.waitTitle("notify_imu", 1).empty());
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  EXPECT_LT(worst, 0.05 * timeScale());
}

TEST_F(Program, StopClosesClientsAndExitsZero) {
  SigProc proc;
  ASSERT_TRUE(proc.ready());
  Sdk a, b;
  ASSERT_TRUE(a.connect());
  ASSERT_TRUE(b.connect());
  const auto t0 = std::chrono::steady_clock::now();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.waitExit(2.0 * timeScale()), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0 * timeScale());
  std::string text;
  while (a.next(text, 0.5)) {
  }
  while (b.next(text, 0.5)) {
  }
  EXPECT_TRUE(a.peerClosed());
  EXPECT_TRUE(b.peerClosed());
  EXPECT_NE(proc.out().find("signaling ws exit"), std::string::npos);
}

TEST_F(Program, TakenPortExitsOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  SigProc proc;
  EXPECT_EQ(proc.waitExit(5.0 * timeScale()), 1);
  EXPECT_NE(proc.out().find("cannot listen on 5000"), std::string::npos) << proc.out();
  ::close(fd);
}

}  // namespace
}  // namespace sigtest
