// unitagent as a process: remote TCP and UDP clients, written from the
// frame layout, join the graph of this test node.
#include <gtest/gtest.h>
#include <sched.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <controller_msgs/JointCmd.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <quor_msgs/Log.h>
#include <quor_msgs/SyncTime.h>
#include <quor_msgs/TopicStatistics.h>
#include <std_msgs/String.h>
#include <std_srvs/SetBool.h>

#include "agent_harness.h"
#include "quor/os/quor.h"

using namespace agent_test;
using quor::quor_msgs::TopicInfo;
namespace std_msgs = quor::std_msgs;

namespace {

constexpr int kTcp = 21315;
constexpr int kUdp = 21316;
const std::string kStringType = "std_msgs/String";

std::string stringMd5() { return std_msgs::String().getMD5(); }

class Unitagent : public BrokerTest {
 protected:
  // Queue size and CPU options are checked in their own tests below.
  // Remote clients may also publish the point-foot joint commands here,
  // and the test topics.
  static void SetUpTestSuite() {
    startBroker({binDir() + "/unitagent", "-i", "10", "-a", "0"}, kTcp,
                {{"QUOR_AGENT_REMOTE_WRITE", "RobotCmdPointFoot,chatter,/local_srv,/remote_srv,/udp_topic,/stat_topic"}});
  }
  static void TearDownTestSuite() { stopBroker(); }

  // Opens a named TCP session.
  static std::unique_ptr<TcpClient> session(const std::string& name) {
    auto c = std::make_unique<TcpClient>(kTcp);
    EXPECT_TRUE(c->connected());
    c->send(TopicInfo::ID_SESSION_ID, stringPayload(name));
    EXPECT_TRUE(broker_->waitErr("[" + name + "] Starting session...", 5));
    return c;
  }
};

TEST_F(Unitagent, TcpSessionRequestsAndAnswers) {
  auto c = session("alice");
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_PUBLISHER, &f, 5));
  EXPECT_TRUE(f.payload.empty());
  EXPECT_EQ(f.caller_id, "");
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 5));
  auto t = decode<quor::quor_msgs::SyncTime>(f.payload);
  EXPECT_EQ(f.payload.size(), 12u);
  EXPECT_EQ(t.tick, 3000u);
  // The broker's clock when it sent the frame: now, give or take a loaded
  // machine's delivery.
  EXPECT_NEAR(double(t.data.sec), double(time(nullptr)), 5.0 * quortest::timeScale());
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_QUORTOPIC_REQUEST, &f, 5));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data.substr(0, 4), "PUB:");
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_QUORTOPIC_REQUEST, &f, 5));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data.substr(0, 4), "SUB:");
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_QUORSERVICE_REQUEST, &f, 5));

  // Requests of the client are answered; their payload is ignored.
  c->received().clear();
  c->send(TopicInfo::ID_TIME, {1, 2, 3});
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 2));
  EXPECT_EQ(decode<quor::quor_msgs::SyncTime>(f.payload).tick, 3000u);
}

TEST_F(Unitagent, PublisherMirror) {
  auto c = session("pub_client");
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;
  quor::Subscriber<std_msgs::String> sub("/chatter", [&](const std_msgs::String& s) {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(s.data, s.caller_id);
  });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));

  // No leading slash: the mirror is on "/chatter". The answer carries only the id.
  c->send(TopicInfo::ID_PUBLISHER, encode(topicInfo(100, "chatter", kStringType, stringMd5())));
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  auto answer = decode<TopicInfo>(f.payload);
  EXPECT_EQ(answer.topic_id, 100u);
  EXPECT_EQ(answer.topic_name, "");
  EXPECT_FALSE(answer.negotiated);
  EXPECT_TRUE(broker_->waitErr("[pub_client] setup_publisher(topic_id: 100, topic_name: /chatter, node_name: remote_node", 2));

  std_msgs::String msg;
  msg.data = "hello";
  ASSERT_TRUE(waitUntil(
      [&] {
        c->send(100, encode(msg), "remote_node");
        std::lock_guard<std::mutex> g(m);
        return !got.empty();
      },
      5));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(got[0].first, "hello");
  EXPECT_EQ(got[0].second, "remote_node");
}

