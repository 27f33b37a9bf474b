// Listener and broadcaster on the middleware: a broadcaster process at
// 1 kHz against a listener here, the transform-list variants, the
// frame-graph service, and listener destruction under a flood.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "quor/os/quor.h"
#include "quor/tf/test/tf_test_sequence.h"
#include "quor/tf/test/tf_test_util.h"
#include "quor/tf/transform_broadcaster.h"
#include "quor/tf/transform_datatypes.h"
#include "quor/tf/transform_listener.h"

extern char** environ;

// The test helpers bring quor::tf, Duration and Time along.
using namespace tf_test;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new tf_test::NodeEnvironment("tf_pubsub_test"));

// A child program of the build, killed and reaped when the test ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    const char* build = std::getenv("QUOR_BUILD_DIR");
    const std::string path = std::string(build ? build : ".") + "/bin/" + args[0];
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv[0] = const_cast<char*>(path.c_str());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Exit status, or -1 when it did not end in time.
  int wait(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(TransformPubSub, ListenerStoresExactlyWhatTheBroadcasterProcessSent) {
  InspectableListener listener(Duration(10, 0), "");
  const int count = 500;
  Child peer({"tf_test_broadcaster", "--count", std::to_string(count), "-r", "1000"});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.wait(20000), 0);
  ASSERT_TRUE(waitFor([&] { return listener.samples("base") == static_cast<size_t>(count); }, 2000))
      << listener.samples("base");
  EXPECT_EQ(listener.samples("arm"), static_cast<size_t>(count));

  for (int i = 0; i < count; ++i) {
    const auto sent = tf_test::sentTransforms(i)[0];
    StampedTransform got;
    listener.lookupTransform("odom", "base", tf_test::sentStamp(i), got);
    ASSERT_EQ(got.stamp, tf_test::sentStamp(i));
    EXPECT_EQ(got.getOrigin().x, sent.transform.translation.x) << i;
    EXPECT_EQ(got.getOrigin().y, sent.transform.translation.y) << i;
    EXPECT_EQ(got.getOrigin().z, sent.transform.translation.z) << i;
    const Quaternion q = got.getRotation();
    EXPECT_NEAR(q.z, sent.transform.rotation.z, 1e-12) << i;
    EXPECT_NEAR(q.w, sent.transform.rotation.w, 1e-12) << i;
  }
  // Names were resolved by the broadcaster; authorities name both frames.
  const std::string dot = listener.allFramesAsDot();
  EXPECT_NE(dot.find("\"/odom\" -> \"/base\"[label=\"Broadcaster: /odom->/base\\n"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"/base\" -> \"/arm\"[label=\"Broadcaster: /base->/arm\\n"), std::string::npos);
  EXPECT_NE(dot.find("Latest Timestamp: 1000.499 sec"), std::string::npos);
  // Across two levels.
  StampedTransform arm;
  listener.lookupTransform("odom", "arm", Time(), arm);
  EXPECT_EQ(arm.stamp, tf_test::sentStamp(count - 1));
  EXPECT_NEAR(arm.getOrigin().z, 0.8, 1e-12);
}

TEST(TransformPubSub, FrameGraphServiceAnswersWithTheDotText) {
  InspectableListener listener(Duration(10, 0), "");
  auto pub = advertise<quor::tf::tfMessage>("/tf");
  quor::tf::tfMessage m;
  m.transforms.push_back(msg("world", "graph_base", Time(5.0), 1));
  pub->publish(m);
  ASSERT_TRUE(waitFor([&] { return listener.samples("graph_base") == 1; }, 2000));

  quor::ServiceClient<quor::tf::FrameGraph> client("/tf_frames");
  quor::nh()->serviceClient(client);
  quor::tf::FrameGraphRequest req;
  quor::tf::FrameGraphResponse res;
  bool answered = false;
  waitFor([&] { return answered = client.call(req, res, 1.0); }, 3000);
  ASSERT_TRUE(answered);
  const std::regex now("Recorded at time: [0-9.]+");
  EXPECT_EQ(std::regex_replace(res.dot_graph, now, "T"), std::regex_replace(listener.allFramesAsDot(), now, "T"));
  EXPECT_NE(res.dot_graph.find("Broadcaster: world->graph_base\\n"), std::string::npos) << res.dot_graph;
}

