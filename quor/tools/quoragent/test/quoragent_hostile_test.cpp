// quoragent under heavy and hostile clients: caps, stalled readers, large
// and split websocket messages, disconnect storms, mixed UDP senders, stray
// bytes, control ids and the remote-write policy. The clients are written
// from the frame layout (agent_harness), the broker is the real program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <controller_msgs/JointCmd.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <std_msgs/String.h>

#include "agent_harness.h"
#include "quor/testing/proc.h"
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

std::vector<uint8_t> stringOf(size_t n, char fill) {
  std_msgs::String s;
  s.data = std::string(n, fill);
  return encode(s);
}

// Collects what a local subscriber receives.
template <class M>
struct Sink {
  explicit Sink(const std::string& topic)
      : sub(topic, [this](const M& s) {
          std::lock_guard<std::mutex> g(m);
          got.push_back(s);
        }) {
    EXPECT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::vector<M> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<M> out;
    out.swap(got);
    return out;
  }
  std::mutex m;
  std::vector<M> got;
  quor::Subscriber<M> sub;
};

class QuoragentHostile : public BrokerTest {
 protected:
  // The topics these clients publish are opened to remote writers.
  static void SetUpTestSuite() {
    startBroker({binDir() + "/quoragent"}, kTcp,
                {{"QUOR_AGENT_REMOTE_WRITE",
                  "/h_ws_in,/h_udp_mix,/h_ff_0,/h_ff_1,/h_ff_2,/h_ff_3,/h_ff_4,/h_udp_keep,/h_other,/h_evil"}});
  }
  static void TearDownTestSuite() { stopBroker(); }

  // Sends `frame` through `send` until the sink has something (the local
  // subscriber must be matched first), then empties the sink.
  template <class S, class F>
  static bool warmUp(S& sink, F send) {
    const bool ok = waitUntil(
        [&] {
          send();
          return sink.count() > 0;
        },
        5);
    usleep(100000);
    sink.take();
    return ok;
  }

  static size_t answers(Client& c, std::vector<uint32_t>* ids, double quiet_s) {
    Frame f;
    while (c.waitFrame(TopicInfo::ID_NEGOTIATED, &f, quiet_s)) ids->push_back(decode<TopicInfo>(f.payload).topic_id);
    return ids->size();
  }
};

TEST_F(QuoragentHostile, MirrorsPastTheCapAreRefusedAndTheNextClientIsServed) {
  TcpClient c(kTcp);
  ASSERT_TRUE(c.connected());
  c.send(TopicInfo::ID_SESSION_ID, stringPayload("many_subs"));
  const long threads_before = broker_->threads();
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < 400; ++i) {
    auto f = encodeFrame(TopicInfo::ID_SUBSCRIBER,
                         encode(topicInfo(4000 + i, "/h_cap_" + std::to_string(i), kStringType, stringMd5())));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.sendRaw(burst));
  std::vector<uint32_t> ids;
  answers(c, &ids, 2.0);
  // The default cap: 128 mirrors per session, the first ones announced.
  ASSERT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.front(), 4000u);
  EXPECT_EQ(ids.back(), 4127u);
  EXPECT_TRUE(broker_->waitErr("[many_subs] refused setup_subscriber(topic_id: 4128, topic_name: /h_cap_128", 3));
  EXPECT_TRUE(broker_->waitErr("128 mirrors already (QUOR_AGENT_MAX_MIRRORS)", 3));
  // Threads grow with the accepted mirrors only.
  EXPECT_LT(broker_->threads(), threads_before + 128 + 16);

  TcpClient next(kTcp);
  ASSERT_TRUE(next.connected());
  next.send(TopicInfo::ID_TIME, {});
  Frame f;
  EXPECT_TRUE(next.waitFrame(TopicInfo::ID_TIME, &f, 3));
}

