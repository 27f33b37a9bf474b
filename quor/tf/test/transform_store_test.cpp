// Transform math, per-frame time cache, the store's rejections and texts,
// lookups across the tree and the Graphviz text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "quor/tf/time_cache.h"
#include "quor/tf/transformer.h"

using namespace quor::tf;
using quor::Duration;
using quor::Time;

namespace {

constexpr double kEps = 1e-9;

Quaternion aboutZ(double angle) { return Quaternion(0, 0, std::sin(angle / 2), std::cos(angle / 2)); }

// Rotation angle of q, 0..pi, regardless of its sign.
double angleOf(const Quaternion& q) {
  return 2.0 * std::acos(std::min(1.0, std::fabs(q.w) / q.length()));
}

TransformStorage sample(double stamp, double x, const Quaternion& q, uint32_t parent = 1) {
  return TransformStorage(q, Vector3(x, 2 * x, 0), Time(stamp), parent, 2);
}

StampedTransform stamped(const std::string& parent, const std::string& child, double stamp,
                         const Vector3& origin, const Quaternion& q = Quaternion::getIdentity()) {
  return StampedTransform(Transform(q, origin), Time(stamp), parent, child);
}

void expectNear(const Vector3& a, const Vector3& b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
  EXPECT_NEAR(a.z, b.z, 1e-9);
}

TEST(LinearMath, RotationRoundTripThroughEveryTraceBranch) {
  // Angles near pi take the largest-diagonal branches (one per axis).
  const Quaternion cases[] = {
      aboutZ(0.3),
      Quaternion(1, 0, 0, 0),
      Quaternion(0, 1, 0, 0),
      Quaternion(0, 0, 1, 0),
      Quaternion(0.6, 0.1, 0.2, 0.05).normalized(),
      Quaternion(0.1, 0.7, 0.2, 0.05).normalized(),
      Quaternion(0.1, 0.2, 0.8, 0.05).normalized(),
  };
  for (const Quaternion& q : cases) {
    Matrix3x3 m(q);
    Quaternion back;
    m.getRotation(back);
    EXPECT_NEAR(std::fabs(back.dot(q)), 1.0, 1e-9) << q.x << " " << q.y << " " << q.z << " " << q.w;
  }
  // An unnormalised quaternion gives the same rotation.
  Matrix3x3 a(Quaternion(0, 0, 2 * std::sin(0.2), 2 * std::cos(0.2)));
  Matrix3x3 b(aboutZ(0.4));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), 1e-12);
}

TEST(LinearMath, ComposeAndInvert) {
  Transform a(aboutZ(M_PI / 2), Vector3(1, 0, 0));
  Transform b(Quaternion::getIdentity(), Vector3(0, 2, 0));
  // b's point (0,0,0) is (0,2,0) in a's child frame, then rotated and moved.
  expectNear((a * b) * Vector3(0, 0, 0), Vector3(-1, 0, 0));
  expectNear((a.inverse() * a) * Vector3(3, 4, 5), Vector3(3, 4, 5));
}

TEST(TimeCache, InterpolatesLinearlyAndSphericallyKeepingEarlierStamp) {
  TimeCache cache(false, Duration(10, 0));
  cache.insertData(sample(1.0, 1.0, aboutZ(0.0)));
  cache.insertData(sample(2.0, 3.0, aboutZ(1.0)));
  TransformStorage out;
  ASSERT_TRUE(cache.getData(Time(1.5), out));
  EXPECT_NEAR(out.translation.x, 2.0, kEps);
  EXPECT_NEAR(out.translation.y, 4.0, kEps);
  EXPECT_NEAR(angleOf(out.rotation), 0.5, 1e-9);
  EXPECT_EQ(out.stamp, Time(1.0));
  EXPECT_EQ(out.frame_id, 1u);
  EXPECT_EQ(out.child_frame_id, 2u);

  ASSERT_TRUE(cache.getData(Time(1.25), out));
  EXPECT_NEAR(out.translation.x, 1.5, kEps);
  EXPECT_NEAR(angleOf(out.rotation), 0.25, 1e-9);

  EXPECT_FALSE(cache.getData(Time(2.5), out));  // no extrapolation
  EXPECT_FALSE(cache.getData(Time(0.5), out));
  ASSERT_TRUE(cache.getData(Time(), out));  // zero: the newest
  EXPECT_EQ(out.stamp, Time(2.0));
  ASSERT_TRUE(cache.getData(Time(1.0), out));
  EXPECT_NEAR(out.translation.x, 1.0, kEps);
}

