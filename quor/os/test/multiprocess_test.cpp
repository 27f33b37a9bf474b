// Separate node processes in an isolated runtime directory: delivery,
// restart recovery, subscriber counts, latch, node list and services.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <sstream>

#include <controller_msgs/JointCmd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "quor/os/test/core_nodes.h"
#include "quor/testing/proc.h"
#include "quor/os/core.h"

using quortest::Proc;

namespace {

using MultiProcess = quortest::CoreNodes;

struct Msg {
  long seq;
  std::string caller;
};

std::vector<Msg> messages(Proc& p) {
  std::vector<Msg> out;
  for (auto& l : p.lines()) {
    if (l.compare(0, 4, "msg ") != 0) continue;
    std::istringstream in(l.substr(4));
    Msg m;
    in >> m.seq >> m.caller;
    out.push_back(m);
  }
  return out;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(MultiProcess, JointCmdAt2kHzForTenSecondsArrivesCompleteAndInOrder) {
  auto sub = start({"sub", "joint_sub", "RobotCmdPointFoot", "0"});
  auto pub = start({"pub", "joint_pub", "/RobotCmdPointFoot", "2000", "20000", "0", "1"});
  ASSERT_TRUE(pub->waitFor("done", 30)) << pub->text();
  ASSERT_TRUE(sub->waitLine([](const std::string& l) { return l.rfind("msg 20000 ", 0) == 0; }, 5));
  auto got = messages(*sub);
  ASSERT_EQ(got.size(), 20000u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].seq, static_cast<long>(i + 1));
    ASSERT_EQ(got[i].caller, "joint_pub");
  }
}

TEST_F(MultiProcess, KilledPublisherRestartedUnderSameNameReachesSameSubscriber) {
  auto sub = start({"sub", "listener", "/cmd", "0"});
  auto pub = start({"pub", "talker", "/cmd", "200", "0", "0", "1"});
  ASSERT_TRUE(sub->waitFor("msg 20 ", 5));
  pub->kill(SIGKILL);
  pub->wait();
  const size_t before = sub->lineCount();
  auto t0 = std::chrono::steady_clock::now();
  auto again = start({"pub", "talker", "/cmd", "200", "0", "0", "1"});
  ASSERT_TRUE(sub->waitFor("msg 1 talker", 5, before)) << again->text();
  EXPECT_LT(since(t0), 1.0 * quortest::timeScale());
}

TEST_F(MultiProcess, SubscriberCountRisesAndFallsAfterKill) {
  auto counter = start({"count", "counter", "/counted"});
  ASSERT_TRUE(counter->waitFor("subs 0", 5));
  auto sub1 = start({"sub", "s1", "counted", "0"});
  auto sub2 = start({"sub", "s2", "/counted", "1"});
  ASSERT_TRUE(counter->waitFor("subs 2", 5)) << counter->text();
  const size_t before = counter->lineCount();
  auto t0 = std::chrono::steady_clock::now();
  sub1->kill(SIGKILL);
  ASSERT_TRUE(counter->waitFor("subs 1", 5, before));
  EXPECT_LT(since(t0), 1.0 * quortest::timeScale());
  sub2->kill(SIGKILL);
  ASSERT_TRUE(counter->waitFor("subs 0", 5, before));
}

TEST_F(MultiProcess, LatchedMessageReachesLateAndRestartedSubscribers) {
  auto latched = start({"pub", "latcher", "/latched", "100", "1", "1", "0"});
  auto plain = start({"pub", "plain", "/unlatched", "100", "1", "0", "0"});
  ASSERT_TRUE(latched->waitFor("done", 5));
  ASSERT_TRUE(plain->waitFor("done", 5));
  auto late = start({"sub", "late", "/latched", "0"});
  EXPECT_TRUE(late->waitFor("msg 1 latcher", 5)) << late->text();
  late->kill(SIGKILL);
  late->wait();
  auto restarted = start({"sub", "late", "/latched", "0"});
  EXPECT_TRUE(restarted->waitFor("msg 1 latcher", 5)) << restarted->text();

  auto none = start({"sub", "none", "/unlatched", "0"});
  EXPECT_FALSE(none->waitFor("msg ", 0.7)) << none->text();
}

