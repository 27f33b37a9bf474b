// The behaviour app behind both brokers, as a host on the robot's network
// meets it: a diagnostic whose name remote boards may report ("battery"),
// carrying the frame word of a controller's fall report, must not damp the
// walking robot from any transport; the same value from a local node does.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "vantor/test/vantor_fixture.h"

namespace {

using namespace vantortest;
using agent_test::BrokerCase;
using agent_test::Client;
using agent_test::PeerNetwork;
using quor::quor_msgs::TopicInfo;

std::vector<uint8_t> diag(const std::string& name, const std::string& frame, int level) {
  quor::diagnostic_msgs::DiagnosticValue d;
  d.name = name;
  d.header.frame_id = frame;
  d.level = level;
  d.code = -1;
  d.message = "from the peer";
  return agent_test::encode(d);
}

bool listening(Proc& broker, int port) {
  const std::string line = "TCP Listening for connections on port: " + std::to_string(port);
  return broker.waitLine([&](const std::string& l) { return l.find(line) != std::string::npos; },
                         10 * quortest::timeScale());
}

size_t countIn(Proc& p, const std::string& text) {
  size_t n = 0;
  for (const auto& l : p.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The broker's refusal lines of the fall frame.
size_t refusals(Proc& p) {
  size_t n = 0;
  for (const auto& l : p.lines())
    n += l.find("refused diagnostic \"battery\" from client") != std::string::npos &&
         l.find("remote clients may not report frame_id \"fallover\"") != std::string::npos;
  return n;
}

TEST_F(VantorTest, RemoteFallFrameIsRefusedLocalOneDamps) {
  if (!agent_test::netIsolated()) GTEST_SKIP() << "needs a private network namespace (root)";
  PeerNetwork peer;
  ASSERT_TRUE(peer.error().empty()) << peer.error();
  // Default settings: nothing listed.
  Proc quoragent({quortest::buildBin("quoragent")});
  Proc unitagent({quortest::buildBin("unitagent")});
  ASSERT_TRUE(listening(quoragent, 11315)) << quoragent.text();
  ASSERT_TRUE(listening(unitagent, 21315)) << unitagent.text();

  Vantor v;
  ASSERT_TRUE(v.ready()) << v.text();
  driveToWalking(v);
  const size_t walking = v.mark();
  const size_t switches = peers().switches().size();

  const quor::diagnostic_msgs::DiagnosticValue proto;
  uint32_t id = 3000;
  for (const BrokerCase& c : agent_test::kBrokerCases) {
    SCOPED_TRACE(agent_test::caseName(c));
    Proc& broker = std::string(c.broker) == "quoragent" ? quoragent : unitagent;
    auto client = agent_test::connectFromPeer(peer, c);
    ASSERT_TRUE(client) << "the peer cannot reach " << agent_test::caseName(c);
    const uint32_t mirror = id++;
    client->send(TopicInfo::ID_PUBLISHER,
                 agent_test::encode(agent_test::topicInfo(mirror, "/diagnostics_value", proto.getType(), proto.getMD5())));
    // The fall frame both ways in, then an outside controller board's "ok",
    // until vantor has acted on one: frames of one client are handled in
    // order, so the fall frames before it would have been too.
    const size_t m = v.mark();
    const size_t refused = refusals(broker);
    ASSERT_TRUE(eventually(
        [&] {
          for (uint32_t topic : {mirror, static_cast<uint32_t>(TopicInfo::ID_DIAG)})
            client->send(topic, diag("battery", "fallover", 2), "power_board");
          client->send(mirror, diag("robot-ctrl", "", 0), "ctrl_board");
          client->send(TopicInfo::ID_DIAG, diag("robot-ctrl", "", 0), "ctrl_board");
          return v.log(">>>>>ctrl ok", 0.3, m);
        },
        10))
        << v.text();
    // This session's own line (the broker's earlier sessions said theirs).
    EXPECT_TRUE(quortest::waitUntil([&] { return refusals(broker) > refused; }, 5)) << broker.text();
  }
  // Still walking: no fall was seen, nothing was switched.
  EXPECT_EQ(v.count("fallover triggled", walking), 0u) << v.text();
  EXPECT_EQ(v.count("EV_FALLOVER", walking), 0u);
  EXPECT_EQ(v.count("ST_FALLOVER", walking), 0u);
  EXPECT_EQ(peers().switches().size(), switches);
  EXPECT_EQ(peers().stateOf("walk"), "running");
  EXPECT_EQ(countIn(quoragent, "refused diagnostic \"battery\""), 3u) << "once per session";

  // The same value from a node on the robot damps it.
  const size_t m = v.mark();
  peers().diag("battery", "fallover", 2, -1, "local");
  ASSERT_TRUE(v.log(after("EV_FALLOVER", "ST_WALKING", "ST_FALLOVER"), 10, m)) << v.text();
  EXPECT_EQ(peers().stateOf("damping"), "running");
  EXPECT_EQ(peers().stateOf("walk"), "stopped");
}

}  // namespace
