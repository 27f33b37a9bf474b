// The SDK server as hosts on the robot's network meet it, from a second
// network namespace over a veth pair: one host holding every connection it
// can does not keep another host's emergency stop from the robot, and a
// connection whose client has gone silent is closed within the idle limit,
// and one that sends an unmasked frame at once.
#include "agent_harness.h"
#include "fixture.h"
#include "quor/testing/proc.h"

namespace {

using namespace sigtest;
using agent_test::PeerNetwork;
using agent_test::WsClient;

constexpr const char* kOtherHost = "10.77.0.3";
constexpr int kIdleS = 4;

std::string request(const std::string& title, const std::string& guid) {
  return std::string("{\"accid\":\"") + kSn + "\",\"title\":\"" + title + "\",\"guid\":\"" + guid +
         "\",\"timestamp\":1700000000000,\"data\":{}}";
}

// The emergency-stop press reached "/joystick" (pressed since the last look).
bool stopPressed() {
  return eventually(
      [] {
        for (const auto& j : peers().joy.take())
          if (pressed(j) == std::vector<int>{2, 4}) return true;
        return false;
      },
      5);
}

// The server's reply to request `guid` came (read while waiting).
bool replied(WsClient& c, const std::string& guid) {
  return eventually(
      [&] {
        c.pump(0.02);
        for (const auto& t : c.texts())
          if (t.find("\"" + guid + "\"") != std::string::npos) return true;
        return false;
      },
      5);
}

class SigRemote : public testing::Test {
 protected:
  void SetUp() override {
    SIG_SKIP_UNLESS_ISOLATED();
    ASSERT_TRUE(peer_.error().empty()) << peer_.error();
    ASSERT_TRUE(peer_.addAddress(kOtherHost));
    proc_ = std::make_unique<SigProc>(Vars{{"QUOR_WS_IDLE_S", std::to_string(kIdleS)}});
    ASSERT_TRUE(proc_->ready()) << proc_->out();
    peers().joy.clear();
  }

  // A connection to the SDK server from `host` on the peer.
  std::unique_ptr<WsClient> open(const std::string& host) {
    std::unique_ptr<WsClient> c;
    peer_.run([&] { c = std::make_unique<WsClient>(5000, "zelk-api", PeerNetwork::kRobotAddr, 5, host); });
    return c;
  }

  PeerNetwork peer_;
  std::unique_ptr<SigProc> proc_;
};

TEST_F(SigRemote, OneHostsSilentConnectionsLeaveAnotherHostsEmergencyStop) {
  // One host asks for all 16 places and says nothing on any of them.
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(open(PeerNetwork::kPeerAddr));
    silent.back()->answer_pings = false;
  }
  size_t held = 0, refused = 0;
  for (auto& c : silent) {
    ASSERT_TRUE(c->connected());
    // Refusals follow the handshake at once; a held connection gets robot
    // information (3 Hz) instead.
    while (!c->closedByPeer() && c->texts().empty()) c->pump(0.05);
    if (c->closedByPeer()) {
      ++refused;
      EXPECT_EQ(c->closeCode(), 1013);
      EXPECT_EQ(c->closeReason(), "too many connections from this address");
    } else {
      ++held;
    }
  }
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(refused, 12u);
  EXPECT_TRUE(proc_->waitOut(std::string("refusing a connection from ") + PeerNetwork::kPeerAddr +
                                 ": 4 connections from this address",
                             5))
      << proc_->out();

  // The operator's app on another host stops the robot.
  auto app = open(kOtherHost);
  ASSERT_TRUE(app->connected());
  ASSERT_TRUE(app->sendText(request("request_emgy_stop", "stop1")));
  EXPECT_TRUE(stopPressed());
  EXPECT_TRUE(replied(*app, "stop1"));