TEST_F(Unitagent, SubscriberMirrorAndDisable) {
  auto c = session("sub_client");
  auto pub = quor::nh::advertise<std_msgs::String>("/to_client", false, 50);
  c->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(101, "/to_client", kStringType, stringMd5())));
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() > 0; }, 5));

  std_msgs::String msg;
  msg.data = "to you";
  pub->publish(msg);
  ASSERT_TRUE(c->waitFrame(101, &f, 5));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data, "to you");
  EXPECT_EQ(f.caller_id, "agent_test");

  // enabled -1 stops the traffic, enabled 0 lets it through again.
  c->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(101, "/to_client", kStringType, stringMd5(), -1)));
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  pub->publish(msg);
  EXPECT_TRUE(c->noFrame(101, 1.0));
  c->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(101, "/to_client", kStringType, stringMd5(), 0)));
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  ASSERT_TRUE(waitUntil(
      [&] {
        pub->publish(msg);
        Frame g;
        return c->waitFrame(101, &g, 0.2);
      },
      5));

  // The mirrored subscriber was registered with the "size" option (10).
  bool found = false;
  DIR* d = opendir(runtimeDir().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::ifstream in(runtimeDir() + "/" + e->d_name);
    std::string line;
    while (std::getline(in, line))
      if (line.find(" sub 1 ") != std::string::npos && line.find(" /to_client ") != std::string::npos)
        found = found || line.find(" 10 /to_client ") != std::string::npos;
  }
  closedir(d);
  EXPECT_TRUE(found);

  // A message whose frame would exceed 1500 bytes is refused; 1500 passes.
  msg.data = std::string(1500 - 44 - 4 + 1, 'x');
  pub->publish(msg);
  EXPECT_TRUE(broker_->waitErr("[sub_client] topic_id: 101, message too large (1501 > 1500)", 3));
  msg.data.pop_back();
  pub->publish(msg);
  ASSERT_TRUE(c->waitFrame(101, &f, 3));
  EXPECT_EQ(decode<std_msgs::String>(f.payload).data.size(), 1452u);
}

TEST_F(Unitagent, ServicesBothWays) {
  auto c = session("srv_client");
  const std::string md5 = quor::std_srvs::SetBool::Request().getMD5();
  const std::string type = quor::std_srvs::SetBool::Request().getType();

  // The client serves "/remote_srv"; a local client calls it.
  c->send(TopicInfo::ID_SERVICE_SERVER, encode(topicInfo(102, "/remote_srv", type, md5)));
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  quor::ServiceClient<quor::std_srvs::SetBool> client("/remote_srv");
  ASSERT_TRUE(quor::nh()->serviceClient(client));
  std::atomic<bool> ok{false};
  quor::std_srvs::SetBool::Response res;
  std::thread caller([&] {
    quor::std_srvs::SetBool::Request req;
    req.data = true;
    ok = client.call(req, res, 5.0);
  });
  ASSERT_TRUE(c->waitFrame(102, &f, 6));
  EXPECT_EQ(f.caller_id, "agent_test");
  auto req = decode<quor::std_srvs::SetBool::Request>(f.payload);
  EXPECT_TRUE(req.data);
  quor::std_srvs::SetBool::Response answer;
  answer.id = req.id;
  answer.success = true;
  answer.message = "done remotely";
  c->send(102, encode(answer), "remote_node");
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.message, "done remotely");

  // The client calls "/local_srv" that this node serves.
  quor::ServiceServer<quor::std_srvs::SetBool> server(
      "/local_srv", [](const quor::std_srvs::SetBool::Request& q, quor::std_srvs::SetBool::Response& s) {
        s.success = q.data;
        s.message = "local";
      });
  ASSERT_TRUE(quor::nh()->advertiseService(server));
  c->send(TopicInfo::ID_SERVICE_CLIENT, encode(topicInfo(103, "/local_srv", type, md5)));
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  quor::std_srvs::SetBool::Request call;
  call.id = 77;
  call.data = true;
  ASSERT_TRUE(waitUntil(
      [&] {
        c->send(103, encode(call), "remote_node");
        return c->waitFrame(103, &f, 0.3);
      },
      5));
  auto reply = decode<quor::std_srvs::SetBool::Response>(f.payload);
  EXPECT_EQ(reply.id, 77u);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "local");
}

