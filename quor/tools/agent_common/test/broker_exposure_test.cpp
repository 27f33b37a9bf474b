// Both brokers as seen from another host on the robot's network: a peer in
// a second network namespace, joined by a veth pair, tries every transport.
// What moves the robot, recalibrates it or upgrades it must not reach the
// local graph; what off-board peers are meant to send must; and with the
// listening address on loopback, no broker port answers the peer at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <diagnostic_msgs/DiagnosticValue.h>
#include <geometry_msgs/Twist.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Float64Array.h>
#include <std_msgs/String.h>
#include <std_srvs/SetBool.h>
#include <upgrade/Upgrade.h>

#include "agent_harness.h"
#include "quor/os/quor.h"

using namespace agent_test;
using quor::quor_msgs::TopicInfo;
namespace diagnostic_msgs = quor::diagnostic_msgs;

namespace {

template <class M>
struct Sink {
  explicit Sink(const std::string& topic)
      : sub(topic, [this](const M& m) {
          std::lock_guard<std::mutex> g(mutex);
          got.push_back(m);
        }) {
    EXPECT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return got.size();
  }
  std::vector<M> all() {
    std::lock_guard<std::mutex> g(mutex);
    return got;
  }
  std::mutex mutex;
  std::vector<M> got;
  quor::Subscriber<M> sub;
};

diagnostic_msgs::DiagnosticValue diag(const std::string& name, uint8_t level, const std::string& frame = "") {
  diagnostic_msgs::DiagnosticValue d;
  d.name = name;
  d.header.frame_id = frame;
  d.level = level;
  d.code = 7;
  d.message = "from the peer";
  return d;
}

class BrokerExposure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netIsolated()) return;
    runtimeDir();
    ASSERT_TRUE(quor::init("exposure_test", std::function<void()>(), 0, "127.0.0.1", true));
    peer_ = new PeerNetwork;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    if (netIsolated()) quor::shutdown();
  }
  void SetUp() override {
    if (!netIsolated()) GTEST_SKIP() << "needs a private network namespace (root)";
    ASSERT_TRUE(peer_->error().empty()) << peer_->error();
  }

  // Starts both brokers with `env` and waits until they listen.
  void startBrokers(const std::map<std::string, std::string>& env) {
    quoragent_.reset(new Proc({binDir() + "/quoragent"}, env));
    unitagent_.reset(new Proc({binDir() + "/unitagent"}, env));
    ASSERT_TRUE(quoragent_->waitErr("TCP Listening for connections on port: 11315", 10)) << quoragent_->err();
    ASSERT_TRUE(unitagent_->waitErr("TCP Listening for connections on port: 21315", 10)) << unitagent_->err();
  }
  Proc& broker(const BrokerCase& c) { return std::string(c.broker) == "quoragent" ? *quoragent_ : *unitagent_; }

  std::unique_ptr<Client> connect(const BrokerCase& c) { return connectFromPeer(*peer_, c); }

  static PeerNetwork* peer_;
  std::unique_ptr<Proc> quoragent_;
  std::unique_ptr<Proc> unitagent_;
};

PeerNetwork* BrokerExposure::peer_ = nullptr;

