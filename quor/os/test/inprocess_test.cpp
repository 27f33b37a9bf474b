// One node process: matching, delivery threads, queues, latch, services and
// endpoint life cycle, all within the test process.
#include <gtest/gtest.h>
#include <controller_msgs/JointCmd.h>
#include <quor_msgs/Log.h>
#include <std_msgs/Header.h>
#include <std_msgs/String.h>
#include <std_srvs/SetBool.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "quor/os/src/transport/runtime.h"

namespace {

using quor::std_msgs::Header;
using HeaderPtr = std::shared_ptr<const Header>;

// Every test in this binary shares one node in one private runtime directory.
class NodeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QUOR_RUNTIME_DIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(quor::init("inproc", [] { quor::shutdown(); }));
  }
  void TearDown() override {
    quor::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);
  }
  quortest::TempDir dir_;
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NodeEnv);

// Collects what a callback saw.
template <class T>
struct Inbox {
  std::mutex m;
  std::condition_variable c;
  std::vector<T> items;
  void add(T v) {
    std::lock_guard<std::mutex> l(m);
    items.push_back(std::move(v));
    c.notify_all();
  }
  bool waitCount(size_t n, double s = 5) {
    std::unique_lock<std::mutex> l(m);
    return c.wait_for(l, std::chrono::duration<double>(s), [&] { return items.size() >= n; });
  }
  std::vector<T> get() {
    std::lock_guard<std::mutex> l(m);
    return items;
  }
};

Header header(uint32_t seq) {
  Header h;
  h.seq = seq;
  return h;
}

TEST(Core, NamesWithAndWithoutLeadingSlashMeet) {
  Inbox<uint32_t> box;
  quor::Subscriber<Header> sub("ImuData_t1", [&](const Header& h) { box.add(h.seq); });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, false, -1));
  auto pub = quor::nh::advertise<Header>("/ImuData_t1", false, 10);
  EXPECT_EQ(pub->getNumSubscribers(), 1);
  EXPECT_EQ(pub->publish(header(5)), 1);
  ASSERT_TRUE(box.waitCount(1));
  EXPECT_EQ(box.get()[0], 5u);
  EXPECT_EQ(sub.getTopic(), "/ImuData_t1");
}

TEST(Core, TwoTypesOnOneTopicEachGetOnlyTheirOwn) {
  Inbox<uint32_t> headers;
  Inbox<std::string> strings;
  quor::Subscriber<Header> hs("/mixed", [&](const Header& h) { headers.add(h.seq); });
  quor::Subscriber<quor::std_msgs::String> ss("/mixed",
                                               [&](const quor::std_msgs::String& s) { strings.add(s.data); });
  quor::nh()->subscribe(hs, false, false, -1);
  quor::nh()->subscribe(ss, false, false, -1);
  auto hp = quor::nh::advertise<Header>("/mixed", false, 10);
  auto sp = quor::nh::advertise<quor::std_msgs::String>("/mixed", false, 10);
  EXPECT_EQ(hp->getNumSubscribers(), 1);
  EXPECT_EQ(sp->getNumSubscribers(), 1);
  quor::std_msgs::String s;
  s.data = "text";
  EXPECT_EQ(hp->publish(header(1)), 1);
  EXPECT_EQ(sp->publish(s), 1);
  ASSERT_TRUE(headers.waitCount(1));
  ASSERT_TRUE(strings.waitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(headers.get().size(), 1u);
  EXPECT_EQ(strings.get(), std::vector<std::string>{"text"});
}

TEST(Core, SharedPublishHandsTheSameObjectAndValuePublishACopy) {
  Inbox<HeaderPtr> box;
  Inbox<std::thread::id> threads;
  quor::Subscriber<Header> sub("/shared", [&](const HeaderPtr& h) {
    threads.add(std::this_thread::get_id());
    box.add(h);
  });
  quor::nh()->subscribe(sub, false, false, -1);
  auto pub = quor::nh::advertise<Header>("/shared", false, 10);
  auto sent = std::make_shared<Header>(header(7));
  sent->caller_id = "kept";
  EXPECT_EQ(pub->publish(sent), 1);
  Header value = header(8);
  EXPECT_EQ(pub->publish(value), 1);
  ASSERT_TRUE(box.waitCount(2));
  auto got = box.get();
  EXPECT_EQ(got[0].get(), sent.get());
  EXPECT_EQ(got[0]->caller_id, "kept");
  EXPECT_NE(got[1].get(), &value);
  EXPECT_EQ(got[1]->seq, 8u);
  EXPECT_EQ(got[1]->caller_id, "inproc");
  for (auto id : threads.get()) EXPECT_NE(id, std::this_thread::get_id());
}

// Messages too large for one packet travel another way; they still arrive
// whole and in order among small ones.
TEST(Core, LargeAndSmallMessagesArriveWholeAndInOrder) {
  Inbox<std::string> box;
  quor::Subscriber<quor::std_msgs::String> sub("/large",
                                                [&](const quor::std_msgs::String& s) { box.add(s.data); });
  quor::nh()->subscribe(sub, false, true, -1);
  auto pub = quor::nh::advertise<quor::std_msgs::String>("/large", false, 10);
  const size_t sizes[] = {70 << 10, 10, 1 << 20, 65 << 10, 0, 300 << 10};
  std::vector<std::string> sent;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    quor::std_msgs::String m;
    for (size_t k = 0; k < sizes[i]; ++k) m.data.push_back(static_cast<char>('a' + (k * 7 + i) % 26));
    sent.push_back(m.data);
    EXPECT_EQ(pub->publish(m), 1);
  }
  ASSERT_TRUE(box.waitCount(sent.size()));
  auto got = box.get();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " size " << got[i].size();
}

