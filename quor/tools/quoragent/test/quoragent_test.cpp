// quoragent as a process: remote TCP, fragmented UDP and websocket clients
// join the graph of this test node.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>

#include <quor_msgs/SyncTime.h>
#include <std_msgs/String.h>

#include "agent_harness.h"
#include "quor/os/quor.h"

using namespace agent_test;
using quor::quor_msgs::TopicInfo;
namespace std_msgs = quor::std_msgs;

namespace {

constexpr int kTcp = 11315;
constexpr int kUdp = 11316;
constexpr int kWs = 11318;
const std::string kStringType = "std_msgs/String";

std::string stringMd5() { return std_msgs::String().getMD5(); }

// Collects the strings a local subscriber receives.
struct Sink {
  explicit Sink(const std::string& topic)
      : sub(topic, [this](const std_msgs::String& s) {
          std::lock_guard<std::mutex> g(m);
          got.push_back(s);
        }) {
    EXPECT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std_msgs::String first() {
    std::lock_guard<std::mutex> g(m);
    return got.at(0);
  }
  std::mutex m;
  std::vector<std_msgs::String> got;
  quor::Subscriber<std_msgs::String> sub;
};

class Quoragent : public BrokerTest {
 protected:
  // The topics these clients publish are opened to remote writers.
  static void SetUpTestSuite() {
    startBroker({binDir() + "/quoragent"}, kTcp, {{"QUOR_AGENT_REMOTE_WRITE", "q_chatter,/q_udp_in,/q_ws_in"}});
  }
  static void TearDownTestSuite() { stopBroker(); }
};

TEST_F(Quoragent, TcpAnswerIsTheWholeAnnouncement) {
  TcpClient c(kTcp);
  ASSERT_TRUE(c.connected());
  c.send(TopicInfo::ID_SESSION_ID, stringPayload("tcp_q"));
  Sink sink("/q_chatter");
  c.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(200, "q_chatter", kStringType, stringMd5())));
  Frame f;
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  auto answer = decode<TopicInfo>(f.payload);
  EXPECT_EQ(answer.topic_id, 200u);
  EXPECT_EQ(answer.topic_name, "/q_chatter");
  EXPECT_EQ(answer.md5sum, stringMd5());
  EXPECT_EQ(answer.node, "remote_node");
  EXPECT_TRUE(answer.negotiated);

  // Frames far beyond one UDP fragment pass over TCP.
  std_msgs::String big;
  big.data = std::string(300000, 'q');
  ASSERT_TRUE(waitUntil(
      [&] {
        c.send(200, encode(big), "remote_node");
        return sink.count() > 0;
      },
      5));
  EXPECT_EQ(sink.first().data.size(), 300000u);
  EXPECT_EQ(sink.first().caller_id, "remote_node");
  // The request pass runs every 0.5 s.
  c.received().clear();
  const long long t0 = monotonicMs();
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_PUBLISHER, &f, 2 * quortest::timeScale()));
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_PUBLISHER, &f, 2 * quortest::timeScale()));
  quortest::logFigure("two request passes", (monotonicMs() - t0) / 1000.0, "s");
  EXPECT_LT(monotonicMs() - t0, 1500 * quortest::timeScale());
}

TEST_F(Quoragent, UdpFragments) {
  UdpClient u(kUdp, true);
  u.send(TopicInfo::ID_SESSION_ID, stringPayload("udp_q"));
  ASSERT_TRUE(broker_->waitErr("[udp_q] Starting session...", 5));

  // A subscriber announced over UDP gets no id-16 answer; a large local
  // message reaches the client as fragments.
  auto pub = quor::nh::advertise<std_msgs::String>("/q_udp_out", false, 50);
  u.send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(201, "/q_udp_out", kStringType, stringMd5())));
  ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() > 0; }, 5));
  EXPECT_TRUE(u.noFrame(TopicInfo::ID_NEGOTIATED, 0.3));
  std_msgs::String big;
  big.data = std::string(100000, 'u');
  pub->publish(big);
  Frame f;
  ASSERT_TRUE(u.waitFrame(201, &f, 5));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data, big.data);

  // A large client message, sent as fragments, is reassembled.
  Sink sink("/q_udp_in");
  u.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(202, "/q_udp_in", kStringType, stringMd5())));
  big.data = std::string(70000, 'v');
  ASSERT_TRUE(waitUntil(
      [&] {
        u.send(202, encode(big), "remote_node");
        return sink.count() > 0;
      },
      5));
  EXPECT_EQ(sink.first().data.size(), 70000u);

  // Broken fragment sequences are logged and the port keeps working.
  u.sendDatagram({1, 0, 1});
  EXPECT_TRUE(broker_->waitErr("UdpStream::read: Bad no data", 3));
  u.sendDatagram({2, 0, 2, 0, 0xAA});
  EXPECT_TRUE(broker_->waitErr("UdpStream::read: Bad frag index", 3));
  u.sendDatagram({1, 0, 2, 0, 0xAA});
  u.send(TopicInfo::ID_TIME, {});
  EXPECT_TRUE(broker_->waitErr("UdpStream::read: drop and reset data", 3));
  ASSERT_TRUE(u.waitFrame(TopicInfo::ID_TIME, &f, 3));
  EXPECT_EQ(decode<quor::quor_msgs::SyncTime>(f.payload).tick, 3000u);
}