TEST_F(BrokerExposure, RemoteWritesNeedTheAllowList) {
  startBrokers({{"QUOR_AGENT_REMOTE_WRITE", "/exposure_ok,exposure_srv,peer_board"}});
  Sink<quor::sensor_msgs::Joy> joystick("/joystick");
  Sink<quor::geometry_msgs::Twist> cmd_vel("/cmd_vel");
  Sink<quor::geometry_msgs::Twist> sdk_cmd_vel("/sdk_cmd_vel");
  Sink<quor::std_msgs::Float64Array> imu_offset("/imu_offset");
  Sink<quor::std_msgs::String> allowed("/exposure_ok");
  Sink<diagnostic_msgs::DiagnosticValue> diags("/diagnostics_value");
  std::atomic<int> upgrades{0};
  quor::ServiceServer<quor::upgrade::Upgrade> upgrade(
      "/srv/upgrade", [&](const quor::upgrade::Upgrade::Request&, quor::upgrade::Upgrade::Response&) { ++upgrades; });
  ASSERT_TRUE(quor::nh()->advertiseService(upgrade));
  quor::ServiceServer<quor::std_srvs::SetBool> open_srv(
      "/exposure_srv", [](const quor::std_srvs::SetBool::Request& q, quor::std_srvs::SetBool::Response& s) {
        s.success = q.data;
        s.message = "local";
      });
  ASSERT_TRUE(quor::nh()->advertiseService(open_srv));

  const quor::sensor_msgs::Joy joy_proto;
  const quor::geometry_msgs::Twist twist_proto;
  const quor::std_msgs::Float64Array offset_proto;
  const quor::std_msgs::String string_proto;
  const diagnostic_msgs::DiagnosticValue diag_proto;
  const quor::upgrade::Upgrade::Request upgrade_proto;
  const quor::std_srvs::SetBool::Request bool_proto;

  quor::sensor_msgs::Joy joy;
  joy.axes.assign(8, 0.f);
  joy.buttons.assign(12, 0);
  joy.buttons[3] = joy.buttons[4] = 1;  // L1+Y: stand
  quor::geometry_msgs::Twist twist;
  twist.linear.x = 0.8;
  quor::std_msgs::Float64Array offset;
  offset.data = {0.3, -0.3};
  quor::upgrade::Upgrade::Request roll_back;
  roll_back.cmd = quor::upgrade::Upgrade::Request::RECOVE;

  uint32_t id = 1000;
  for (const BrokerCase& c : kBrokerCases) {
    SCOPED_TRACE(caseName(c));
    Proc& b = broker(c);
    auto client = connect(c);
    ASSERT_TRUE(client) << "the peer cannot reach " << caseName(c);
    const std::string session = "peer_" + std::to_string(id);
    client->send(TopicInfo::ID_SESSION_ID, stringPayload(session));

    const struct {
      uint32_t kind;
      const char* name;
      const quor::Msg& proto;
    } refused[] = {
        {TopicInfo::ID_PUBLISHER, "/joystick", joy_proto},
        {TopicInfo::ID_PUBLISHER, "/cmd_vel", twist_proto},
        {TopicInfo::ID_PUBLISHER, "/sdk_cmd_vel", twist_proto},
        {TopicInfo::ID_PUBLISHER, "/imu_offset", offset_proto},
        {TopicInfo::ID_SERVICE_CLIENT, "/srv/upgrade", upgrade_proto},
        {TopicInfo::ID_PUBLISHER, "/srv/upgrade|svc", upgrade_proto},
    };
    const uint32_t first = id;
    for (const auto& r : refused) {
      client->send(r.kind, encode(topicInfo(id++, r.name, r.proto.getType(), r.proto.getMD5())));
      // Named with the client (its address on the peer) in one WARN line.
      const std::string line = "[" + session + "] refused " +
                               (r.kind == TopicInfo::ID_PUBLISHER ? "setup_publisher" : "setup_service_client") +
                               "(topic_id: " + std::to_string(id - 1) + ", topic_name: " + r.name;
      EXPECT_TRUE(b.waitErr(line, 5)) << line;
    }
    EXPECT_TRUE(b.waitErr("from client " + std::string(c.transport == Transport::kTcp ? "tcp " : c.transport == Transport::kWebsocket ? "websocket " : "") +
                              PeerNetwork::kPeerAddr,
                          5))
        << b.err();
    const uint32_t ok_topic = id++, ok_diag = id++, ok_srv = id++;
    client->send(TopicInfo::ID_PUBLISHER,
                 encode(topicInfo(ok_topic, "/exposure_ok", string_proto.getType(), string_proto.getMD5())));
    client->send(TopicInfo::ID_PUBLISHER,
                 encode(topicInfo(ok_diag, "/diagnostics_value", diag_proto.getType(), diag_proto.getMD5())));
    client->send(TopicInfo::ID_SERVICE_CLIENT,
                 encode(topicInfo(ok_srv, "/exposure_srv", bool_proto.getType(), bool_proto.getMD5())));
    ASSERT_TRUE(b.waitErr("setup_service_client(topic_id: " + std::to_string(ok_srv), 5)) << b.err();

    // Everything refused is sent again and again (the ids as if the
    // mirrors existed), the calibration diagnostic both ways in; then what
    // is allowed, until it arrives. Frames of one client are handled in
    // order, so once the allowed ones are through the refused ones would be.
    const size_t diags_before = diags.count();
    quor::std_msgs::String text;
    text.data = session;
    quor::std_srvs::SetBool::Request call;
    call.data = true;
    Frame reply;
    bool through = false;
    for (int round = 0; round < 100 && !through; ++round) {
      for (int i = 0; i < 3; ++i) {
        client->send(first + 0, encode(joy), "joystick");
        client->send(first + 1, encode(twist), "vantor");
        client->send(first + 2, encode(twist), "signaling");
        client->send(first + 3, encode(offset), "vantor");
        roll_back.id = 500 + round;
        client->send(first + 4, encode(roll_back), "dorvex");
        client->send(first + 5, encode(roll_back), "dorvex");
        client->send(TopicInfo::ID_DIAG, encode(diag("calibration", 0)), "ecat");
        client->send(ok_diag, encode(diag("calibration", 0)), "ecat");
        client->send(ok_diag, encode(diag("ethercat", 2)), "ecat");
        // Listed names carrying a frame word the behaviour app acts on.
        client->send(ok_diag, encode(diag("battery", 2, "fallover")), "power_board");
        client->send(TopicInfo::ID_DIAG, encode(diag("crit_low_bat", 2, "contact")), "power_board");
      }
      client->send(ok_topic, encode(text), "peer");
      client->send(ok_diag, encode(diag("pms_version", 0)), "power_board");
      client->send(TopicInfo::ID_DIAG, encode(diag("crit_low_bat", 0)), "power_board");
      client->send(ok_diag, encode(diag("peer_board", 0)), "peer");
      client->send(ok_diag, encode(diag("robot-ctrl", 2, "board")), "ctrl_board");
      client->send(TopicInfo::ID_DIAG, encode(diag("camera", 0)), "camera_board");
      call.id = 900 + round;
      client->send(ok_srv, encode(call), "peer");
      through = client->waitFrame(ok_srv, &reply, 0.2) && waitUntil([&] {
        size_t topics = 0;
        for (const auto& s : allowed.all()) topics += s.data == session;
        std::set<std::string> names;
        const auto seen = diags.all();
        for (size_t i = diags_before; i < seen.size(); ++i) names.insert(seen[i].name);
        return topics > 0 && names.count("pms_version") && names.count("crit_low_bat") &&
               names.count("peer_board") && names.count("robot-ctrl") && names.count("camera");
      }, 3);
    }
    ASSERT_TRUE(through) << b.err();
    EXPECT_EQ(decode<quor::std_srvs::SetBool::Response>(reply.payload).message, "local");
    EXPECT_EQ(joystick.count(), 0u);
    EXPECT_EQ(cmd_vel.count(), 0u);
    EXPECT_EQ(sdk_cmd_vel.count(), 0u);
    EXPECT_EQ(imu_offset.count(), 0u);
    EXPECT_EQ(upgrades.load(), 0);
    for (const auto& d : diags.all()) {
      EXPECT_NE(d.name, "calibration");
      EXPECT_NE(d.name, "ethercat");
      EXPECT_NE(d.header.frame_id, "fallover");
      EXPECT_NE(d.header.frame_id, "contact");
    }
    EXPECT_TRUE(b.waitErr("refused diagnostic \"calibration\" from client", 5));
    EXPECT_TRUE(b.waitErr("[" + session + "] refused diagnostic \"battery\" from client", 5)) << b.err();
    EXPECT_TRUE(b.waitErr("remote clients may not report frame_id \"contact\"", 5));
    // Once per session and name, however often the client tries.
    EXPECT_EQ(b.countErr("[" + session + "] refused diagnostic \"calibration\""), 1u) << b.err();
    EXPECT_EQ(b.countErr("[" + session + "] refused setup_publisher(topic_id: " + std::to_string(first) + ","), 1u);
  }
}