TEST(TimeCache, SlerpTakesTheShortWay) {
  // The later rotation is +90 deg about z written with the opposite sign.
  const Quaternion later = -aboutZ(M_PI / 2);
  const Quaternion mid = aboutZ(0).slerp(later, 0.5);
  EXPECT_NEAR(angleOf(mid), M_PI / 4, 1e-9);
  EXPECT_NEAR(std::fabs(mid.z), std::sin(M_PI / 8), 1e-9);

  const Quaternion q = aboutZ(0.7);
  EXPECT_TRUE(q.slerp(-q, 0.5) == q);  // same rotation: the first unchanged
  EXPECT_TRUE(q.slerp(q, 0.3) == q);
}

TEST(TimeCache, OneSampleAndParentChange) {
  TimeCache cache(false, Duration(10, 0));
  TransformStorage out;
  EXPECT_FALSE(cache.getData(Time(), out));
  cache.insertData(sample(1.0, 1.0, aboutZ(0), 1));
  EXPECT_TRUE(cache.getData(Time(1.0), out));
  EXPECT_FALSE(cache.getData(Time(1.5), out));

  cache.insertData(sample(2.0, 5.0, aboutZ(1), 7));  // new parent
  ASSERT_TRUE(cache.getData(Time(1.5), out));
  EXPECT_EQ(out.stamp, Time(1.0));
  EXPECT_EQ(out.frame_id, 1u);
  EXPECT_NEAR(out.translation.x, 1.0, kEps);
  EXPECT_TRUE(out.rotation == aboutZ(0));
}

TEST(TimeCache, StaticSampleAnswersAnyTime) {
  TimeCache cache(true, Duration(10, 0));
  cache.setStaticData(sample(3.0, 1.0, aboutZ(0.2)));
  TransformStorage out;
  ASSERT_TRUE(cache.getData(Time(123.0), out));
  EXPECT_EQ(out.stamp, Time(123.0));
  EXPECT_NEAR(out.translation.x, 1.0, kEps);
}

TEST(TimeCache, WindowKeepsTheLastCacheTime) {
  TimeCache cache(false, Duration(10, 0));
  ASSERT_TRUE(cache.insertData(sample(100.0, 0, aboutZ(0))));
  EXPECT_FALSE(cache.insertData(sample(89.0, 0, aboutZ(0))));
  ASSERT_TRUE(cache.insertData(sample(91.0, 0, aboutZ(0))));
  ASSERT_TRUE(cache.insertData(sample(101.0, 0, aboutZ(0))));
  EXPECT_EQ(cache.getOldestTimestamp(), Time(91.0));  // 91 + 10 is not before 101
  ASSERT_TRUE(cache.insertData(sample(101.5, 0, aboutZ(0))));
  EXPECT_EQ(cache.getOldestTimestamp(), Time(100.0));
  EXPECT_EQ(cache.getListLength(), 3u);
}

TEST(TimeCache, SameStampReplaces) {
  TimeCache cache(false, Duration(10, 0));
  cache.insertData(sample(5.0, 1.0, aboutZ(0)));
  cache.insertData(sample(6.0, 1.0, aboutZ(0)));
  cache.insertData(sample(5.0, 9.0, aboutZ(0)));
  EXPECT_EQ(cache.getListLength(), 2u);
  TransformStorage out;
  ASSERT_TRUE(cache.getData(Time(5.0), out));
  EXPECT_NEAR(out.translation.x, 9.0, kEps);
}