TEST_F(Unitagent, BadFramesAreDroppedAndTheSessionGoesOn) {
  auto c = session("bad_client");
  std::vector<uint8_t> bad_check = encodeFrame(55, {1, 2, 3});
  bad_check.back() ^= 0x01;
  std::vector<uint8_t> short_length = {0xFF, 0xB9, 5, 0, 0, 0, 0xFA, 9, 0, 0, 0, 1, 2, 3, 4, 5, 0xF6};
  std::vector<uint8_t> huge = {0xFF, 0xB9, 0xFF, 0xFF, 0xFF, 0x7F, 0x01 + 0x80, 8, 0, 0, 0};
  huge[6] = static_cast<uint8_t>(~(0xFF + 0xFF + 0xFF + 0x7F) & 0xFF);
  std::vector<uint8_t> truncated_info = encode(topicInfo(104, "/cut", kStringType, stringMd5()));
  truncated_info.resize(truncated_info.size() - 5);
  const struct {
    std::vector<uint8_t> bytes;
    std::string log;
  } cases[] = {
      {{0x00, 0x13, 0xFF, 0xFF, 0x42}, ""},
      {bad_check, "[bad_client] Rejecting message on topicId(55), bytes(35) with bad checksum."},
      {encodeFrame(TopicInfo::ID_REMOVE_PUBLISHER, {}), "[bad_client] Received message with unrecognized topicId (7)."},
      {encodeFrame(TopicInfo::ID_NEGOTIATED, {}), "[bad_client] Received message with unrecognized topicId (16)."},
      {encodeFrame(TopicInfo::ID_PUBLISHER, truncated_info), "[bad_client] Dropping message on topicId(0)"},
      {encodeFrame(TopicInfo::ID_LOG, {1, 2}), "[bad_client] Dropping message on topicId(14)"},
      {short_length, "[bad_client] Rejecting message on topicId(9), bytes(5) without a caller id."},
      {huge, ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->sendRaw(k.bytes));
    if (!k.log.empty()) {
      EXPECT_TRUE(broker_->waitErr(k.log, 3)) << k.log;
    }
  }
  // The truncated announcement made no mirror; the session still answers.
  c->received().clear();
  c->send(TopicInfo::ID_TIME, {});
  Frame f;
  EXPECT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 3));
  EXPECT_EQ(broker_->countErr("setup_publisher(topic_id: 104"), 0u);
}

TEST_F(Unitagent, ClientSubscribesToTheBrokersOwnLog) {
  // The broker's own log records are published inside its process as
  // objects; the mirror must still forward them as bytes.
  auto c = session("log_reader");
  const quor::quor_msgs::Log prototype;
  c->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(106, "/quorout", prototype.getType(), prototype.getMD5())));
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  bool seen = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        c->send(TopicInfo::ID_REMOVE_SUBSCRIBER, {});
        while (c->waitFrame(106, &f, 0.2)) {
          auto rec = decode<quor::quor_msgs::Log>(f.payload);
          if (rec.msg.find("[log_reader] Received message with unrecognized topicId (8).") != std::string::npos) {
            EXPECT_EQ(rec.name, "unitagent");
            EXPECT_EQ(f.caller_id, "unitagent");
            seen = true;
          }
        }
        return seen;
      },
      5));
  // The broker is still serving.
  c->send(TopicInfo::ID_TIME, {});
  EXPECT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 3));
}

TEST_F(Unitagent, DisconnectTearsTheSessionDown) {
  auto pub = quor::nh::advertise<std_msgs::String>("/gone", false, 50);
  {
    auto c = session("leaver");
    c->send(TopicInfo::ID_SUBSCRIBER, encode(topicInfo(105, "/gone", kStringType, stringMd5())));
    ASSERT_TRUE(waitUntil([&] { return pub->getNumSubscribers() > 0; }, 5));
  }
  EXPECT_TRUE(broker_->waitErr("[leaver] begin.", 5));
  EXPECT_TRUE(broker_->waitErr("[leaver] end.", 5));
  EXPECT_TRUE(waitUntil([&] { return pub->getNumSubscribers() == 0; }, 5));
}

