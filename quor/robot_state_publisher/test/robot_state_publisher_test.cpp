// Robot-state publisher in one process: which joints go where, frame
// prefixes, remembered positions, unknown and non-finite joints, and a
// publisher that outlives its tree and model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kdl/frames.hpp>
#include <tf/tfMessage.h>

#include "platform/kdl_parser/kdl_parser.h"
#include "quor/testing/proc.h"
#include "quor/robot_state_publisher/robot_state_publisher.h"
#include "platform/urdf/testing/test_robot.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"

namespace {

using quor::robot_state_publisher::RobotStatePublisher;
using Collector = quortest::Collector<quor::tf::tfMessage>;

std::vector<quor::tf::tfMessage> waitFor(Collector& c, size_t n, int tenths = 30) {
  quortest::waitUntil([&] { return c.size() >= n; }, tenths / 10.0, std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = c.take();
  c.clear();
  return got;
}

std::map<std::string, std::string> parents(const quor::tf::tfMessage& m) {
  std::map<std::string, std::string> out;
  for (const auto& t : m.transforms) out[t.child_frame_id] = t.header.frame_id;
  return out;
}

class Rsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quortest::TempDir;
    setenv("QUOR_RUNTIME_DIR", dir_->path().c_str(), 1);
    ASSERT_TRUE(quor::init("robot_state_publisher_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  // The node ends before its runtime folder goes.
  static void TearDownTestSuite() {
    quor::shutdown();
    delete dir_;
    dir_ = nullptr;
  }
  // Built from a tree and model that are gone when it is used.
  static std::unique_ptr<RobotStatePublisher> make(bool use_tf_static) {
    quorurdf::Model model;
    EXPECT_TRUE(model.initString(quortest::kTestRobotUrdf));
    KDL::Tree tree("root");
    EXPECT_TRUE(quor::kdl_parser::treeFromUrdfModel(model, tree));
    return std::make_unique<RobotStatePublisher>(tree, model, use_tf_static);
  }
  static quortest::TempDir* dir_;
};
quortest::TempDir* Rsp::dir_ = nullptr;

TEST_F(Rsp, JointsByKind) {
  auto rsp = make(true);
  EXPECT_EQ(rsp->movingJoints(), (std::vector<std::string>{"extend", "shoulder", "shoulder_twin", "spin"}));
  EXPECT_EQ(rsp->fixedJoints(), (std::vector<std::string>{"mount"}));
}

TEST_F(Rsp, MovingTransformsAndPrefixes) {
  Collector tf("/tf");
  auto rsp = make(true);
  const quor::Time stamp(500, 250);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rsp->publishTransforms({{"extend", 0.3}, {"spin", nan}, {"no_such_joint", 1.0}, {"mount", 2.0}}, stamp);
  auto got = waitFor(tf, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].transforms.size(), 1u);  // unknown, fixed and non-finite joints left out
  const auto& t = got[0].transforms[0];
  EXPECT_EQ(t.header.stamp, stamp);
  EXPECT_EQ(t.header.frame_id, "/arm");
  EXPECT_EQ(t.child_frame_id, "/slider");
  // Origin (0, 0.05, 0.4), rpy (-0.5, 0, 0.1), then 0.3 along the joint's z.
  KDL::Frame origin(KDL::Rotation::RPY(-0.5, 0, 0.1), KDL::Vector(0, 0.05, 0.4));
  KDL::Vector p = origin * KDL::Vector(0, 0, 0.3);
  EXPECT_NEAR(t.transform.translation.x, p.x(), 1e-12);
  EXPECT_NEAR(t.transform.translation.y, p.y(), 1e-12);
  EXPECT_NEAR(t.transform.translation.z, p.z(), 1e-12);

  // Moving joints at the last given positions, zero for the others; a prefix
  // puts every frame under it.
  rsp->publishMovingTransforms("robot1", true);
  got = waitFor(tf, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(parents(got[0]), (std::map<std::string, std::string>{{"/robot1/arm", "/robot1/base_Link"},
                                                                  {"/robot1/slider", "/robot1/arm"},
                                                                  {"/robot1/twin", "/robot1/base_Link"},
                                                                  {"/robot1/wheel", "/robot1/tool"}}));
  for (const auto& m : got[0].transforms)
    if (m.child_frame_id == "/robot1/slider") EXPECT_NEAR(m.transform.translation.z, p.z(), 1e-12);
}

TEST_F(Rsp, FixedTransformsOnStaticOrTf) {
  Collector tf("/tf");
  Collector tf_static("/tf_static");
  {
    auto rsp = make(true);
    rsp->publishFixedTransforms("", true);
    auto got = waitFor(tf_static, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parents(got[0]), (std::map<std::string, std::string>{{"/tool", "/slider"}}));
    EXPECT_EQ(waitFor(tf, 1, 3).size(), 0u);
    // The static list is latched: a late subscriber still gets it.
    Collector late("/tf_static");
    EXPECT_EQ(waitFor(late, 1).size(), 1u);
    // Asked for "/tf", it goes there.
    rsp->publishFixedTransforms("", false);
    got = waitFor(tf, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parents(got[0]), (std::map<std::string, std::string>{{"/tool", "/slider"}}));
  }
  tf_static.clear();
  // Built without static transforms, the fixed joints always go on "/tf".
  auto rsp = make(false);
  rsp->publishFixedTransforms("", true);
  EXPECT_EQ(waitFor(tf, 1).size(), 1u);
  EXPECT_EQ(waitFor(tf_static, 1, 3).size(), 0u);
}

}  // namespace