// The store's log lines go to standard error before the node starts.
class StoreLog : public ::testing::Test {
 protected:
  Transformer store{Duration(10, 0)};
  std::string run(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(StoreLog, EveryRejectionTextAndResult) {
  struct Case {
    StampedTransform t;
    std::vector<std::string> texts;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {stamped("a", "a", 1, Vector3()),
       {"TF_SELF_TRANSFORM: Ignoring transform from authority \"auth\" with frame_id and "
        "child_frame_id  \"/a\" because they are the same"}},
      {stamped("a", "", 1, Vector3()),
       {"TF_NO_CHILD_FRAME_ID: Ignoring transform from authority \"auth\" because child_frame_id "
        "not set "}},
      {stamped("", "b", 1, Vector3()),
       {"TF_NO_FRAME_ID: Ignoring transform with child_frame_id \"/b\"  from authority \"auth\" "
        "because frame_id not set"}},
      // Both names unset: all three name checks report.
      {stamped("", "", 1, Vector3()),
       {"TF_SELF_TRANSFORM", "TF_NO_CHILD_FRAME_ID", "TF_NO_FRAME_ID"}},
      {stamped("a", "b", 1, Vector3(nan, 0, 0)),
       {"TF_NAN_INPUT: Ignoring transform for child_frame_id \"/b\" from authority \"auth\" because "
        "of a nan value in the transform (nan 0.000000 0.000000) (0.000000 0.000000 0.000000 "
        "1.000000)"}},
  };
  for (const Case& c : cases) {
    bool ok = true;
    const std::string log = run([&] { ok = store.setTransform(c.t, false, "auth"); });
    EXPECT_FALSE(ok);
    for (const std::string& text : c.texts) EXPECT_NE(log.find(text), std::string::npos) << log;
  }
  // Rejected by name or NaN before any change: nothing was numbered.
  EXPECT_EQ(store.allFramesAsDot(), "digraph G {\n\"no tf data recieved\"}");

  // An all-zero quaternion yields a NaN basis.
  StampedTransform zero = stamped("a", "b", 1, Vector3());
  zero.setRotation(Quaternion(0, 0, 0, 0));
  EXPECT_NE(run([&] { EXPECT_FALSE(store.setTransform(zero, false, "auth")); }).find("TF_NAN_INPUT"),
            std::string::npos);
}

TEST_F(StoreLog, OldDataAndSameTimeWarningsAreRateLimited) {
  // The rate limit is process-wide: let earlier tests' warnings age out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store.setTransform(stamped("/w", "/b", 100, Vector3()), false, "auth"));
  std::string log = run([&] { EXPECT_FALSE(store.setTransform(stamped("/w", "/b", 80, Vector3()), false, "auth")); });
  EXPECT_NE(log.find("Trying to add data that dates back longer than we want to keep history"), std::string::npos);
  EXPECT_NE(log.find("TF_OLD_DATA ignoring data from the past for frame /b at time 80 according to "
                     "authority auth\nPossible reasons are listed at "),
            std::string::npos)
      << log;
  // Within the same second both stay quiet.
  log = run([&] { EXPECT_FALSE(store.setTransform(stamped("/w", "/b", 81, Vector3()), false, "auth")); });
  EXPECT_EQ(log.find("TF_OLD_DATA"), std::string::npos);
  EXPECT_EQ(log.find("Trying to add"), std::string::npos);

  // A newer sample warns of nothing; replacing one at the same time warns.
  log = run([&] { EXPECT_TRUE(store.setTransform(stamped("/w", "/b", 101, Vector3()), false, "auth")); });
  EXPECT_EQ(log.find("Already have data"), std::string::npos);
  log = run([&] { EXPECT_TRUE(store.setTransform(stamped("/w", "/b", 100, Vector3(1, 0, 0)), false, "auth")); });
  EXPECT_NE(log.find("Already have data at that exact time, delete it to ensure the latest data is stored"),
            std::string::npos);
  // An older sample between existing ones removes nothing: no warning.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log = run([&] { EXPECT_TRUE(store.setTransform(stamped("/w", "/b", 100.5, Vector3()), false, "auth")); });
  EXPECT_EQ(log.find("Already have data"), std::string::npos);
  // After a second the same warning prints again.
  log = run([&] { store.setTransform(stamped("/w", "/b", 80, Vector3()), false, "auth"); });
  EXPECT_NE(log.find("TF_OLD_DATA"), std::string::npos);
}

// /world -> /base -> /arm, and a static /world -> /cam.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (double t : {1.0, 2.0, 3.0})
      ASSERT_TRUE(store.setTransform(stamped("world", "base", t, Vector3(t, 0, 0), aboutZ(M_PI / 2)),
                                     false, "odom"));
    for (double t : {1.5, 2.5})
      ASSERT_TRUE(store.setTransform(stamped("/base", "/arm", t, Vector3(0, 2 * t, 0)), false, "joints"));
    ASSERT_TRUE(store.setTransform(stamped("world", "cam", 0, Vector3(0, 0, 1)), true, "static"));
  }
  Transformer store{Duration(10, 0)};
};

