// The SDK server under clients that ask too much: more connections than it
// serves, motion requests faster than a robot should switch, a steady
// velocity stream, and a light service that never answers.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "fixture.h"

namespace {

using namespace sigtest;

class SigLimits : public testing::Test {
 protected:
  void SetUp() override {
    SIG_SKIP_UNLESS_ISOLATED();
    proc_ = std::make_unique<SigProc>();
    ASSERT_TRUE(proc_->ready()) << proc_->out();
    peers().joy.clear();
    peers().peripheral.take();
    peers().peripheral.answer = true;
  }
  void TearDown() override { peers().peripheral.answer = true; }

  // The number of log lines at WARN the program wrote so far.
  size_t warnLines() const {
    const std::string out = proc_->out();
    size_t n = 0;
    for (size_t p = out.find("WARN"); p != std::string::npos; p = out.find("WARN", p + 1)) ++n;
    return n;
  }

  std::unique_ptr<SigProc> proc_;
};

TEST_F(SigLimits, SeventeenthConnectionIsRefusedTheFirstSixteenWork) {
  std::vector<std::unique_ptr<Sdk>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Sdk>());
    ASSERT_TRUE(clients.back()->connect()) << i;
    ASSERT_EQ(clients.back()->call("request_enable_odom", "{\"enable\":false}"), "success") << i;
  }
  dorvex_test::WsClient extra;
  ASSERT_TRUE(extra.connect(5000));
  std::string frame;
  while (extra.next(frame, 10)) {
  }
  EXPECT_TRUE(extra.peerClosed());
  EXPECT_EQ(extra.closeReason(), "1013 too many connections");
  EXPECT_TRUE(proc_->waitOut("refusing a connection from 127.0.0.1: 16 connections open", 5)) << proc_->out();
  for (auto& c : clients) EXPECT_EQ(c->call("request_enable_odom", "{\"enable\":true}"), "success");

  // A place given back is taken again.
  clients.front()->close();
  EXPECT_TRUE(eventually(
      [] {
        Sdk again;
        return again.connect() && again.call("request_enable_odom", "{\"enable\":false}", kSn, 1) == "success";
      },
      10));
}

TEST_F(SigLimits, MotionRequestsAreRateLimitedButNotTheEmergencyStop) {
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  ASSERT_FALSE(sdk.waitTitle("notify_robot_info", 5).empty());
  // 100 stand requests at 100 a second; the emergency stop among them.
  std::vector<std::string> stands;
  std::string stop_guid;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    stands.push_back(sdk.send("request_stand_mode"));
    if (i == 50) {
      stop_guid = sdk.send("request_emgy_stop");
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (i + 1)));
  }
  const double sent_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The stop's reply is the protocol's own, and its press comes at once.
  const json::Object stop_reply = sdk.waitGuid(stop_guid, 10);
  ASSERT_FALSE(stop_reply.empty());
  // Forwarded: "success", or the IMU's or motors' state of the robot.
  EXPECT_NE(str(static_cast<const json::Object&>(stop_reply["data"]), "result"), "fail_status");
  size_t accepted = 0, refused = 0;
  for (const auto& g : stands) {
    const json::Object r = sdk.waitGuid(g, 10);
    ASSERT_FALSE(r.empty()) << g;
    const std::string result = str(static_cast<const json::Object&>(r["data"]), "result");
    if (result == "fail_status") ++refused;
    else if (result == "success" || result == "fail_imu" || result == "fail_motor") ++accepted;
    else ADD_FAILURE() << result;
  }
  // Every reply is in; so is every press the server made.
  size_t stand_presses = 0, stop_presses = 0;
  ASSERT_TRUE(eventually(
      [&] {
        stand_presses = stop_presses = 0;
        for (const auto& j : peers().joy.take()) {
          stand_presses += pressed(j) == std::vector<int>{1, 4};
          stop_presses += pressed(j) == std::vector<int>{2, 4};
        }
        return stand_presses == accepted && stop_presses == 1;
      },
      5))
      << stand_presses << " stand presses, " << accepted << " accepted, " << stop_presses << " stops";
  // At most 5 in any second: over `sent_s` seconds no more than
  // 5 × (whole seconds + 1).
  EXPECT_GE(accepted, 1u);
  EXPECT_LE(accepted, 5u * (static_cast<size_t>(sent_s) + 1)) << sent_s << " s";
  EXPECT_EQ(accepted + refused, 100u);
  std::printf("100 stand requests in %.2f s: %zu pressed, %zu refused\n", sent_s, accepted, refused);
  EXPECT_TRUE(proc_->waitOut("motion requests refused: more than 5 a second on this connection", 2));

  // The stop with a full window still goes straight through.
  peers().joy.clear();
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) sdk.send("request_stand_mode");
  sdk.send("request_emgy_stop");
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : peers().joy.take())
          if (pressed(j) == std::vector<int>{2, 4}) return true;
        return false;
      },
      5));
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  std::printf("emergency stop behind 10 refused requests pressed after %.1f ms\n", stop_ms);
  EXPECT_LT(stop_ms, 500 * timeScale());
}

