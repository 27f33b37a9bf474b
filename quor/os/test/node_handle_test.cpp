// Registration through the node handle in its three modes, before and after
// initialisation, on handles of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <std_msgs/Header.h>
#include <std_srvs/SetBool.h>

#include <cstdlib>
#include <filesystem>

#include "quor/os/quor.h"

namespace {

using quor::std_msgs::Header;
using quor::std_srvs::SetBool;

class TestHandle : public quor::NodeHandleBase {
 public:
  explicit TestHandle(int m) {
    inited = true;
    mode = m;
  }
  int negotiations = 0;
  void negotiateTopics(quor::Publisher*) override { ++negotiations; }
  void negotiateTopics(quor::SubscriberBase*) override { ++negotiations; }
};

// Runs before init(): every registration fails with "QUOR no inited!".
TEST(NodeHandle, AAA_EveryRegistrationFailsBeforeInit) {
  quor::Publisher pub("/early", Header());
  quor::Subscriber<Header> sub("/early", [](const Header&) {});
  quor::ServiceServer<SetBool> server("/early_srv", [](const SetBool::Request&, SetBool::Response&) {});
  quor::ServiceClient<SetBool> client("/early_srv");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(quor::nh()->advertise(pub, false, 50));
  EXPECT_FALSE(quor::nh()->subscribe(sub, false, false, -1));
  EXPECT_FALSE(quor::nh()->advertiseService(server));
  EXPECT_FALSE(quor::nh()->serviceClient(client));
  auto via_scope = quor::nh::advertise<Header>("/early", false, 1);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(via_scope);
  EXPECT_EQ(via_scope->getTopic(), "/early");
  size_t count = 0;
  for (size_t at = err.find("QUOR no inited!"); at != std::string::npos; at = err.find("QUOR no inited!", at + 1))
    ++count;
  EXPECT_EQ(count, 5u) << err;
  EXPECT_FALSE(quor::nh()->ok());
  EXPECT_EQ(quor::nh()->getNodeList(), "");
}

class Initialised : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Removed after the core's exit handler has taken its files away.
    struct Dir {
      std::string path;
      ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    };
    static Dir dir{[] {
      char tmpl[] = "/tmp/quornh.XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }()};
    ::setenv("QUOR_RUNTIME_DIR", dir.path.c_str(), 1);
    ASSERT_TRUE(quor::init("nh_test", [] { quor::shutdown(); }));
  }
};

TEST_F(Initialised, ModeOneGivesEachReceivingEndpointItsOwnPool) {
  TestHandle h(1);
  quor::Subscriber<Header> a("/m1", [](const Header&) {});
  quor::Subscriber<Header> b("/m1", [](const Header&) {});
  quor::Publisher pub("/m1", Header());
  EXPECT_TRUE(h.subscribe(a, false, false, -1));
  EXPECT_TRUE(h.subscribe(b, false, false, -1));
  EXPECT_TRUE(h.advertise(pub, false, 50));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(h.pools.size(), 2u);
  EXPECT_EQ(h.subscribers.at(a.id), &a);
  EXPECT_EQ(h.publishers.at(pub.id), &pub);
  EXPECT_EQ(h.pools.at(a.id)->getName(), "quor_pool");
  EXPECT_FALSE(a.negotiated());
  EXPECT_EQ(h.negotiations, 3);
  // The core registered them as well.
  EXPECT_EQ(pub.getNumSubscribers(), 2);
}

TEST_F(Initialised, ModeTwoMarksServiceAndItsPublisherNegotiatedUnderOneId) {
  TestHandle h(2);
  quor::ServiceServer<SetBool> server("/m2", [](const SetBool::Request&, SetBool::Response&) {});
  EXPECT_TRUE(h.advertiseService(server));
  EXPECT_EQ(server.id, server.publisher.id);
  EXPECT_EQ(h.subscribers.at(server.id), &server);
  EXPECT_EQ(h.publishers.at(server.id), &server.publisher);
  EXPECT_TRUE(server.is_negotiated);
  EXPECT_TRUE(server.publisher.negotiated());
  EXPECT_TRUE(server.negotiated());
  quor::ServiceClient<SetBool> client("/m2");
  EXPECT_TRUE(h.serviceClient(client));
  EXPECT_EQ(client.id, client.publisher.id);
  EXPECT_TRUE(client.negotiated());  // negotiated and the server listens
}

TEST_F(Initialised, UnknownModeFailsSilently) {
  TestHandle h(3);
  quor::Publisher pub("/m3", Header());
  quor::Subscriber<Header> sub("/m3", [](const Header&) {});
  quor::ServiceServer<SetBool> server("/m3s", [](const SetBool::Request&, SetBool::Response&) {});
  quor::ServiceClient<SetBool> client("/m3s");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.advertise(pub, false, 50));
  EXPECT_FALSE(h.subscribe(sub, false, false, -1));
  EXPECT_FALSE(h.advertiseService(server));
  EXPECT_FALSE(h.serviceClient(client));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(h.pools.empty());
}