TEST_F(Tree, LookupAcrossThreeLevels) {
  StampedTransform t;
  store.lookupTransform("world", "arm", Time(2.0), t);
  EXPECT_EQ(t.frame_id, "/world");
  EXPECT_EQ(t.child_frame_id, "/arm");
  EXPECT_EQ(t.stamp, Time(2.0));
  // arm origin: (0,4,0) in base (interpolated), rotated 90 deg, plus (2,0,0).
  expectNear(t * Vector3(0, 0, 0), Vector3(-2, 0, 0));
  expectNear(t * Vector3(1, 0, 0), Vector3(-2, 1, 0));

  // The inverse direction.
  store.lookupTransform("arm", "world", Time(2.0), t);
  expectNear(t * Vector3(-2, 1, 0), Vector3(1, 0, 0));

  // Siblings through the common ancestor: the static camera.
  store.lookupTransform("cam", "arm", Time(2.0), t);
  expectNear(t * Vector3(0, 0, 0), Vector3(-2, 0, -1));

  // Same frame: identity.
  store.lookupTransform("/base", "base", Time(2.0), t);
  expectNear(t * Vector3(1, 2, 3), Vector3(1, 2, 3));
}

TEST_F(Tree, TimeZeroUsesTheLatestCommonTime) {
  StampedTransform t;
  store.lookupTransform("world", "arm", Time(), t);
  EXPECT_EQ(t.stamp, Time(2.5));  // base reaches 3.0, arm only 2.5
  expectNear(t * Vector3(0, 0, 0), Vector3(2.5 - 5.0, 0, 0));
  // Only the static edge: time stays zero.
  store.lookupTransform("world", "cam", Time(), t);
  EXPECT_TRUE(t.stamp.isZero());
  expectNear(t * Vector3(0, 0, 0), Vector3(0, 0, 1));
}

TEST_F(Tree, FailuresThrowAndCanTransformSaysWhy) {
  StampedTransform t;
  EXPECT_THROW(store.lookupTransform("world", "nowhere", Time(2.0), t), TransformException);
  EXPECT_THROW(store.lookupTransform("nowhere", "world", Time(2.0), t), TransformException);
  std::string why;
  EXPECT_FALSE(store.canTransform("world", "arm", Time(5.0), &why));
  EXPECT_NE(why.find("extrapolation"), std::string::npos) << why;
  EXPECT_FALSE(store.canTransform("world", "arm", Time(1.2), &why));  // arm starts at 1.5

  ASSERT_TRUE(store.setTransform(stamped("island", "palm", 2.0, Vector3()), false, "x"));
  EXPECT_FALSE(store.canTransform("world", "palm", Time(2.0), &why));
  EXPECT_NE(why.find("not part of the same tree"), std::string::npos) << why;
  EXPECT_TRUE(store.canTransform("world", "arm", Time(2.0)));
  EXPECT_TRUE(store.canTransform("arm", "cam", Time()));
}

TEST(TransformStore, LoopInTheTreeIsAnErrorNotAHang) {
  Transformer store(Duration(10, 0));
  ASSERT_TRUE(store.setTransform(stamped("a", "b", 1, Vector3()), false, "x"));
  ASSERT_TRUE(store.setTransform(stamped("b", "a", 1, Vector3()), false, "x"));
  ASSERT_TRUE(store.setTransform(stamped("c", "d", 1, Vector3()), false, "x"));
  EXPECT_FALSE(store.canTransform("a", "d", Time(1.0)));
}