TEST_F(SigLimits, VelocityStreamWritesNoWarning) {
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  ASSERT_EQ(sdk.call("request_enable_odom", "{\"enable\":false}"), "success");
  const size_t before = warnLines();
  peers().twist.clear();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    sdk.send("request_twist", "{\"x\":0.2,\"y\":0,\"z\":0.1}");
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (i + 1)));
  }
  // A request after the stream: once it is answered, the stream is handled.
  ASSERT_EQ(sdk.call("request_enable_odom", "{\"enable\":false}"), "success");
  EXPECT_TRUE(eventually([] { return peers().twist.size() >= 30; }, 5));
  EXPECT_EQ(warnLines(), before) << proc_->out();
  // Requests still reach the log, at INFO and at most once a second.
  EXPECT_TRUE(proc_->waitOut("recv:{\"accid\"", 2));
  const std::string out = proc_->out();
  size_t lines = 0;
  for (size_t p = out.find("recv:"); p != std::string::npos; p = out.find("recv:", p + 1)) ++lines;
  EXPECT_LE(lines, 6u) << out;
}

// A light request waits on a service that never answers; another client's
// emergency stop does not wait for it, and the light client's later replies
// keep their order behind the light reply.
TEST_F(SigLimits, SilentLightServiceHoldsNoOtherRequest) {
  Sdk light, other;
  ASSERT_TRUE(light.connect());
  ASSERT_TRUE(other.connect());
  ASSERT_FALSE(other.waitTitle("notify_robot_info", 5).empty());
  peers().peripheral.answer = false;
  const std::string light_guid = light.send("request_light_effect", "{\"effect\":3}");
  const std::string after_guid = light.send("request_enable_odom", "{\"enable\":false}");
  ASSERT_TRUE(eventually([] { return !peers().peripheral.take().empty(); }, 5));

  peers().joy.clear();
  const auto t0 = std::chrono::steady_clock::now();
  other.send("request_emgy_stop");
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& j : peers().joy.take())
          if (pressed(j) == std::vector<int>{2, 4}) return true;
        return false;
      },
      5));
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("emergency stop published %.1f ms after it was sent, a light call pending\n", stop_ms);
  EXPECT_LT(stop_ms, 500 * timeScale());

  // The light reply (the call times out) comes first, then the one after it.
  std::vector<std::string> order;
  std::string text;
  // Robot information keeps coming, so the wait for the two has its own end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(20 * timeScale());
  while (order.size() < 2 && std::chrono::steady_clock::now() < give_up && light.next(text, 10)) {
    json::Object o;
    json::Reader::Read(o, text);
    const std::string guid = str(o, "guid");
    if (guid == light_guid) {
      order.push_back(guid);
      EXPECT_EQ(str(static_cast<const json::Object&>(o["data"]), "result"), "fail_light_effect");
    } else if (guid == after_guid) {
      order.push_back(guid);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{light_guid, after_guid}));
  peers().peripheral.answer = true;
  EXPECT_EQ(light.call("request_light_effect", "{\"effect\":1}"), "success");
}

// Connects to `addr`:5000; true when the connection is accepted.
bool tcpReaches(const char* addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  inet_pton(AF_INET, addr, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(SigListen, ListenAddressSettingKeepsOtherAddressesOut) {
  SIG_SKIP_UNLESS_ISOLATED();
  SigProc proc(Vars{{"SIGNALING_LISTEN_ADDR", "127.0.0.2"}});
  ASSERT_TRUE(proc.waitOut("signaling ws listening on 127.0.0.2 only", 10)) << proc.out();
  ASSERT_TRUE(eventually([] { return tcpReaches("127.0.0.2"); }, 10));
  EXPECT_FALSE(tcpReaches("127.0.0.1"));
}

}  // namespace