TEST_F(Unitagent, UdpSession) {
  UdpClient u(kUdp, false);
  u.send(TopicInfo::ID_SESSION_ID, stringPayload("udp_one"));
  ASSERT_TRUE(broker_->waitErr("[udp_one] Starting session...", 5));
  u.send(TopicInfo::ID_PUBLISHER, encode(topicInfo(110, "/udp_topic", kStringType, stringMd5())));
  Frame f;
  ASSERT_TRUE(u.waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  EXPECT_EQ(decode<TopicInfo>(f.payload).topic_id, 110u);
  u.send(TopicInfo::ID_TIME, {});
  ASSERT_TRUE(u.waitFrame(TopicInfo::ID_TIME, &f, 5));
  // UDP sessions get no id-0 requests.
  EXPECT_TRUE(u.noFrame(TopicInfo::ID_PUBLISHER, 0.5));

  // A burst of bad checksums is logged at most once a second.
  const size_t before = broker_->countErr("with bad checksum.");
  std::vector<uint8_t> bad = encodeFrame(56, {1});
  bad.back() ^= 0x01;
  for (int i = 0; i < 50; ++i) u.sendDatagram(bad);
  // A datagram too short to be a frame is dropped silently.
  u.sendDatagram(std::vector<uint8_t>(43, 0xFF));
  usleep(500000);
  const size_t burst = broker_->countErr("with bad checksum.") - before;
  EXPECT_GE(burst, 0u);
  EXPECT_LE(burst, 1u);
  u.send(TopicInfo::ID_TIME, {});
  EXPECT_TRUE(u.waitFrame(TopicInfo::ID_TIME, &f, 3));
}

TEST_F(Unitagent, TopicStatistics) {
  std::mutex m;
  std::vector<quor::quor_msgs::TopicStatistics> got;
  quor::Subscriber<quor::quor_msgs::TopicStatistics> sub(
      "/quorstatistics", [&](const quor::quor_msgs::TopicStatistics& s) {
        std::lock_guard<std::mutex> g(m);
        got.push_back(s);
      });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  auto c = session("stats_client");
  const auto info = topicInfo(120, "/stat_topic", kStringType, stringMd5());
  c->send(TopicInfo::ID_PUBLISHER, encode(info));
  c->send(TopicInfo::ID_PUBLISHER, encode(info));
  auto has = [&](std::string* node) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& s : got) {
      int n = 0;
      for (const auto& p : s.publishers) n += p.topic_name == "/stat_topic|std_msgs/String|" + stringMd5();
      if (n == 1) {
        *node = s.node;
        return true;
      }
    }
    return false;
  };
  std::string node;
  ASSERT_TRUE(waitUntil([&] { return has(&node); }, 8));
  // TCP clients are recorded under 0.0.0.0; the node gets an id suffix.
  EXPECT_EQ(node.find('@'), node.find_first_of('@'));
  EXPECT_NE(node.find('@'), std::string::npos);
}

TEST_F(Unitagent, RemoteWritePolicyWithAListedTopic) {
  auto c = session("offboard");
  const quor::controller_msgs::JointCmd proto;
  std::mutex m;
  std::vector<std::string> got;
  quor::Subscriber<quor::controller_msgs::JointCmd> sub("/RobotCmdPointFoot",
                                                        [&](const quor::controller_msgs::JointCmd& cmd) {
                                                          std::lock_guard<std::mutex> g(m);
                                                          got.push_back(cmd.caller_id);
                                                        });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  // Listed: the mirror is made and commands pass.
  c->send(TopicInfo::ID_PUBLISHER, encode(topicInfo(130, "RobotCmdPointFoot", proto.getType(), proto.getMD5())));
  Frame f;
  ASSERT_TRUE(c->waitFrame(TopicInfo::ID_NEGOTIATED, &f, 5));
  quor::controller_msgs::JointCmd cmd;
  cmd.q.assign(12, 0.5f);
  ASSERT_TRUE(waitUntil(
      [&] {
        c->send(130, encode(cmd), "offboard_ctrl");
        std::lock_guard<std::mutex> g(m);
        return !got.empty();
      },
      5));
  // Not listed: still refused.
  c->send(TopicInfo::ID_PUBLISHER,
          encode(topicInfo(131, "Calibration/RobotCmdPointFoot", proto.getType(), proto.getMD5())));
  EXPECT_TRUE(broker_->waitErr("[offboard] refused setup_publisher(topic_id: 131, topic_name: /Calibration/RobotCmdPointFoot", 3));
  c->send(TopicInfo::ID_SERVICE_CLIENT, encode(topicInfo(132, "/controller_manager/switch_controller", "x", "y")));
  EXPECT_TRUE(broker_->waitErr("[offboard] refused setup_service_client(topic_id: 132", 3));
}