TEST_F(QuoragentHostile, StalledReliableSubscriberKeepsTheBrokerBounded) {
  auto pub = quor::nh::advertise<std_msgs::String>("/h_big", false, 50);
  TcpClient stalled(kTcp);
  TcpClient live(kTcp);
  ASSERT_TRUE(stalled.connected() && live.connected());
  stalled.send(TopicInfo::ID_SESSION_ID, stringPayload("stalled"));
  auto reliable = topicInfo(3000, "/h_big", kStringType, stringMd5());
  reliable.reliable = true;
  reliable.queue_size = 100000;
  stalled.send(TopicInfo::ID_SUBSCRIBER, encode(reliable));
  live.send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(3001, "/h_big", kStringType, stringMd5())));
  Frame f;
  ASSERT_TRUE(stalled.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  ASSERT_TRUE(live.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() >= 2; }, 5));

  const long rss_before = broker_->rssKiB();
  std::atomic<bool> done{false};
  constexpr int kMessages = 800;  // 64 KiB at 200 Hz for 4 s: 52 MB
  std::thread publisher([&] {
    std_msgs::String msg;
    msg.data = std::string(64 * 1024, 'b');
    for (int i = 0; i < kMessages; ++i) {
      pub->publish(msg);
      usleep(5000);
    }
    done = true;
  });
  long rss_peak = rss_before;
  size_t received = 0;
  long long quiet_until = 0;
  while (!done || monotonicMs() < quiet_until) {
    if (done && !quiet_until) quiet_until = monotonicMs() + 1000;
    if (live.waitFrame(3001, &f, 0.05)) {
      ++received;
      EXPECT_EQ(f.payload.size(), 4u + 64 * 1024);
    }
    live.received().clear();
    rss_peak = std::max(rss_peak, broker_->rssKiB());
  }
  publisher.join();
  // The stalled client holds at most the session's byte bound (16 MiB)
  // plus its mirror's queue; the live one is served throughout.
  EXPECT_LT(rss_peak - rss_before, 32 * 1024) << "before " << rss_before << " KiB, peak " << rss_peak << " KiB";
  EXPECT_GE(received, kMessages * 9 / 10);
  EXPECT_TRUE(broker_->waitErr("[stalled] client is not reading: dropped", 3));
}

TEST_F(QuoragentHostile, WebsocketMessagesArriveWhole) {
  Sink<std_msgs::String> sink("/h_ws_in");
  WsClient w(kWs);
  ASSERT_TRUE(w.connected());
  w.send(TopicInfo::ID_SESSION_ID, stringPayload("ws_big"));
  w.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(5000, "/h_ws_in", kStringType, stringMd5())));
  ASSERT_TRUE(warmUp(sink, [&] { w.send(5000, stringOf(10, 'w'), "ws_node"); }));

  // Sizes of the whole websocket message (frame = payload + 44, string
  // payload = text + 4), sent as one websocket frame and as several.
  for (size_t size : {4095u, 4096u, 65536u, 1u << 20}) {
    for (size_t chunk : {size_t(0), size_t(1000)}) {
      const char fill = static_cast<char>('a' + (size + chunk) % 26);
      const std::vector<uint8_t> message = encodeFrame(5000, stringOf(size - 48, fill), "ws_node");
      ASSERT_EQ(message.size(), size);
      ASSERT_TRUE(chunk ? w.sendFragmented(message, chunk) : w.sendRaw(message));
      ASSERT_TRUE(waitUntil([&] { return sink.count() > 0; }, 5)) << size << " chunk " << chunk;
      usleep(50000);
      auto got = sink.take();
      ASSERT_EQ(got.size(), 1u) << size << " chunk " << chunk;
      EXPECT_EQ(got[0].data, std::string(size - 48, fill)) << size << " chunk " << chunk;
      EXPECT_EQ(got[0].caller_id, "ws_node");
    }
  }
  // Larger than the largest frame: dropped with a warning, the session goes on.
  const std::vector<uint8_t> huge = encodeFrame(5000, stringOf(0x800040 - 48 + 1, 'h'), "ws_node");
  ASSERT_TRUE(w.sendFragmented(huge, 1 << 20));
  EXPECT_TRUE(broker_->waitErr("[ws_big] dropping a websocket message of more than 8388672 bytes", 5));
  w.send(5000, stringOf(5, 'z'), "ws_node");
  ASSERT_TRUE(waitUntil([&] { return sink.count() > 0; }, 5));
  auto got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "zzzzz");
}