TEST_F(MultiProcess, NodeListFollowsStartsKillsAndRestarts) {
  auto watch = start({"watch", "watcher"});
  ASSERT_TRUE(watch->waitFor("nodes watcher", 5));
  size_t mark = watch->lineCount();
  auto t0 = std::chrono::steady_clock::now();
  auto alpha = start({"idle", "alpha"});
  ASSERT_TRUE(watch->waitFor("nodes alpha,watcher", 5, mark));
  EXPECT_LT(since(t0), 1.0 * quortest::timeScale());
  mark = watch->lineCount();
  t0 = std::chrono::steady_clock::now();
  alpha->kill(SIGKILL);
  alpha->wait();
  ASSERT_TRUE(watch->waitFor("nodes watcher", 5, mark));
  EXPECT_LT(since(t0), 2.0 * quortest::timeScale());
  mark = watch->lineCount();
  auto again = start({"idle", "alpha"});
  ASSERT_TRUE(watch->waitFor("nodes alpha,watcher", 5, mark));
  // The killed process left no record behind.
  int records = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) records += e.path().extension() == ".node";
  EXPECT_EQ(records, 2);
}

TEST_F(MultiProcess, TwoClientsCallOneServerAThousandTimesEach) {
  auto server = start({"server", "server", "/srv/toggle"});
  auto c1 = start({"client", "client_one", "/srv/toggle", "1000"});
  auto c2 = start({"client", "client_two", "srv/toggle", "1000"});
  ASSERT_TRUE(c1->waitFor("ok ", 60));
  ASSERT_TRUE(c2->waitFor("ok ", 60));
  EXPECT_TRUE(c1->waitFor("ok 1000 bad 0", 0)) << c1->text();
  EXPECT_TRUE(c2->waitFor("ok 1000 bad 0", 0)) << c2->text();
}

// Two, then four clients call one server while two CPU-bound processes keep
// the same two cores busy: every call is answered. Calls per client:
// QUOR_SERVICE_STRESS_CALLS (2000 by default; by hand 20000).
TEST_F(MultiProcess, EveryCallAnsweredOnTwoBusyCores) {
  const char* env = std::getenv("QUOR_SERVICE_STRESS_CALLS");
  const long calls = env && std::atol(env) > 0 ? std::atol(env) : 2000;
  // Two of the CPUs this run may use (a CI run pinned to other cores keeps
  // its hogs and processes there, off whatever else the machine runs).
  std::vector<std::string> pin;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::string two;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c) {
      if (!CPU_ISSET(c, &mine)) continue;
      two += (found++ ? "," : "") + std::to_string(c);
    }
    if (found < 2) two.clear();
  }
  if (!two.empty() && ::access("/usr/bin/taskset", X_OK) == 0) pin = {"/usr/bin/taskset", "-c", two};
  auto pinned = [&](std::vector<std::string> args) {
    args.insert(args.begin(), pin.begin(), pin.end());
    return args;
  };
  const std::vector<std::string> env_dir{"QUOR_RUNTIME_DIR=" + dir_.path()};
  Proc hog1(pinned({"/bin/sh", "-c", "while :; do :; done"}));
  Proc hog2(pinned({"/bin/sh", "-c", "while :; do :; done"}));
  for (int clients : {2, 4}) {
    const std::string service = "/srv/busy" + std::to_string(clients);
    Proc server(pinned({quortest::buildBin("quor_core_node"), "server", "server", service}), env_dir);
    ASSERT_TRUE(server.waitFor("ready", 30)) << server.text();
    std::vector<std::unique_ptr<Proc>> callers;
    for (int i = 0; i < clients; ++i) {
      callers.push_back(std::make_unique<Proc>(
          pinned({quortest::buildBin("quor_core_node"), "client", "c" + std::to_string(i), service,
                  std::to_string(calls), "linked"}),
          env_dir));
    }
    const std::string all = "ok " + std::to_string(calls) + " bad 0";
    // A guard against a hang only: the calls themselves have no time bound
    // (2000 take well under a second). The wait scales it, and it stays
    // under ctest's time-out even for a sanitizer build, so that a hung
    // client's own lines are reported.
    const double guard = 20.0 + 0.001 * static_cast<double>(calls * clients);
    for (auto& c : callers) {
      ASSERT_TRUE(c->waitFor("ok ", guard)) << c->text();
      EXPECT_TRUE(c->waitFor(all, 0)) << clients << " clients: " << c->text();
    }
  }
}

TEST_F(MultiProcess, ServiceCallFromInsideSubscriberCallbackCompletes) {
  auto server = start({"server", "server", "/srv/inner"});
  auto callin = start({"callin", "caller", "/trigger", "/srv/inner"});
  auto pub = start({"pub", "trigger", "/trigger", "20", "3", "0", "1"});
  EXPECT_TRUE(callin->waitFor("callin 3 1 1", 10)) << callin->text();
}