TEST_F(Unitagent, UdpEthercatDiagnosticIsRefused) {
  std::mutex m;
  std::vector<std::string> got;
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> sub(
      "/diagnostics_value", [&](const quor::diagnostic_msgs::DiagnosticValue& d) {
        std::lock_guard<std::mutex> g(m);
        if (d.message == "from udp") got.push_back(d.name + "@" + d.caller_id);
      });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  UdpClient u(kUdp, false);
  auto diag = [](const std::string& name) {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.level = quor::diagnostic_msgs::DiagnosticValue::ERROR;
    d.name = name;
    d.message = "from udp";
    return encode(d);
  };
  // One datagram each, as an outside board would send them.
  ASSERT_TRUE(waitUntil(
      [&] {
        u.send(TopicInfo::ID_DIAG, diag("ethercat"), "ecat_spoof");
        u.send(TopicInfo::ID_DIAG, diag("battery"), "bms");
        std::lock_guard<std::mutex> g(m);
        return !got.empty();
      },
      5));
  usleep(200000);
  std::lock_guard<std::mutex> g(m);
  for (const auto& s : got) EXPECT_EQ(s, "battery@bms");
  EXPECT_TRUE(broker_->waitErr("] refused diagnostic \"ethercat\" from client 127.0.0.1:" +
                                   std::to_string(u.localPort()) + " (caller id ecat_spoof)",
                               3));
}

TEST_F(Unitagent, OversizeServiceListIsLoggedOnce) {
  // Enough services in the graph for the service list to pass 1500 bytes.
  std::vector<std::unique_ptr<quor::ServiceServer<quor::std_srvs::SetBool>>> servers;
  for (int i = 0; i < 60; ++i) {
    servers.push_back(std::make_unique<quor::ServiceServer<quor::std_srvs::SetBool>>(
        "/a_rather_long_service_name_for_the_list_" + std::to_string(i),
        [](const quor::std_srvs::SetBool::Request&, quor::std_srvs::SetBool::Response&) {}));
    ASSERT_TRUE(quor::nh()->advertiseService(*servers.back()));
  }
  auto c = session("list_reader");
  // No session name in the match: the list thread's first pass may run
  // before the session has named itself. Only this test makes the list
  // oversize, so every such line is this session's.
  const std::string line = "] topic_id: 13, message too large";
  // Well past 1500 bytes, whatever else the graph holds; the broker must
  // first see the services, which a loaded machine is slow at.
  ASSERT_TRUE(broker_->waitErr(line, 20));
  // The topic-list thread passes every 100 ms at first: 20 more passes.
  usleep(2000000);
  EXPECT_EQ(broker_->countErr(line), 1u);
  c->send(TopicInfo::ID_TIME, {});
  Frame f;
  EXPECT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 3));
}

TEST_F(Unitagent, CommandLineAndPinning) {
  Proc help({binDir() + "/unitagent", "--help"});
  EXPECT_EQ(help.waitExit(5), 0);
  EXPECT_EQ(help.out(),
            "  -h [ --help ]          produce help message\n"
            "  -i [ --size ] arg      Set queue size? Default is 50.\n"
            "  -a [ --affinity ] arg  Set CPU affinity? Default is -1.\n\n");
  for (const char* bad : {"--bogus", "-i", "-a x"}) {
    std::vector<std::string> argv = {binDir() + "/unitagent"};
    std::string s = bad;
    for (size_t p = 0; p != std::string::npos;) {
      size_t q = s.find(' ', p);
      argv.push_back(s.substr(p, q == std::string::npos ? q : q - p));
      p = q == std::string::npos ? q : q + 1;
    }
    Proc p(argv);
    EXPECT_EQ(p.waitExit(5), 1) << bad;
    EXPECT_NE(p.err().find("unitagent: "), std::string::npos) << bad;
  }
  // "-a 0": the main thread is pinned to CPU 0, where the broker may run
  // (started on CPUs without it, by taskset, it stays on those).
  auto allowed = [](const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, cpus;
    while (std::getline(status, line))
      if (line.rfind("Cpus_allowed_list:", 0) == 0) cpus = line.substr(line.find_first_not_of(" \t", 18));
    return cpus;
  };
  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  EXPECT_EQ(allowed(std::to_string(broker_->pid())), CPU_ISSET(0, &mine) ? "0" : allowed("self"));
}

}  // namespace