TEST_F(Initialised, DestroyedEndpointsLeaveNoEntriesInTheProcessHandle) {
  quor::nh()->mode = 1;
  {
    quor::Subscriber<Header> sub("/gone", [](const Header&) {});
    quor::Publisher pub("/gone", Header());
    EXPECT_TRUE(quor::nh()->subscribe(sub, false, false, -1));
    EXPECT_TRUE(quor::nh()->advertise(pub, false, 50));
    EXPECT_EQ(quor::nh()->subscribers.count(sub.id), 1u);
  }
  quor::nh()->mode = 0;
  EXPECT_TRUE(quor::nh()->subscribers.empty());
  EXPECT_TRUE(quor::nh()->publishers.empty());
  EXPECT_TRUE(quor::nh()->pools.empty());
}

TEST_F(Initialised, ServiceServerHandleOwnsTheServer) {
  auto server = std::make_shared<quor::ServiceServer<SetBool>>(
      "/owned", [](const SetBool::Request& q, SetBool::Response& r) { r.success = q.data; });
  EXPECT_TRUE(quor::nh()->advertiseService(*server));
  quor::nh::ServiceServer handle = server;
  server.reset();
  quor::ServiceClient<SetBool> client("/owned");
  quor::nh()->serviceClient(client);
  SetBool::Request q;
  SetBool::Response r;
  q.data = true;
  EXPECT_TRUE(client.call(q, r, 1.0));
  EXPECT_TRUE(r.success);
  handle.reset();
  EXPECT_EQ(client.publisher.getNumSubscribers(), 0);
}

TEST(Param, WritesKeepTheFileModeAndNeverTearUnderConcurrentWriters) {
  char tmpl[] = "/tmp/quorparam.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/p.yaml";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("a: 0\nb: 0\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Two writers in one process used to share one temporary name.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&file, w] {
      quor::Param p(file);
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(p.set(w == 0 ? "a" : "b", i));
    });
  }
  for (auto& t : writers) t.join();
  quor::Param after(file);
  int a = -1;
  int b = -1;
  EXPECT_TRUE(after.get("a", a) || after.get("b", b));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(dir);
}

TEST(Param, ReadsTypedValuesAndLeavesMissingOnesAlone) {
  char tmpl[] = "/tmp/quorparam.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/p.yaml";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("i: 3\nd: 2.5\ns: text\nvi: [1, 2]\nvd: [0.5, 1.5]\nvs: [a, b]\nm: {x: 1, y: 2}\nb: true\n", f);
    std::fclose(f);
  }
  quor::Param p(file);
  int i = -1;
  double d = -1;
  std::string s = "keep";
  std::vector<int> vi;
  std::vector<double> vd;
  std::vector<std::string> vs;
  std::map<std::string, int> m;
  bool b = false;
  EXPECT_TRUE(p.get("i", i));
  EXPECT_TRUE(p.get("d", d));
  EXPECT_TRUE(p.get("vi", vi));
  EXPECT_TRUE(p.get("vd", vd));
  EXPECT_TRUE(p.get("vs", vs));
  EXPECT_TRUE(p.get("m", m));
  EXPECT_TRUE(p.get("b", b));
  EXPECT_EQ(i, 3);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(vi, (std::vector<int>{1, 2}));
  EXPECT_EQ(m.at("y"), 2);
  EXPECT_FALSE(p.get("missing", s));
  EXPECT_FALSE(p.get("s", i));  // does not convert
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(p.param<std::string>("missing", "fallback"), "fallback");
  std::string v;
  p.param("s", v, std::string("fallback"));
  EXPECT_EQ(v, "text");
  EXPECT_TRUE(p.has("s"));
  EXPECT_FALSE(p.has("missing"));

  EXPECT_TRUE(p.set("i", 7));
  EXPECT_TRUE(p.set("vi", std::vector<int>{4, 5, 6}));
  quor::Param again(file);
  EXPECT_TRUE(again.get("i", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(again.get("vi", vi));
  EXPECT_EQ(vi, (std::vector<int>{4, 5, 6}));
  EXPECT_TRUE(again.get("s", s));
  EXPECT_EQ(s, "text");
  // Written by rename: no temporary file stays behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  quor::Param missing(dir + "/none.yaml");
  EXPECT_FALSE(missing.get("i", i));
  QUORYAML::Node node = QUORYAML::Load("k: 9");
  quor::Param from_node(node);
  EXPECT_TRUE(from_node.get("k", i));
  EXPECT_EQ(i, 9);
  EXPECT_FALSE(from_node.flush());
  std::filesystem::remove_all(dir);
}

TEST(Paths, RootAndEtcFollowQuorRoot) {
  ::unsetenv("QUOR_ROOT");
  EXPECT_EQ(quor::path::root(), "/opt/zelk/install");
  EXPECT_EQ(quor::path::etc(), "/opt/zelk/install/etc");
  ::setenv("QUOR_ROOT", "/tmp/robot/", 1);
  EXPECT_EQ(quor::path::root(), "/tmp/robot");
  EXPECT_EQ(quor::path::etc(), "/tmp/robot/etc");
  EXPECT_EQ(quor::param::getQUOREtcPath(), "/tmp/robot/etc");
  ::unsetenv("QUOR_ROOT");
  EXPECT_TRUE(quor::filesystem::exists("/"));
}

}  // namespace