// How the refusal lines name a client of `c` on the peer.
std::string peerText(const BrokerCase& c) {
  const std::string addr = PeerNetwork::kPeerAddr;
  return c.transport == Transport::kTcp ? "tcp " + addr : c.transport == Transport::kWebsocket ? "websocket " + addr
                                                                                               : addr + ":";
}

TEST_F(BrokerExposure, RemoteServersNeedTheAllowList) {
  const quor::upgrade::Upgrade::Request proto;
  quor::ServiceClient<quor::upgrade::Upgrade> caller("/srv/upgrade");
  ASSERT_TRUE(quor::nh()->serviceClient(caller));
  auto call = [&](int8_t cmd, quor::upgrade::Upgrade::Response* res, double timeout_s) {
    quor::upgrade::Upgrade::Request req;
    req.cmd = cmd;
    return caller.call(req, *res, timeout_s * quortest::timeScale());
  };

  // By default every peer client's server of "/srv/upgrade" (and its tap
  // on the requests' topic) is refused, on every transport at once.
  startBrokers({});
  std::vector<std::unique_ptr<Client>> clients;
  uint32_t id = 2000;
  for (const BrokerCase& c : kBrokerCases) {
    SCOPED_TRACE(caseName(c));
    auto client = connect(c);
    ASSERT_TRUE(client) << "the peer cannot reach " << caseName(c);
    const std::string session = "server_" + std::to_string(id);
    client->send(TopicInfo::ID_SESSION_ID, stringPayload(session));
    client->send(TopicInfo::ID_SERVICE_SERVER, encode(topicInfo(id, "/srv/upgrade", proto.getType(), proto.getMD5())));
    client->send(TopicInfo::ID_SUBSCRIBER,
                 encode(topicInfo(id + 1, "/srv/upgrade|svc", proto.getType(), proto.getMD5())));
    for (const auto& what : {std::make_pair("setup_service_server", id), std::make_pair("setup_subscriber", id + 1)}) {
      const std::string line = "[" + session + "] refused " + what.first + "(topic_id: " + std::to_string(what.second) +
                               ", topic_name: /srv/upgrade" + (what.second == id ? "" : "|svc") +
                               ", node_name: remote_node) from client " + peerText(c);
      EXPECT_TRUE(broker(c).waitErr(line, 5)) << line << "\n" << broker(c).err();
    }
    EXPECT_TRUE(broker(c).waitErr("remote clients may not serve it (QUOR_AGENT_REMOTE_WRITE)", 5));
    clients.push_back(std::move(client));
    id += 2;
  }
  // No local server: nobody answers.
  quor::upgrade::Upgrade::Response res;
  EXPECT_FALSE(call(quor::upgrade::Upgrade::Request::VERSION, &res, 0.5));
  // A local server answers every call, and no peer client sees one.
  auto local = std::make_unique<quor::ServiceServer<quor::upgrade::Upgrade>>(
      "/srv/upgrade", [](const quor::upgrade::Upgrade::Request&, quor::upgrade::Upgrade::Response& r) {
        r.result = 1;
        r.msg = "local";
      });
  ASSERT_TRUE(quor::nh()->advertiseService(*local));
  for (int i = 0; i < 20; ++i) {
    quor::upgrade::Upgrade::Response r;
    ASSERT_TRUE(call(quor::upgrade::Upgrade::Request::VERSION, &r, 3)) << i;
    EXPECT_EQ(r.msg, "local");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(caseName(kBrokerCases[i]));
    EXPECT_TRUE(clients[i]->noFrame(2000 + 2 * i, 0.2));
    EXPECT_TRUE(clients[i]->noFrame(2000 + 2 * i + 1, 0.01));
  }
  clients.clear();
  local.reset();

  // Listed, a peer client serves it: every call reaches it and its answer
  // is the caller's.
  quoragent_.reset();
  unitagent_.reset();
  startBrokers({{"QUOR_AGENT_REMOTE_WRITE", "/srv/upgrade"}});
  for (const BrokerCase& c : kBrokerCases) {
    SCOPED_TRACE(caseName(c));
    auto client = connect(c);
    ASSERT_TRUE(client);
    const uint32_t srv = id++;
    client->send(TopicInfo::ID_SERVICE_SERVER, encode(topicInfo(srv, "/srv/upgrade", proto.getType(), proto.getMD5())));
    ASSERT_TRUE(broker(c).waitErr("setup_service_server(topic_id: " + std::to_string(srv), 5)) << broker(c).err();
    // The broker logs the server a moment before its subscription to the
    // requests is in place: a first call may go out before that and is then
    // lost. It is not counted; every call after it reaches the peer.
    const int kCalls = 10;
    std::atomic<int> answered{0};
    std::thread calls([&] {
      quor::upgrade::Upgrade::Response first;
      (void)call(quor::upgrade::Upgrade::Request::VERSION, &first, 5);
      for (int i = 0; i < kCalls; ++i) {
        quor::upgrade::Upgrade::Response r;
        if (call(quor::upgrade::Upgrade::Request::VERSION, &r, 5) && r.msg == "peer " + std::to_string(srv)) ++answered;
      }
    });
    int served = 0;
    Frame f;
    while (served < kCalls + 1 && client->waitFrame(srv, &f, 8)) {
      const auto req = decode<quor::upgrade::Upgrade::Request>(f.payload);
      quor::upgrade::Upgrade::Response answer;
      answer.id = req.id;
      answer.result = 1;
      answer.msg = "peer " + std::to_string(srv);
      client->send(srv, encode(answer), "peer_upgrade");
      ++served;
    }
    calls.join();
    EXPECT_GE(served, kCalls);
    EXPECT_EQ(answered.load(), kCalls);
  }
}