// By-value callbacks decode into the last message's storage, and nothing of a
// longer earlier message shows in a shorter one; a message a pointer callback
// holds never changes.
TEST(Core, DecodedMessagesNeverShowEarlierOnes) {
  using quor::controller_msgs::JointCmd;
  Inbox<std::pair<uint32_t, size_t>> values;
  Inbox<std::shared_ptr<const JointCmd>> kept;
  quor::Subscriber<JointCmd> by_value("/reuse", [&](const JointCmd& m) {
    values.add({m.header.seq, m.q.size() + m.names.size() + m.caller_id.size()});
  });
  std::atomic<int> seen{0};
  quor::Subscriber<JointCmd> by_pointer("/reuse", [&](const std::shared_ptr<const JointCmd>& m) {
    if (++seen % 2) kept.add(m);  // every other one is held on to
  });
  quor::nh()->subscribe(by_value, false, true, -1);
  quor::nh()->subscribe(by_pointer, false, true, -1);
  auto pub = quor::nh::advertise<JointCmd>("/reuse", false, 10);
  std::vector<size_t> joints = {12, 3, 0, 12, 1, 7};
  for (size_t i = 0; i < joints.size(); ++i) {
    JointCmd m;
    m.header.seq = static_cast<uint32_t>(i + 1);
    for (size_t j = 0; j < joints[i]; ++j) {
      m.names.push_back("j" + std::to_string(i));
      m.q.push_back(static_cast<float>(i));
    }
    pub->publish(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(values.waitCount(joints.size()));
  ASSERT_TRUE(kept.waitCount(joints.size() / 2));
  auto v = values.get();
  for (size_t i = 0; i < joints.size(); ++i) {
    EXPECT_EQ(v[i].first, i + 1);
    EXPECT_EQ(v[i].second, 2 * joints[i] + std::string("inproc").size());
  }
  for (auto& m : kept.get()) {
    const size_t i = m->header.seq - 1;
    ASSERT_LT(i, joints.size());
    EXPECT_EQ(m->q.size(), joints[i]);
    for (size_t j = 0; j < m->q.size(); ++j) {
      EXPECT_EQ(m->q[j], static_cast<float>(i));
      EXPECT_EQ(m->names[j], "j" + std::to_string(i));
    }
  }
}

TEST(Core, PublishWithoutReceiversGivesZero) {
  auto pub = quor::nh::advertise<Header>("/nobody", false, 10);
  EXPECT_EQ(pub->getNumSubscribers(), 0);
  EXPECT_LT(pub->publish(header(1)), 1);
  pub->setEnabled(false);
  quor::Subscriber<Header> sub("/nobody", [](const Header&) {});
  quor::nh()->subscribe(sub, false, false, -1);
  EXPECT_EQ(pub->publish(header(2)), 0);
  pub->setEnabled(true);
  EXPECT_EQ(pub->publish(header(3)), 1);
}

TEST(Core, ThrowingCallbackIsLoggedAndDeliveryGoesOn) {
  Inbox<uint32_t> box;
  quor::Subscriber<Header> sub("/throws", [&](const Header& h) {
    box.add(h.seq);
    if (h.seq == 1) throw std::runtime_error("boom");
  });
  quor::nh()->subscribe(sub, false, false, -1);
  auto pub = quor::nh::advertise<Header>("/throws", false, 10);
  pub->publish(header(1));
  pub->publish(header(2));
  ASSERT_TRUE(box.waitCount(2));
  EXPECT_EQ(box.get(), (std::vector<uint32_t>{1, 2}));
}

TEST(Core, SlowSubscriberNeitherBlocksPublisherNorOthersAndKeepsNewest) {
  std::mutex gate;
  gate.lock();
  Inbox<uint32_t> slow, fast;
  quor::Subscriber<Header> s1("/slow", [&](const Header& h) {
    if (h.seq == 1) {
      std::lock_guard<std::mutex> l(gate);
    }
    slow.add(h.seq);
  });
  quor::Subscriber<Header> s2("/slow", [&](const Header& h) { fast.add(h.seq); });
  quor::nh()->subscribe(s1, false, false, 5);
  quor::nh()->subscribe(s2, false, false, 100);
  auto pub = quor::nh::advertise<Header>("/slow", false, 10);
  pub->publish(header(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // s1 now sits in seq 1
  for (uint32_t i = 2; i <= 20; ++i) pub->publish(header(i));
  ASSERT_TRUE(fast.waitCount(20));
  gate.unlock();
  ASSERT_TRUE(slow.waitCount(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slow.get(), (std::vector<uint32_t>{1, 16, 17, 18, 19, 20}));
}

// Many publishers over a subscriber's life, more at once than any fixed
// table would hold, joining and leaving in waves: every message arrives and
// none is counted lost.
TEST(Core, ManyPublishersJoiningAndLeavingLoseNothingAndCountNothing) {
  Inbox<uint32_t> got;
  quor::Subscriber<Header> sub("/crowd", [&](const Header& h) { got.add(h.seq); });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, true, -1));
  size_t expected = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::shared_ptr<quor::Publisher>> pubs;
    for (int i = 0; i < 70; ++i) pubs.push_back(quor::nh::advertise<Header>("/crowd", false, 10));
    for (uint32_t round = 1; round <= 5; ++round) {
      for (auto& p : pubs) {
        Header h = header(round);
        if (round % 2) {
          p->publish(h);
        } else {
          p->publish(std::shared_ptr<const Header>(std::make_shared<Header>(h)));
        }
      }
    }
    expected += pubs.size() * 5;
    ASSERT_TRUE(got.waitCount(expected)) << got.get().size() << " of " << expected;
  }
  EXPECT_EQ(got.get().size(), expected);
  EXPECT_EQ(quor::core::Core::get().dropped(&sub), 0u);
}

TEST(Core, LatchReplaysLastMessageToLaterSubscribersOnly) {
  auto latched = quor::nh::advertise<Header>("/latch_in", true, 10);
  auto plain = quor::nh::advertise<Header>("/nolatch_in", false, 10);
  latched->publish(header(1));
  latched->publish(header(2));
  plain->publish(header(3));
  Inbox<uint32_t> a, b;
  quor::Subscriber<Header> sa("/latch_in", [&](const Header& h) { a.add(h.seq); });
  quor::Subscriber<Header> sb("/nolatch_in", [&](const Header& h) { b.add(h.seq); });
  quor::nh()->subscribe(sa, false, false, -1);
  quor::nh()->subscribe(sb, false, false, -1);
  ASSERT_TRUE(a.waitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.get(), std::vector<uint32_t>{2});
  EXPECT_TRUE(b.get().empty());
}

TEST(Core, DisabledSubscriberGetsNothing) {
  Inbox<uint32_t> box;
  quor::Subscriber<Header> sub("/disabled", [&](const Header& h) { box.add(h.seq); });
  quor::nh()->subscribe(sub, false, false, -1);
  auto pub = quor::nh::advertise<Header>("/disabled", false, 10);
  sub.setEnabled(false);
  pub->publish(header(1));
  pub->publish(std::make_shared<Header>(header(2)));
  sub.setEnabled(true);
  pub->publish(header(3));
  ASSERT_TRUE(box.waitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(box.get(), std::vector<uint32_t>{3});
}

TEST(Core, DestroyingSubscriberWaitsForDeliveryAndWithdraws) {
  auto pub = quor::nh::advertise<Header>("/destroy", false, 10);
  std::atomic<bool> in_callback{false}, finished{false};
  auto sub = std::make_unique<quor::Subscriber<Header>>("/destroy", [&](const Header&) {
    in_callback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  quor::nh()->subscribe(*sub, false, false, -1);
  EXPECT_EQ(pub->getNumSubscribers(), 1);
  pub->publish(header(1));
  while (!in_callback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sub.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pub->getNumSubscribers(), 0);
}

TEST(Core, SubscriberMayDestroyItselfFromItsOwnCallback) {
  auto pub = quor::nh::advertise<Header>("/selfdestroy", false, 10);
  std::unique_ptr<quor::Subscriber<Header>> sub;
  Inbox<int> done;
  sub = std::make_unique<quor::Subscriber<Header>>("/selfdestroy", [&](const Header&) {
    Inbox<int>* box = &done;  // the closure dies with the subscriber
    sub.reset();
    box->add(1);
  });
  quor::nh()->subscribe(*sub, false, false, -1);
  pub->publish(header(1));
  ASSERT_TRUE(done.waitCount(1));
  EXPECT_EQ(pub->getNumSubscribers(), 0);
}

struct Owner {
  Inbox<uint32_t> box;
  virtual ~Owner() = default;
  virtual void onMsg(const HeaderPtr& h) { box.add(h->seq); }
  void withSub(const Header& h, quor::SubscriberBase* s) { box.add(h.seq + (s ? 1000 : 0)); }
};
struct Derived : Owner {
  void onMsg(const HeaderPtr& h) override { box.add(h->seq + 100); }
};

TEST(Core, CallbackFormsAndVirtualMemberDispatch) {
  Derived owner;
  quor::Subscriber<Header, Owner> s2("/forms", &Owner::onMsg, static_cast<Owner*>(&owner));
  quor::Subscriber<Header, Owner> s1("/forms", &Owner::withSub, static_cast<Owner*>(&owner));
  Inbox<uint32_t> f3;
  quor::Subscriber<Header> s3("/forms", [&](const HeaderPtr& h, quor::SubscriberBase* s) { f3.add(h->seq); });
  EXPECT_EQ(s2.callback_form, 2);
  EXPECT_EQ(s1.callback_form, 1);
  EXPECT_EQ(s3.callback_form, 3);
  quor::nh()->subscribe(s1, false, false, -1);
  quor::nh()->subscribe(s2, false, false, -1);
  quor::nh()->subscribe(s3, false, false, -1);
  auto pub = quor::nh::advertise<Header>("/forms", false, 10);
  pub->publish(header(1));
  ASSERT_TRUE(owner.box.waitCount(2));
  ASSERT_TRUE(f3.waitCount(1));
  auto got = owner.box.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{101, 1001}));
}

TEST(Core, ShortOrTruncatedFramesDoNotReachCallbacks) {
  Inbox<uint32_t> box;
  quor::Subscriber<Header> sub("/raw", [&](const Header& h) { box.add(h.seq); });
  quor::nh()->subscribe(sub, false, false, -1);
  quor::Publisher raw("/raw", Header());
  ASSERT_TRUE(quor::nh()->advertise(raw, false, 10));
  uint8_t truncated[3] = {1, 2, 3};  // decodes past its end
  raw.publish(truncated, sizeof truncated, "peer");
  Header h = header(9);
  std::vector<uint8_t> good(h.serializedLength());
  h.serialize(good.data(), static_cast<int>(good.size()));
  raw.publish(good.data(), static_cast<uint32_t>(good.size()), "peer");
  ASSERT_TRUE(box.waitCount(1));
  EXPECT_EQ(box.get(), std::vector<uint32_t>{9});
}

// ------------------------------------------------------------ services

using quor::std_srvs::SetBool;
using quor::std_srvs::SetBoolRequest;
using quor::std_srvs::SetBoolResponse;

TEST(Service, CallGetsItsOwnResponseAndLateAnswersAreIgnored) {
  // The first call is answered only once the client gave up on it, however
  // late the machine lets the client see its time-out.
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  quor::ServiceServer<SetBool> server("/svc/slow", [&](const SetBoolRequest& q, SetBoolResponse& r) {
    if (calls++ == 0) released.wait_for(std::chrono::seconds(30));
    r.success = q.data;
    r.message = std::to_string(q.id);
  });
  ASSERT_TRUE(quor::nh()->advertiseService(server));
  quor::ServiceClient<SetBool> client("svc/slow");
  ASSERT_TRUE(quor::nh()->serviceClient(client));
  SetBoolRequest q;
  SetBoolResponse r;
  q.data = true;
  EXPECT_FALSE(client.call(q, r, 0.1));
  release.set_value();  // its late answer now comes before the next call's
  const uint32_t first = q.id;
  q.data = false;
  ASSERT_TRUE(client.call(q, r, 2.0));
  EXPECT_NE(q.id, first);
  EXPECT_EQ(r.id, q.id);
  EXPECT_EQ(r.message, std::to_string(q.id));
  EXPECT_EQ(r.caller_id, "inproc");
}

TEST(Service, TimeoutBelowOneMillisecondNeverWaits) {
  quor::ServiceServer<SetBool> server("/svc/fast", [](const SetBoolRequest&, SetBoolResponse& r) { r.success = true; });
  quor::nh()->advertiseService(server);
  quor::ServiceClient<SetBool> client("/svc/fast");
  quor::nh()->serviceClient(client);
  SetBoolRequest q;
  SetBoolResponse r;
  EXPECT_FALSE(client.call(q, r, 0.0009));
  EXPECT_TRUE(client.call(q, r, 1.0));
}

// Takes every request and answers none.
class SilentServer : public quor::ServiceServer<SetBool> {
 public:
  explicit SilentServer(const std::string& name)
      : quor::ServiceServer<SetBool>(name, [](const SetBoolRequest&, SetBoolResponse&) {}) {}
  void callback(uint8_t*, int) override { ++taken; }
  std::atomic<int> taken{0};
};

extern "C" void ignoreSignal(int) {}

TEST(Service, SignalsToTheCallerDoNotStretchTheTimeOut) {
  // A signal (a child's exit, a profiler, a stop and continue) interrupts
  // the caller's read of its reply inbox; the call must still end at its
  // time-out, not start the wait over after each interruption.
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  SilentServer server("/svc/silent");
  ASSERT_TRUE(quor::nh()->advertiseService(server));
  quor::ServiceClient<SetBool> client("/svc/silent");
  ASSERT_TRUE(quor::nh()->serviceClient(client));
  std::promise<bool> result;
  std::future<bool> done = result.get_future();
  std::thread caller([&] {
    SetBoolRequest q;
    SetBoolResponse r;
    result.set_value(client.call(q, r, 0.3));
  });
  // A signal every 50 ms, each well inside the 300 ms time-out.
  const auto bound = std::chrono::duration<double>(5.0 * quortest::timeScale());
  const auto t0 = std::chrono::steady_clock::now();
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() - t0 < bound)
    ::pthread_kill(caller.native_handle(), SIGUSR2);
  const bool ended = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  caller.join();  // without signals a stretched wait ends 300 ms later
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(ended) << "the call still waited after " << took << " s of signals";
  EXPECT_FALSE(done.get());
  EXPECT_EQ(server.taken.load(), 1);
  EXPECT_GE(took, 0.29);
}

TEST(Service, UntouchedResponseStillAnswersWithTheCallId) {
  quor::ServiceServer<SetBool> server("/svc/idle", [](const SetBoolRequest&, SetBoolResponse&) {});
  quor::nh()->advertiseService(server);
  quor::ServiceClient<SetBool> client("/svc/idle");
  quor::nh()->serviceClient(client);
  SetBoolRequest q;
  SetBoolResponse r;
  r.success = true;
  r.message = "stale";
  ASSERT_TRUE(client.call(q, r, 1.0));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.id, q.id);
}

// Answers with the right call id but a response cut short.
class TruncatingServer : public quor::SubscriberBase {
 public:
  TruncatingServer() : publisher("/svc/broken|srv", SetBoolResponse()) {
    kind = 3;
    service_flag = true;
    msg_type = SetBoolRequest().getType();
    msg_md5 = SetBoolRequest().getMD5();
    setTopic("/svc/broken|svc");
  }
  ~TruncatingServer() override { unsubscribe(); }
  void callback(uint8_t* buffer, int length) override {
    uint8_t id[4];
    std::memcpy(id, buffer + quor::CALLER_ID_SIZE, 4);
    publisher.publish(id, 4, "broken");
  }
  quor::Publisher publisher;
};

TEST(Service, ResponseThatFailsToDecodeIsNoSuccess) {
  TruncatingServer server;
  ASSERT_TRUE(server.subscribe(quor::nh(), false, false, -1));
  ASSERT_TRUE(server.publisher.advertise(quor::nh(), false, 50));
  quor::ServiceClient<SetBool> client("/svc/broken");
  quor::nh()->serviceClient(client);
  SetBoolRequest q;
  SetBoolResponse r;
  EXPECT_FALSE(client.call(q, r, 1.0));
}

TEST(Service, DisabledClientFailsAtOnce) {
  quor::ServiceClient<SetBool> client("/svc/disabled");
  quor::nh()->serviceClient(client);
  client.setEnabled(false);
  SetBoolRequest q;
  SetBoolResponse r;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.call(q, r, 1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500) * quortest::timeScale());
}