TEST_F(MultiProcess, ClientWarnsAboutMissingServiceAndForeignMD5) {
  auto missing = start({"client", "lonely", "/srv/none", "1"});
  ASSERT_TRUE(missing->waitFor("ok 0 bad 1", 10)) << missing->text();
  EXPECT_NE(missing->text().find("Cannot find service [/srv/none|svc]."), std::string::npos) << missing->text();

  auto bad = start({"badserver", "bad", "/srv/foreign"});
  auto client = start({"client", "picky", "/srv/foreign", "1"});
  ASSERT_TRUE(client->waitFor("ok 0 bad 1", 10)) << client->text();
  EXPECT_NE(client->text().find("Service MD5 does not match [srv: 0123456789abcdef0123456789abcdef, svc: "
                                "09fb03525b03e7ea1fd3992bafd87e16]."),
            std::string::npos)
      << client->text();
  // No wait for a matching server after the MD5 warning.
  EXPECT_EQ(client->text().find("Cannot find service"), std::string::npos) << client->text();
}

TEST_F(MultiProcess, SigtermRunsShutdownCallbackAndRemovesRecord) {
  auto node = start({"idle", "stopping"});
  node->kill(SIGTERM);
  int status = node->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int records = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) records += e.path().extension() == ".node";
  EXPECT_EQ(records, 0);
}

// Thread ids of `pid` by name ("comm"); "main" is the process's first thread.
std::vector<pid_t> threadsNamed(pid_t pid, const std::string& name) {
  if (name == "main") return {pid};
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// kill() on a thread id sends to the whole process but offers the signal to
// that thread first, as the kernel may do with any thread under load. The
// node must stop cleanly whichever thread is offered the signal, including
// the one that waits for the handler.
TEST_F(MultiProcess, SigtermOfferedToEachThreadStopsTheNode) {
  for (const std::string thread : {"main", "quor_signal", "quor_io"}) {
    SCOPED_TRACE(thread);
    auto node = start({"idle", "stopping_" + thread});
    std::vector<pid_t> tids;
    quortest::waitUntil([&] { return !(tids = threadsNamed(node->pid(), thread)).empty(); }, 2.0,
                        std::chrono::milliseconds(10));
    ASSERT_EQ(tids.size(), 1u);
    ASSERT_EQ(::kill(tids[0], SIGTERM), 0);
    ASSERT_TRUE(node->waitExit(20)) << "still running after SIGTERM\n" << node->text();
    ASSERT_TRUE(WIFEXITED(node->status())) << node->text();
    EXPECT_EQ(WEXITSTATUS(node->status()), 0) << node->text();
    int records = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) records += e.path().extension() == ".node";
    EXPECT_EQ(records, 0);
  }
}

// A peer that speaks the link protocol by hand: length word, kind byte,
// native-endian fields, length-prefixed strings.
class RawPeer {
 public:
  explicit RawPeer(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  struct Frame {
    std::vector<uint8_t> b;
    explicit Frame(uint8_t kind) : b(4, 0) { b.push_back(kind); }
    Frame& u8(uint8_t v) { b.push_back(v); return *this; }
    template <class T>
    Frame& num(T v) {
      uint8_t t[sizeof(T)];
      std::memcpy(t, &v, sizeof(T));
      b.insert(b.end(), t, t + sizeof(T));
      return *this;
    }
    Frame& str(const std::string& s) {
      num<uint32_t>(static_cast<uint32_t>(s.size()));
      b.insert(b.end(), s.begin(), s.end());
      return *this;
    }
    Frame& bytes(const std::vector<uint8_t>& v) {
      b.insert(b.end(), v.begin(), v.end());
      return *this;
    }
    std::vector<uint8_t> sealed() const {
      auto out = b;
      uint32_t len = static_cast<uint32_t>(out.size() - 4);
      std::memcpy(out.data(), &len, 4);
      return out;
    }
  };
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Finds the socket and the subscriber id of `topic` in the record of the
// process `pid`.
bool findEndpoint(const std::string& dir, pid_t pid, const std::string& topic, std::string& socket, uint32_t& id) {
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(std::to_string(pid) + "-", 0) != 0 || e.path().extension() != ".node") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string key, dir_word, rest;
      ls >> key;
      if (key == "socket") ls >> socket;
      if (key != "endpoint") continue;
      uint32_t eid;
      int kind, latch, reliable, queue;
      std::string t;
      ls >> eid >> dir_word >> kind >> latch >> reliable >> queue >> t;
      if (dir_word == "sub" && t == topic) id = eid;
    }
    socket = dir + "/" + socket;
    return id != 0;
  }
  return false;
}