TEST(TransformPubSub, BothListTypesOnStaticGiveTheSameStaticState) {
  InspectableListener listener(Duration(10, 0), "");
  auto tf_static = advertise<quor::tf::tfMessage>("/tf_static");
  auto tf2_static = advertise<quor::tf2_msgs::TFMessage>("/tf_static");
  auto tf2 = advertise<quor::tf2_msgs::TFMessage>("/tf");
  quor::tf::tfMessage a;
  a.transforms.push_back(msg("st_world", "st_cam1", Time(3.0), 0.25));
  quor::tf2_msgs::TFMessage b;
  b.transforms.push_back(msg("st_world", "st_cam2", Time(3.0), 0.25));
  quor::tf2_msgs::TFMessage c;
  c.transforms.push_back(msg("st_world", "st_moving", Time(3.0), 0.5));
  tf_static->publish(a);
  tf2_static->publish(b);
  tf2->publish(c);
  ASSERT_TRUE(waitFor([&] { return listener.isStatic("st_cam1") && listener.isStatic("st_cam2"); }, 2000));
  ASSERT_TRUE(waitFor([&] { return listener.samples("st_moving") == 1; }, 2000));
  EXPECT_FALSE(listener.isStatic("st_moving"));
  StampedTransform t1, t2;
  listener.lookupTransform("st_world", "st_cam1", Time(77.0), t1);
  listener.lookupTransform("st_world", "st_cam2", Time(77.0), t2);
  EXPECT_EQ(t1.getOrigin().x, t2.getOrigin().x);
  EXPECT_EQ(t1.stamp, t2.stamp);
  EXPECT_FALSE(listener.canTransform("st_world", "st_moving", Time(77.0)));
}

TEST(TransformPubSub, RejectedElementDoesNotStopTheList) {
  InspectableListener listener(Duration(10, 0), "");
  auto pub = advertise<quor::tf::tfMessage>("/tf");
  quor::tf::tfMessage m;
  m.transforms.push_back(msg("rj_a", "rj_b", Time(1.0), 1));
  m.transforms.push_back(msg("rj_c", "rj_c", Time(1.0), 1));
  m.transforms.push_back(msg("rj_d", "rj_e", Time(1.0), 1));
  ::testing::internal::CaptureStderr();
  pub->publish(m);
  const bool stored = waitFor([&] { return listener.samples("rj_e") == 1; }, 2000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored);
  EXPECT_EQ(listener.samples("rj_b"), 1u);
  EXPECT_NE(log.find("TF_SELF_TRANSFORM: Ignoring transform from authority \"rj_c->rj_c\""), std::string::npos)
      << log;
}

TEST(TransformPubSub, BroadcasterResolvesNamesAndKeepsCallOrder) {
  std::mutex m;
  std::vector<quor::tf::tfMessage> got;
  quor::Subscriber<quor::tf::tfMessage> sub("/tf", [&](const std::shared_ptr<const quor::tf::tfMessage>& p) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(*p);
  });
  quor::nh()->subscribe(sub, false, true, 10000);
  {
    TransformBroadcaster broadcaster("");
    std::vector<quor::geometry_msgs::TransformStamped> list = {msg("bo_odom", "/bo_base", Time(1.0), 0)};
    for (int i = 0; i < 20; ++i) {
      list[0].transform.translation.x = i;
      broadcaster.sendTransform(list);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    broadcaster.sendTransform({});
    EXPECT_EQ(list[0].header.frame_id, "bo_odom");  // the caller's copy is untouched
    ASSERT_TRUE(waitFor(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return got.size() == 21;
        },
        3000));
  }
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(got[i].transforms.size(), 1u);
    EXPECT_EQ(got[i].transforms[0].header.frame_id, "/bo_odom");
    EXPECT_EQ(got[i].transforms[0].child_frame_id, "/bo_base");
    EXPECT_EQ(got[i].transforms[0].transform.translation.x, i);
  }
  EXPECT_TRUE(got[20].transforms.empty());
}

TEST(TransformPubSub, BurstKeepsOrderDropsOnlyOldestAndDestructionIsClean) {
  std::mutex m;
  std::vector<int> seen;
  quor::Subscriber<quor::tf::tfMessage> sub("/tf", [&](const std::shared_ptr<const quor::tf::tfMessage>& p) {
    if (p->transforms.empty() || p->transforms[0].child_frame_id != "/burst") return;
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(static_cast<int>(p->transforms[0].transform.translation.x));
  });
  quor::nh()->subscribe(sub, false, true, 10000);
  const int calls = 3000;
  {
    TransformBroadcaster broadcaster("");
    for (int i = 0; i < calls; ++i) broadcaster.sendTransform({msg("odom", "burst", Time(1.0), i)});
    ASSERT_TRUE(waitFor(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return !seen.empty() && seen.back() == calls - 1;
        },
        3000));
    // A second burst, destroyed at once: whatever is pending is dropped.
    for (int i = calls; i < 2 * calls; ++i) broadcaster.sendTransform({msg("odom", "burst", Time(1.0), i)});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(m);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  // Drops happen only when 100 wait: the last 100 calls of the first burst
  // were all published.
  const auto first_end = std::find(seen.begin(), seen.end(), calls - 1);
  ASSERT_NE(first_end, seen.end());
  ASSERT_GE(first_end - seen.begin(), 99);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(*(first_end - k), calls - 1 - k);
}