// Sends one datagram from a connected UDP socket on the peer; true when the
// robot's kernel answers that nothing listens there.
bool udpRefused(PeerNetwork& peer, int port) {
  bool refused = false;
  peer.run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, PeerNetwork::kRobotAddr, &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const auto frame = encodeFrame(TopicInfo::ID_TIME, {});
      for (int i = 0; i < 50 && !refused; ++i) {
        (void)!::send(fd, frame.data(), frame.size(), 0);
        pollfd p{fd, POLLIN | POLLERR, 0};
        if (::poll(&p, 1, 100) > 0) {
          uint8_t buf[64];
          refused = ::recv(fd, buf, sizeof buf, 0) < 0 && errno == ECONNREFUSED;
          if (!refused) break;  // something answered
        }
      }
    }
    if (fd >= 0) ::close(fd);
  });
  return refused;
}

TEST_F(BrokerExposure, LoopbackListenAddressKeepsEveryPortOffTheNetwork) {
  startBrokers({{"QUOR_AGENT_LISTEN_ADDR", "127.0.0.1"}});
  // On loopback every listener serves.
  Frame f;
  ASSERT_TRUE(waitUntil([&] { WsClient w(11318, "lws-minimal", "127.0.0.1", 0.2); return w.connected(); }, 10));
  for (const BrokerCase& c : kBrokerCases) {
    SCOPED_TRACE(caseName(c));
    if (c.transport == Transport::kUdp) {
      UdpClient u(c.port, c.fragments);
      EXPECT_TRUE(waitUntil([&] { u.send(TopicInfo::ID_TIME, {}); return u.waitFrame(TopicInfo::ID_TIME, &f, 0.3); }, 5));
    } else if (c.transport == Transport::kTcp) {
      TcpClient t(c.port);
      ASSERT_TRUE(t.connected());
      t.send(TopicInfo::ID_TIME, {});
      EXPECT_TRUE(t.waitFrame(TopicInfo::ID_TIME, &f, 5));
    }
  }
  // From the peer, no port of either broker answers: TCP and websocket
  // connections are refused, UDP datagrams find no socket.
  for (int port : {11315, 11318, 21315}) {
    SCOPED_TRACE(port);
    bool connected = true;
    peer_->run([&] { connected = TcpClient(port, PeerNetwork::kRobotAddr, 0.1).connected(); });
    EXPECT_FALSE(connected);
  }
  for (int port : {11316, 21316}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(udpRefused(*peer_, port));
  }
}

}  // namespace