TEST_F(MultiProcess, ShortAndMalformedFramesFromAPeerAreDroppedWithoutHarm) {
  auto sub = start({"sub", "victim", "/raw_in", "0"});
  std::string socket;
  uint32_t sub_id = 0;
  // The record is rewritten shortly after the subscription.
  quortest::waitUntil([&] { return findEndpoint(dir_.path(), sub->pid(), "/raw_in", socket, sub_id); }, 5.0,
                      std::chrono::milliseconds(10));
  ASSERT_NE(sub_id, 0u);
  quor::controller_msgs::JointCmd cmd;
  cmd.header.seq = 5;
  cmd.na = 12;
  std::vector<uint8_t> body(quor::CALLER_ID_SIZE + cmd.serializedLength(), 0);
  std::memcpy(body.data(), "rawpeer", 7);
  cmd.serialize(body.data() + quor::CALLER_ID_SIZE, static_cast<int>(body.size() - quor::CALLER_ID_SIZE));
  auto data = [&](const std::vector<uint8_t>& payload) {
    return RawPeer::Frame(4).num<uint32_t>(77).u8(1).u8(0).num<uint32_t>(sub_id).bytes(payload).sealed();
  };

  RawPeer peer(socket);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(RawPeer::Frame(1).num<uint32_t>(999999).num<uint64_t>(1).str("rawpeer").sealed()));
  ASSERT_TRUE(peer.send(RawPeer::Frame(2)
                            .num<uint32_t>(77)
                            .u8(1)
                            .num<int32_t>(0)
                            .u8(0)
                            .u8(0)
                            .num<int32_t>(10)
                            .str("/raw_in")
                            .str(cmd.getType())
                            .str(cmd.getMD5())
                            .sealed()));
  ASSERT_TRUE(peer.send(data(std::vector<uint8_t>(10, 0))));              // shorter than a caller id
  ASSERT_TRUE(peer.send(data(std::vector<uint8_t>(body.begin(), body.begin() + 40))));  // cut short
  ASSERT_TRUE(peer.send(data(body)));
  ASSERT_TRUE(sub->waitFor("msg 5 rawpeer 12", 5)) << sub->text();
  EXPECT_EQ(messages(*sub).size(), 1u);

  // A frame of length zero ends the link; the node lives on and meets the
  // next peer as usual.
  ASSERT_TRUE(peer.send(std::vector<uint8_t>(4, 0)));
  ASSERT_TRUE(sub->waitFor("[WARN] [quor] dropping link to rawpeer", 5)) << sub->text();
  auto pub = start({"pub", "after", "/raw_in", "100", "1", "0", "1"});
  EXPECT_TRUE(sub->waitFor("msg 1 after", 5)) << sub->text();
}

// A reliable subscriber stopped during a burst keeps every message its
// inbox holds (far more than the publisher's queue size of 50), loses only
// the rest, and counts and logs exactly what it lost.
TEST_F(MultiProcess, StalledReliableSubscriberKeepsWhatItsQueueHoldsAndCountsTheRest) {
  const long count = 60000;
  auto sub = start({"rsub", "stalled", "/burst", std::to_string(count)});
  auto pub = start({"burst", "flood", "/burst", std::to_string(count), "60000"});
  // Stopped as the burst begins, for 1.5 s or until the burst is over.
  sub->kill(SIGSTOP);
  const auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  const bool done = pub->waitFor("done", 30);
  std::this_thread::sleep_until(resume);
  sub->kill(SIGCONT);
  ASSERT_TRUE(done) << pub->text();

  // Once the subscriber has caught up, what it missed is what it counted.
  long received = -1, missing = -1, disorder = -1, dropped = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(10 * quortest::timeScale());
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t from = sub->lineCount();
    sub->kill(SIGUSR1);
    ASSERT_TRUE(sub->waitFor("summary ", 5, from)) << sub->text();
    for (auto& l : sub->lines())
      if (l.rfind("summary ", 0) == 0)
        std::sscanf(l.c_str(), "summary received %ld missing %ld disorder %ld dropped %ld", &received, &missing,
                    &disorder, &dropped);
    if (dropped == missing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(received + missing, count);
  // The burst came while it was stopped: more than its inbox holds.
  EXPECT_GT(missing, 0);
  EXPECT_GE(received, 10000);
  EXPECT_EQ(dropped, missing);

  // Logged at WARN (at most once a second), the last line with the total.
  long logged = 0;
  auto total = [&](const std::string& l) {
    const auto at = l.find("reliable subscriber of [/burst] lost ");
    long n = 0, all = 0;
    if (l.rfind("[WARN]", 0) != 0 || at == std::string::npos ||
        std::sscanf(l.c_str() + at, "reliable subscriber of [/burst] lost %ld messages (%ld in all)", &n, &all) != 2)
      return 0L;
    return all;
  };
  EXPECT_TRUE(sub->waitLine([&](const std::string& l) { return total(l) == missing; }, 3));
  for (auto& l : sub->lines()) logged = std::max(logged, total(l));
  EXPECT_EQ(logged, missing) << sub->text().substr(0, 3000);
}

}  // namespace