TEST_F(QuoragentHostile, WebsocketDisconnectsDoNotStallOtherClients) {
  WsClient live(kWs);
  ASSERT_TRUE(live.connected());
  live.send(TopicInfo::ID_SESSION_ID, stringPayload("ws_live"));
  ASSERT_TRUE(broker_->waitErr("[ws_live] Starting session...", 5));

  std::atomic<bool> done{false};
  std::thread leavers([&] {
    for (int i = 0; i < 10; ++i) {
      WsClient c(kWs);
      const std::string name = "ws_gone_" + std::to_string(i);
      c.send(TopicInfo::ID_SESSION_ID, stringPayload(name));
      broker_->waitErr("[" + name + "] Starting session...", 5);
      c.close();
      usleep(30000);
    }
    done = true;
  });
  long long worst = 0;
  int answered = 0;
  while (!done || !broker_->waitErr("[ws_gone_9] end.", 0.01)) {
    live.received().clear();
    const long long t0 = monotonicMs();
    live.send(TopicInfo::ID_TIME, {});
    Frame f;
    if (live.waitFrame(TopicInfo::ID_TIME, &f, 3)) ++answered;
    worst = std::max(worst, monotonicMs() - t0);
    usleep(10000);
    if (monotonicMs() - t0 > 20000) break;
  }
  leavers.join();
  EXPECT_TRUE(broker_->waitErr("[ws_gone_9] end.", 5));
  EXPECT_GT(answered, 10);
  // Served within 100 ms while others leave; the test leaves a loaded machine room.
  quortest::logFigure("live websocket client's worst wait", worst / 1000.0, "s");
  EXPECT_LT(worst, 1000 * quortest::promiseBound(0.1)) << "a live websocket client waited " << worst << " ms";
}

TEST_F(QuoragentHostile, TwoUdpSendersOnOneTopicIdNeverMix) {
  Sink<std_msgs::String> sink("/h_udp_mix");
  UdpClient a(kUdp, true);
  UdpClient b(kUdp, true);
  a.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(6000, "/h_udp_mix", kStringType, stringMd5())));
  ASSERT_TRUE(warmUp(sink, [&] { a.send(6000, stringOf(3, 'x'), "a"); }));

  // Two-fragment frames of equal size, their fragments interleaved.
  const auto fa = UdpClient::fragmentsOf(encodeFrame(6000, stringOf(70000, 'a'), "a"));
  const auto fb = UdpClient::fragmentsOf(encodeFrame(6000, stringOf(70000, 'b'), "b"));
  ASSERT_EQ(fa.size(), 2u);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    a.sendDatagram(fa[0]);
    b.sendDatagram(fb[0]);
    a.sendDatagram(fa[1]);
    b.sendDatagram(fb[1]);
    usleep(5000);
  }
  waitUntil([&] { return sink.count() >= 2 * kRounds; }, 3);
  usleep(200000);
  size_t from_a = 0, from_b = 0;
  for (const auto& s : sink.take()) {
    ASSERT_EQ(s.data.size(), 70000u);
    if (s.data == std::string(70000, 'a')) {
      ++from_a;
      EXPECT_EQ(s.caller_id, "a");
    } else {
      ASSERT_EQ(s.data, std::string(70000, 'b')) << "a message mixed from two senders";
      ++from_b;
      EXPECT_EQ(s.caller_id, "b");
    }
  }
  EXPECT_GE(from_a, kRounds * 9 / 10u);
  EXPECT_GE(from_b, kRounds * 9 / 10u);
}

TEST_F(QuoragentHostile, StrayByteBeforeFiveFramesLosesNone) {
  TcpClient c(kTcp);
  ASSERT_TRUE(c.connected());
  std::vector<uint8_t> bytes = {0xFF};
  // Every id-0 frame ends with 0xFF (its topic check): each one is a stray
  // byte right before the next start mark.
  for (uint32_t i = 0; i < 5; ++i) {
    auto f = encodeFrame(TopicInfo::ID_PUBLISHER,
                         encode(topicInfo(7000 + i, "/h_ff_" + std::to_string(i), kStringType, stringMd5())));
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.sendRaw(bytes));
  std::vector<uint32_t> ids;
  answers(c, &ids, 1.5);
  EXPECT_EQ(ids, (std::vector<uint32_t>{7000, 7001, 7002, 7003, 7004}));
}