  // The silent ones are closed at the idle limit; the app, which answers
  // the server's pings, stays.
  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = t0 + std::chrono::duration<double>(quortest::promiseBound(kIdleS));
  auto open_ones = [&] {
    size_t n = 0;
    for (auto& c : silent) n += !c->closedByPeer();
    return n;
  };
  while (open_ones() && std::chrono::steady_clock::now() < bound) {
    app->pump(0.05);
    for (auto& c : silent)
      if (!c->closedByPeer()) c->pump(0.001);
  }
  EXPECT_EQ(open_ones(), 0u);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("silent connections closed %.1f s after the stop (idle limit %d s)\n", took, kIdleS);
  app->pump(kIdleS * 1.5);
  EXPECT_FALSE(app->closedByPeer());
  ASSERT_TRUE(app->sendText(request("request_emgy_stop", "stop2")));
  EXPECT_TRUE(replied(*app, "stop2"));
  EXPECT_TRUE(stopPressed());
}

TEST_F(SigRemote, AMessageNeverCompletedIsClosedWithinTheIdleLimit) {
  // The head of a 1000-byte masked binary frame and 10 of its bytes; inside
  // a frame the client cannot answer the server's pings.
  auto c = open(PeerNetwork::kPeerAddr);
  ASSERT_TRUE(c->connected());
  c->answer_pings = false;
  std::vector<uint8_t> head = {0x82, 0x80 | 126, 1000 >> 8, 1000 & 0xFF, 1, 2, 3, 4};
  head.insert(head.end(), 10, 'x');
  ASSERT_TRUE(c->sendBytes(head));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->waitClosed(quortest::promiseBound(kIdleS)));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("half-sent frame: connection closed after %.1f s (idle limit %d s)\n", took, kIdleS);
  // A first fragment of a message whose last never comes: the client
  // answers every ping between fragments, and is closed all the same.
  auto frag = open(PeerNetwork::kPeerAddr);
  ASSERT_TRUE(frag->connected());
  ASSERT_TRUE(frag->sendBytes({0x02, 0x80 | 3, 9, 8, 7, 6, 'a' ^ 9, 'b' ^ 8, 'c' ^ 7}));
  EXPECT_TRUE(frag->waitClosed(quortest::promiseBound(kIdleS)));
  EXPECT_TRUE(proc_->waitOut(std::string("closing the connection from ") + PeerNetwork::kPeerAddr +
                                 ": its message is still incomplete after 4 s",
                             1))
      << proc_->out();

  // The place is free again.
  auto again = open(PeerNetwork::kPeerAddr);
  ASSERT_TRUE(again->connected());
  ASSERT_TRUE(again->sendText(request("request_emgy_stop", "stop3")));
  EXPECT_TRUE(stopPressed());
}

TEST_F(SigRemote, AnUnmaskedFrameClosesTheConnectionUnread) {
  // An emergency-stop request and a ping, each as one unmasked frame: the
  // server closes with 1002 and acts on neither.
  const std::string stop = request("request_emgy_stop", "unmasked");
  const std::vector<std::vector<uint8_t>> frames = {
      [&] {
        std::vector<uint8_t> f = {0x81, 126, static_cast<uint8_t>(stop.size() >> 8), static_cast<uint8_t>(stop.size())};
        f.insert(f.end(), stop.begin(), stop.end());
        return f;
      }(),
      {0x89, 2, 'h', 'i'},
  };
  peers().joy.clear();
  for (const auto& f : frames) {
    auto c = open(PeerNetwork::kPeerAddr);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->sendBytes(f));
    ASSERT_TRUE(c->waitClosed(5));
    EXPECT_EQ(c->closeCode(), 1002);
    EXPECT_EQ(c->closeReason(), "unmasked frame");
    for (const auto& t : c->texts()) EXPECT_EQ(t.find("unmasked"), std::string::npos) << t;
  }
  EXPECT_TRUE(proc_->waitOut(std::string("closing the connection from ") + PeerNetwork::kPeerAddr +
                                 ": unmasked client frame",
                             1));
  // Masked, the same request goes through.
  auto c = open(PeerNetwork::kPeerAddr);
  ASSERT_TRUE(c->sendText(stop));
  EXPECT_TRUE(replied(*c, "unmasked"));
  size_t stops = 0;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& j : peers().joy.take()) stops += pressed(j) == std::vector<int>{2, 4};
        return stops > 0;
      },
      5));
  EXPECT_EQ(stops, 1u) << "the unmasked request pressed too";
}

}  // namespace