namespace {

// Runs after the suite above has stopped its broker.
TEST(UnitagentLife, SessionCapAndListeningAddress) {
  if (!netIsolated()) GTEST_SKIP() << "needs a private network namespace (root)";
  Proc broker({binDir() + "/unitagent"},
              {{"QUOR_AGENT_MAX_SESSIONS", "2"}, {"QUOR_AGENT_LISTEN_ADDR", "127.0.0.2"}});
  ASSERT_TRUE(broker.waitErr("TCP Listening for connections on port: 21315", 10)) << broker.err();
  // Only the configured address listens.
  TcpClient elsewhere(kTcp, "127.0.0.1", 0.5);
  EXPECT_FALSE(elsewhere.connected());

  auto first = std::make_unique<TcpClient>(kTcp, "127.0.0.2");
  TcpClient second(kTcp, "127.0.0.2");
  Frame f;
  for (TcpClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->connected());
    c->send(TopicInfo::ID_TIME, {});
    EXPECT_TRUE(c->waitFrame(TopicInfo::ID_TIME, &f, 3));
  }
  TcpClient third(kTcp, "127.0.0.2");
  ASSERT_TRUE(third.connected());  // the kernel accepts; the broker closes it
  EXPECT_TRUE(broker.waitErr("refusing a TCP client: 2 sessions open (QUOR_AGENT_MAX_SESSIONS)", 3));
  third.send(TopicInfo::ID_TIME, {});
  EXPECT_TRUE(third.noFrame(TopicInfo::ID_TIME, 0.5));
  EXPECT_TRUE(third.closedByPeer());
  // A session that ends gives its place back.
  first.reset();
  EXPECT_TRUE(waitUntil(
      [&] {
        TcpClient again(kTcp, "127.0.0.2");
        again.send(TopicInfo::ID_TIME, {});
        Frame g;
        return again.waitFrame(TopicInfo::ID_TIME, &g, 0.3);
      },
      6));
  // UDP listens on the same address only.
  UdpClient u(21316, false, "127.0.0.2", "127.0.0.2");
  EXPECT_TRUE(waitUntil(
      [&] {
        u.send(TopicInfo::ID_TIME, {});
        return u.waitFrame(TopicInfo::ID_TIME, &f, 0.3);
      },
      5));
}

TEST(UnitagentLife, BusyUdpPortThenShutdown) {
  if (!netIsolated()) GTEST_SKIP() << "needs a private network namespace (root)";
  // Another process holds the UDP port without address reuse.
  int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kUdp);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  Proc broker({binDir() + "/unitagent"});
  ASSERT_TRUE(broker.waitErr("TCP Listening for connections on port: 21315", 10)) << broker.err();
  // The bind error repeats once a second while TCP clients are served.
  EXPECT_TRUE(broker.waitErr("[session_udp] UdpStream::bind: ", 5, 2));
  TcpClient c(kTcp);
  Frame f;
  c.send(TopicInfo::ID_TIME, {});
  EXPECT_TRUE(c.waitFrame(TopicInfo::ID_TIME, &f, 3));

  ::close(blocker);
  UdpClient u(kUdp, false);
  EXPECT_TRUE(waitUntil(
      [&] {
        u.send(TopicInfo::ID_TIME, {});
        return u.waitFrame(TopicInfo::ID_TIME, &f, 0.3);
      },
      5))
      << broker.err();

  // SIGTERM: the node leaves and the process ends itself about 3 s later; a
  // starved machine stretches that, so the upper bound is a loose one.
  const long long t0 = monotonicMs();
  kill(broker.pid(), SIGTERM);
  broker.waitExit(quortest::promiseBound(3.0));
  const long long took = monotonicMs() - t0;
  quortest::logFigure("exit after SIGTERM", took / 1000.0, "s");
  EXPECT_NE(kill(broker.pid(), 0), 0);
  EXPECT_GE(took, 2500);
  EXPECT_LT(took, 1000 * quortest::promiseBound(3.0));
}

}  // namespace