TEST(Service, ListShowsServersWithRequestTopicAndMD5) {
  quor::ServiceServer<SetBool> server("listed", [](const SetBoolRequest&, SetBoolResponse&) {});
  quor::nh()->advertiseService(server);
  std::vector<quor::ShapeTopicInfo> list;
  quor::getServiceList(list);
  bool found = false;
  for (auto& e : list) {
    if (e.topic == "/listed|svc") {
      found = true;
      EXPECT_EQ(e[2], "09fb03525b03e7ea1fd3992bafd87e16");
    }
  }
  EXPECT_TRUE(found);
}

// ------------------------------------------------------------ log topic

TEST(Core, MtraceAndLogReachTheLogTopic) {
  Inbox<std::string> box;
  quor::Subscriber<quor::quor_msgs::Log> sub("/quorout", [&](const quor::quor_msgs::Log& l) {
    if (l.msg.find("marker-") == 0) box.add(l.msg + "|" + l.name + "|" + std::to_string(l.level));
  });
  quor::nh()->subscribe(sub, false, false, -1);
  quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, __func__, true, "marker-%d", 42);
  ASSERT_TRUE(box.waitCount(1));
  EXPECT_EQ(box.get()[0], "marker-42|inproc|4");
}

TEST(Core, ProcessCallsAnswerSensibly) {
  EXPECT_TRUE(quor::nh()->ok());
  EXPECT_EQ(quor::getNodeName(), "inproc");
  EXPECT_NE(quor::nh()->getNodeList().find("inproc"), std::string::npos);
  EXPECT_NE(quor::guid::uint32(), quor::guid::uint32());
  EXPECT_NE(quor::guid::uuid(), quor::guid::uuid());
  EXPECT_EQ(quor::guid::uuid().size(), 36u);
  uint8_t frame[40] = {};
  EXPECT_TRUE(quor::setCallerId(frame, sizeof frame, "a_node_name_longer_than_thirty_two_bytes"));
  EXPECT_EQ(quor::getCallerId(frame, sizeof frame), "a_node_name_longer_than_thirty_t");
  EXPECT_EQ(quor::getCallerId(frame, 31), "");
  EXPECT_FALSE(quor::setCallerId(frame, 31, "x"));
}

}  // namespace