TEST(TransformPubSub, DestroyingListenersWhileTfFloodsIsClean) {
  Child peer({"tf_test_broadcaster", "--count", "2500", "--rate", "1000"});
  ASSERT_TRUE(peer.started());
  // A local flood too, delivered in-process.
  std::atomic<bool> stop{false};
  std::thread local([&] {
    auto tf = advertise<quor::tf::tfMessage>("/tf");
    auto tf2 = advertise<quor::tf2_msgs::TFMessage>("/tf");
    quor::Rate rate(1000);
    for (int i = 0; !stop; ++i) {
      quor::tf::tfMessage m;
      m.transforms.push_back(msg("fl_odom", "fl_base", tf_test::sentStamp(i), i));
      tf->publish(m);
      quor::tf2_msgs::TFMessage m2;
      m2.transforms = m.transforms;
      tf2->publish(m2);
      rate.sleep();
    }
  });
  size_t stored = 0;
  const Time end = Time::monotonic() + Duration(2.0);
  while (Time::monotonic() < end) {
    auto listener = std::make_unique<InspectableListener>(Duration(10, 0), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    stored += listener->samples("fl_base") + listener->samples("base");
    listener.reset();
  }
  stop = true;
  local.join();
  EXPECT_GT(stored, 0u);
  peer.wait(5000);
}

// Both list types on "/tf" arrive on delivery threads of their own at the
// same moment: one thread's earlier clock reading is not a clock that went
// back, and nothing stored is cleared for it.
TEST(TransformPubSub, ListsOnTwoDeliveryThreadsDoNotClearTheBuffer) {
  InspectableListener listener(Duration(10, 0), "");
  auto tf = advertise<quor::tf::tfMessage>("/tf");
  auto tf2 = advertise<quor::tf2_msgs::TFMessage>("/tf");
  ASSERT_TRUE(waitFor([&] { return tf->getNumSubscribers() > 0 && tf2->getNumSubscribers() > 0; }, 3000));
  constexpr int kLists = 3000;
  ::testing::internal::CaptureStderr();
  std::thread one([&] {
    quor::Rate rate(2000);
    for (int i = 0; i < kLists; ++i) {
      quor::tf::tfMessage m;
      m.transforms.push_back(msg("tt_world", "tt_one", tf_test::sentStamp(i), 1));
      tf->publish(m);
      rate.sleep();
    }
  });
  std::thread two([&] {
    quor::Rate rate(2000);
    for (int i = 0; i < kLists; ++i) {
      quor::tf2_msgs::TFMessage m;
      m.transforms.push_back(msg("tt_world", "tt_two", tf_test::sentStamp(i), 2));
      tf2->publish(m);
      rate.sleep();
    }
  });
  one.join();
  two.join();
  // No clear: no warning, and both frames stored.
  const bool both = waitFor([&] { return listener.samples("tt_one") > 0 && listener.samples("tt_two") > 0; }, 3000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both);
  EXPECT_EQ(log.find("negative time change"), std::string::npos) << log.substr(0, 2000);
}

TEST(TransformDatatypes, ToMessageNormalisesAndWarnsOnlyWhenNeeded) {
  StampedTransform t(Transform(Quaternion(0, 0, std::sin(0.1), std::cos(0.1)), Vector3(1, 2, 3)), Time(4.5),
                     "/a", "/b");
  quor::geometry_msgs::TransformStamped out;
  ::testing::internal::CaptureStderr();
  transformStampedTFToMsg(t, out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Quaternion Not Properly Normalized"), std::string::npos);
  EXPECT_EQ(out.header.stamp, Time(4.5));
  EXPECT_EQ(out.header.frame_id, "/a");
  EXPECT_EQ(out.child_frame_id, "/b");
  EXPECT_EQ(out.transform.translation.z, 3.0);
  EXPECT_NEAR(out.transform.rotation.z, std::sin(0.1), 1e-12);

  // A scaled basis yields a quaternion of squared norm 7/4.
  t.setBasis(Matrix3x3(2, 0, 0, 0, 2, 0, 0, 0, 2));
  ::testing::internal::CaptureStderr();
  transformStampedTFToMsg(t, out);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("TF to MSG: Quaternion Not Properly Normalized"),
            std::string::npos);
  const auto& r = out.transform.rotation;
  EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-12);

  StampedTransform back;
  transformStampedMsgToTF(out, back);
  EXPECT_EQ(back.frame_id, "/a");
  EXPECT_NEAR(back.getBasis()(0, 0), 1.0, 1e-12);
}

}  // namespace