TEST_F(QuoragentHostile, UdpControlIdsAndOtherClientsMirrorsAreNotTheirs) {
  Sink<std_msgs::String> sink("/h_udp_keep");
  UdpClient owner(kUdp, true);
  UdpClient other(kUdp, true);
  owner.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(8000, "/h_udp_keep", kStringType, stringMd5())));
  ASSERT_TRUE(warmUp(sink, [&] { owner.send(8000, stringOf(3, 'o'), "owner"); }));

  const struct {
    uint32_t kind;
    uint32_t id;
    int32_t enabled;
    const char* why;
  } refused[] = {
      {TopicInfo::ID_PUBLISHER, TopicInfo::ID_PUBLISHER, 0, "the topic id is a control id"},
      {TopicInfo::ID_SERVICE_SERVER, TopicInfo::ID_TIME, 0, "the topic id is a control id"},
      {TopicInfo::ID_SERVICE_CLIENT, TopicInfo::ID_DIAG, 0, "the topic id is a control id"},
      {TopicInfo::ID_PUBLISHER, 8000, -1, "the topic id belongs to client 127.0.0.1:"},
      {TopicInfo::ID_SERVICE_SERVER, 8000, 0, "the topic id belongs to client 127.0.0.1:"},
  };
  for (const auto& k : refused) {
    other.send(k.kind, encode(topicInfo(k.id, "/h_evil", kStringType, stringMd5(), k.enabled)));
    const std::string line = "(topic_id: " + std::to_string(k.id) + ", topic_name: /h_evil, node_name: remote_node) from client 127.0.0.1:" +
                             std::to_string(other.localPort()) + ": " + k.why;
    EXPECT_TRUE(broker_->waitErr(line, 3)) << line;
  }
  // The control handlers and the owner's mirror are intact.
  other.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(8001, "/h_other", kStringType, stringMd5())));
  EXPECT_TRUE(broker_->waitErr("setup_publisher(topic_id: 8001, topic_name: /h_other", 3));
  other.send(TopicInfo::ID_TIME, {});
  Frame f;
  EXPECT_TRUE(other.waitFrame(TopicInfo::ID_TIME, &f, 3));
  owner.send(8000, stringOf(4, 'k'), "owner");
  ASSERT_TRUE(waitUntil([&] { return sink.count() > 0; }, 3));
  EXPECT_EQ(sink.take().at(0).data, "kkkk");
}