TEST_F(Quoragent, WebsocketSession) {
  auto pub = quor::nh::advertise<std_msgs::String>("/q_ws_out", false, 50);
  {
    WsClient w(kWs);
    ASSERT_TRUE(w.connected());
    // Not started before the first message: nothing is sent.
    EXPECT_TRUE(w.noFrame(TopicInfo::ID_PUBLISHER, 1.0));
    EXPECT_TRUE(w.received().empty());

    w.send(TopicInfo::ID_SESSION_ID, stringPayload("ws_q"));
    ASSERT_TRUE(broker_->waitErr("[ws_q] Starting session...", 5));
    Frame f;
    ASSERT_TRUE(w.waitFrame(TopicInfo::ID_PUBLISHER, &f, 3));
    ASSERT_TRUE(w.waitFrame(TopicInfo::ID_TIME, &f, 3));

    w.send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(203, "/q_ws_out", kStringType, stringMd5())));
    ASSERT_TRUE(w.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
    EXPECT_EQ(decode<TopicInfo>(f.payload).topic_name, "/q_ws_out");
    ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() > 0; }, 5));
    std_msgs::String msg;
    msg.data = std::string(200000, 'w');
    pub->publish(msg);
    ASSERT_TRUE(w.waitFrame(203, &f, 5));
    EXPECT_EQ(decode<std_msgs::String>(f.payload).data, msg.data);

    Sink sink("/q_ws_in");
    w.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(204, "/q_ws_in", kStringType, stringMd5())));
    msg.data = "from the browser";
    ASSERT_TRUE(waitUntil(
        [&] {
          w.send(204, encode(msg), "ws_node");
          return sink.count() > 0;
        },
        5));
    EXPECT_EQ(sink.first().data, "from the browser");
    EXPECT_EQ(sink.first().caller_id, "ws_node");

    std::vector<uint8_t> bad = encodeFrame(57, {});
    bad.back() ^= 1;
    w.sendRaw(bad);
    EXPECT_TRUE(broker_->waitErr("[ws_q] Rejecting message on topicId(57), bytes(32) with bad checksum.", 3));
  }
  // Closing the connection stops and destroys the session with its mirrors.
  EXPECT_TRUE(broker_->waitErr("~PerSocketData begin.", 5));
  EXPECT_TRUE(broker_->waitErr("[ws_q] end.", 5));
  EXPECT_TRUE(broker_->waitErr("~PerSocketData end.", 5));
  EXPECT_TRUE(waitUntil([&] { return pub->getNumSubscribers() == 0; }, 5));
}

TEST_F(Quoragent, SlowWebsocketClientLosesFramesNotTheBroker) {
  auto pub = quor::nh::advertise<std_msgs::String>("/q_ws_flood", false, 50);
  WsClient w(kWs);
  ASSERT_TRUE(w.connected());
  w.send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(205, "/q_ws_flood", kStringType, stringMd5())));
  ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() > 0; }, 5));
  // The client reads nothing while far more than the ring holds is sent.
  std_msgs::String msg;
  msg.data = std::string(200000, 'f');
  for (int i = 0; i < 400 && !broker_->countErr("OOM: ringbuffer dropping!"); ++i) {
    pub->publish(msg);
    usleep(2000);
  }
  EXPECT_TRUE(broker_->waitErr("OOM: ringbuffer dropping!", 5));
  // Frames already queued still arrive once the client reads.
  Frame f;
  ASSERT_TRUE(w.waitFrame(205, &f, 5));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data.size(), 200000u);
}

TEST_F(Quoragent, CommandLine) {
  Proc help({binDir() + "/quoragent", "-h"});
  EXPECT_EQ(help.waitExit(5), 0);
  EXPECT_EQ(help.out(),
            "  -h [ --help ]      produce help message\n"
            "  -i [ --size ] arg  Set queue size? Default is 50.\n\n");
  Proc bad({binDir() + "/quoragent", "-a", "1"});
  EXPECT_EQ(bad.waitExit(5), 1);
  EXPECT_NE(bad.err().find("quoragent: "), std::string::npos);
}

}  // namespace