TEST(TransformStore, StaticFlagFollowsTheLastTransform) {
  Transformer store(Duration(10, 0));
  ASSERT_TRUE(store.setTransform(stamped("a", "b", 1, Vector3(1, 0, 0)), true, "x"));
  ASSERT_TRUE(store.setTransform(stamped("a", "b", 5, Vector3(2, 0, 0)), false, "x"));
  StampedTransform t;
  EXPECT_FALSE(store.canTransform("a", "b", Time(9.0)));  // no longer static
  store.lookupTransform("a", "b", Time(5.0), t);
  EXPECT_NEAR(t.getOrigin().x, 2.0, kEps);
}

TEST(TransformStore, ChangeListenersRunAfterAcceptedTransforms) {
  Transformer store(Duration(10, 0));
  int calls = 0;
  const uint32_t id = store.addTransformsChangedListener([&] { ++calls; });
  store.setTransform(stamped("a", "b", 1, Vector3()), false, "x");
  store.setTransform(stamped("a", "a", 1, Vector3()), false, "x");  // rejected
  EXPECT_EQ(calls, 1);
  store.removeTransformsChangedListener(id);
  store.setTransform(stamped("a", "b", 2, Vector3()), false, "x");
  EXPECT_EQ(calls, 1);
}

TEST(TransformStore, GraphvizText) {
  Transformer store(Duration(10, 0));
  EXPECT_EQ(store.allFramesAsDot(), "digraph G {\n\"no tf data recieved\"}");
  ASSERT_TRUE(store.setTransform(stamped("world", "base", 1.0, Vector3()), false, "/w->/b"));
  ASSERT_TRUE(store.setTransform(stamped("world", "base", 3.0, Vector3()), false, "/w->/b"));
  ASSERT_TRUE(store.setTransform(stamped("base", "laser", 7.0, Vector3()), true, "static"));
  std::string dot = store.allFramesAsDot();
  const std::regex now("Recorded at time: [0-9]+\\.[0-9]{3}\"");
  ASSERT_TRUE(std::regex_search(dot, now)) << dot;
  dot = std::regex_replace(dot, now, "Recorded at time: NOW\"");
  EXPECT_EQ(dot,
            "digraph G {\n"
            "\"/world\" -> \"/base\"[label=\"Broadcaster: /w->/b\\nAverage rate: 1.000 Hz\\n"
            "Latest Timestamp: 3.000 sec \\nOldest Timestamp: 1.000 sec \\nBuffer length: 2.000 sec\\n\"];\n"
            "\"/base\" -> \"/laser\"[label=\"Broadcaster: static\\nAverage rate: 10000.000 Hz\\n"
            "Latest Timestamp: 0.000 sec \\nOldest Timestamp: 0.000 sec \\nBuffer length: 0.000 sec\\n\"];\n"
            "edge [style=invis];\n"
            " subgraph cluster_legend { style=bold; color=black; label =\"QUOR view_frames Result\";\n"
            "\"Recorded at time: NOW\"[ shape=plaintext ] ;\n"
            " }->\"/world\";\n"
            "}");
}

TEST(TransformStore, EveryRootRepeatsTheLegend) {
  Transformer store(Duration(10, 0));
  ASSERT_TRUE(store.setTransform(stamped("r1", "a", 1.0, Vector3()), false, "x"));
  ASSERT_TRUE(store.setTransform(stamped("r2", "b", 1.0, Vector3()), false, "x"));
  const std::string dot = store.allFramesAsDot();
  EXPECT_NE(dot.find("}->\"/r1\";\n"), std::string::npos);
  EXPECT_NE(dot.find("}->\"/r2\";\n"), std::string::npos);
  size_t count = 0;
  for (size_t p = dot.find("subgraph cluster_legend"); p != std::string::npos;
       p = dot.find("subgraph cluster_legend", p + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  // Single-sample frame: rate over the 0.0001 s floor.
  EXPECT_NE(dot.find("Average rate: 10000.000 Hz"), std::string::npos);
}

TEST(Resolve, Names) {
  EXPECT_EQ(resolve("", "base"), "/base");
  EXPECT_EQ(resolve("", "/base"), "/base");
  EXPECT_EQ(resolve("robot", "base"), "/robot/base");
  EXPECT_EQ(resolve("/robot", "base"), "/robot/base");
  EXPECT_EQ(resolve("robot", "/base"), "/base");
  EXPECT_EQ(resolve("", ""), "/");
  EXPECT_EQ(assert_resolved("", "x"), "/x");
}

}  // namespace