TEST_F(QuoragentHostile, RemoteWritePolicyByDefault) {
  TcpClient c(kTcp);
  ASSERT_TRUE(c.connected());
  c.send(TopicInfo::ID_SESSION_ID, stringPayload("policy"));
  const quor::controller_msgs::JointCmd cmd_proto;
  Sink<quor::controller_msgs::JointCmd> cmd_sink("/RobotCmdPointFoot");

  const struct {
    uint32_t kind;
    uint32_t id;
    const char* name;
  } refused[] = {
      {TopicInfo::ID_PUBLISHER, 9000, "/RobotCmdPointFoot"},
      {TopicInfo::ID_PUBLISHER, 9001, "Calibration/RobotCmdPointFoot"},
      {TopicInfo::ID_PUBLISHER, 9002, "/RobotCmdWheel"},
      {TopicInfo::ID_SERVICE_CLIENT, 9003, "/controller_manager/switch_controller"},
      {TopicInfo::ID_SERVICE_CLIENT, 9004, "/srv/upgrade/fw"},
      {TopicInfo::ID_SERVICE_CLIENT, 9005, "/srv/ethercat/parms"},
      {TopicInfo::ID_PUBLISHER, 9006, "/controller_manager/switch_controller|svc"},
  };
  for (const auto& k : refused) {
    c.send(k.kind, encode(topicInfo(k.id, k.name, cmd_proto.getType(), cmd_proto.getMD5())));
    std::string name = k.name[0] == '/' ? k.name : std::string("/") + k.name;
    const std::string line = "[policy] refused " + std::string(k.kind == TopicInfo::ID_PUBLISHER ? "setup_publisher" : "setup_service_client") +
                             "(topic_id: " + std::to_string(k.id) + ", topic_name: " + name +
                             ", node_name: remote_node) from client tcp 127.0.0.1:";
    EXPECT_TRUE(broker_->waitErr(line, 3)) << line;
  }
  EXPECT_TRUE(broker_->waitErr("remote clients may not write it (QUOR_AGENT_REMOTE_WRITE)", 3));
  // No mirror, no answer, and the commands go nowhere.
  std::vector<uint32_t> ids;
  answers(c, &ids, 0.5);
  EXPECT_TRUE(ids.empty());
  quor::controller_msgs::JointCmd cmd;
  cmd.q.assign(12, 1.0f);
  for (int i = 0; i < 5; ++i) c.send(9000, encode(cmd), "controllerhost");
  usleep(500000);
  EXPECT_EQ(cmd_sink.count(), 0u);

  // Diagnostics: names off the allow-list are refused on both ways in,
  // the outside boards' pass.
  Sink<quor::diagnostic_msgs::DiagnosticValue> diags("/diagnostics_value");
  const quor::diagnostic_msgs::DiagnosticValue diag_proto;
  c.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(9100, "/diagnostics_value", diag_proto.getType(), diag_proto.getMD5())));
  Frame f;
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 3));
  auto diag = [](const std::string& name) {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.level = quor::diagnostic_msgs::DiagnosticValue::ERROR;
    d.name = name;
    d.code = 1;
    d.message = "remote";
    return encode(d);
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : diags.take())
      if (d.message == "remote") out.push_back(d.name + "@" + d.caller_id);
    return out;
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        c.send(9100, diag("pms_version"), "board");
        return diags.count() > 0;
      },
      5));
  usleep(100000);
  names();
  c.send(TopicInfo::ID_DIAG, diag("ethercat"), "board");
  c.send(9100, diag("ethercat"), "board");
  c.send(TopicInfo::ID_DIAG, diag("calibration"), "board");
  c.send(9100, diag("calibration"), "board");
  c.send(TopicInfo::ID_DIAG, diag("battery"), "board");
  c.send(9100, diag("emergency_stop"), "board");
  ASSERT_TRUE(waitUntil([&] { return diags.count() >= 2; }, 3));
  usleep(200000);
  auto seen = names();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"battery@board", "emergency_stop@board"}));
  EXPECT_TRUE(broker_->waitErr("[policy] refused diagnostic \"ethercat\" from client tcp 127.0.0.1:", 3));
  EXPECT_TRUE(broker_->waitErr("[policy] refused diagnostic \"calibration\" from client tcp 127.0.0.1:", 3));
}

TEST_F(QuoragentHostile, ListsLeaveOutTheBrokersOwnEndpoints) {
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<TcpClient>(kTcp));
    idle.back()->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(9500, "/h_list_sub", kStringType, stringMd5())));
  }
  TcpClient c(kTcp);
  Frame f;
  ASSERT_TRUE(idle.back()->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 3));
  c.received().clear();
  c.send(TopicInfo::ID_QUORTOPIC_REQUEST, {});
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_QUORTOPIC_REQUEST, &f, 3));
  const std::string pub = decode<std_msgs::String>(f.payload).data;
  ASSERT_TRUE(c.waitFrame(TopicInfo::ID_QUORTOPIC_REQUEST, &f, 3));
  const std::string sub = decode<std_msgs::String>(f.payload).data;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(pub.compare(0, 4, "PUB:"), 0);
  EXPECT_LE(count(pub, "/quorout "), 1u) << pub;
  EXPECT_LE(count(pub, "/diagnostics_value "), 1u) << pub << sub;
  EXPECT_EQ(count(sub, "/h_list_sub "), 0u) << sub;
}

}  // namespace
