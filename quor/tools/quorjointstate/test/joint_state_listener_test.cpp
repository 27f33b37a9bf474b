// The joint-state rules of quorjointstate: length check, throttling on
// message stamps, new joints, mimic joints and a clock that steps back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/kdl_parser/kdl_parser.h"
#include "quor/testing/proc.h"
#include "platform/urdf/testing/test_robot.h"
#include "quor/os/quor.h"
#include "quor/tools/quorjointstate/joint_state_listener.h"

namespace {

using Positions = std::map<std::string, double>;
using quor::robot_state_publisher::JointStateListener;

struct Step {
  double now;  // process clock at delivery
  double stamp;
  std::vector<std::string> names;
  std::vector<double> positions;
};
struct Published {
  double stamp;
  Positions positions;
};
struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<Published> expected;
};

class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new quortest::TempDir;
    setenv("QUOR_RUNTIME_DIR", runtime_->path().c_str(), 1);
    ASSERT_TRUE(quor::init("joint_state_listener_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  // The node ends before its runtime folder goes.
  static void TearDownTestSuite() {
    quor::shutdown();
    delete runtime_;
    runtime_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(model_.initString(quortest::kTestRobotUrdf));
    ASSERT_TRUE(quor::kdl_parser::treeFromUrdfModel(model_, tree_));
  }

  std::vector<Published> run(const std::vector<Step>& steps) {
    std::vector<Published> out;
    double now = 0;
    JointStateListener::Hooks hooks;
    hooks.now = [&] { return quor::Time(now); };
    hooks.publish = [&](const Positions& p, const quor::Time& stamp) { out.push_back({stamp.toSec(), p}); };
    JointStateListener listener(tree_, quor::robot_state_publisher::mimicTable(model_), 1.0, true,
                                "/joint_state_listener_unused", model_, hooks);
    for (const auto& s : steps) {
      now = s.now;
      auto msg = std::make_shared<quor::sensor_msgs::JointState>();
      msg->header.stamp = quor::Time(s.stamp);
      msg->name = s.names;
      msg->position = s.positions;
      listener.callbackJointState(msg);
    }
    return out;
  }

  static quortest::TempDir* runtime_;
  quorurdf::Model model_;
  KDL::Tree tree_{"root"};
};
quortest::TempDir* Listener::runtime_ = nullptr;

TEST_F(Listener, PublishRules) {
  const double t0 = 1000;
  // Delivered shortly after their stamps, as on a running robot.
  auto at = [](double stamp, std::vector<std::string> names, std::vector<double> positions) {
    return Step{stamp + 0.01, stamp, std::move(names), std::move(positions)};
  };
  const std::vector<Case> cases = {
      {"one publication per second of stamp time",
       {at(t0, {"a", "b"}, {1, 2}), at(t0 + 0.5, {"a", "b"}, {3, 4}), at(t0 + 0.999, {"a", "b"}, {5, 6}),
        at(t0 + 1.0, {"a", "b"}, {7, 8})},
       {{t0, {{"a", 1}, {"b", 2}}}, {t0 + 1.0, {{"a", 7}, {"b", 8}}}}},
      {"a joint never seen before publishes at once",
       {at(t0, {"a"}, {1}), at(t0 + 0.2, {"a", "b"}, {2, 3}), at(t0 + 0.7, {"a", "b"}, {4, 5}),
        at(t0 + 0.8, {"c"}, {6})},
       {{t0, {{"a", 1}}}, {t0 + 0.2, {{"a", 2}, {"b", 3}}}, {t0 + 0.8, {{"c", 6}}}}},
      {"the oldest joint of the message decides",
       {at(t0, {"a"}, {1}), at(t0 + 0.6, {"b"}, {2}), at(t0 + 0.9, {"a", "b"}, {3, 4}),
        at(t0 + 1.0, {"a", "b"}, {5, 6})},
       {{t0, {{"a", 1}}}, {t0 + 0.6, {{"b", 2}}}, {t0 + 1.0, {{"a", 5}, {"b", 6}}}}},
      {"mimic joint filled from its source, unless present",
       {at(t0, {"shoulder"}, {0.3}), at(t0 + 1, {"shoulder", "shoulder_twin"}, {0.3, -1.0}),
        at(t0 + 2, {"extend"}, {0.5})},
       {{t0, {{"shoulder", 0.3}, {"shoulder_twin", 2 * 0.3 + 0.1}}},
        {t0 + 1, {{"shoulder", 0.3}, {"shoulder_twin", -1.0}}},
        {t0 + 2, {{"extend", 0.5}}}}},
      {"a repeated name keeps its first position", {at(t0, {"a", "a"}, {1, 2})}, {{t0, {{"a", 1}}}}},
      {"lengths that differ are refused; later messages count",
       {at(t0, {"a", "b", "c"}, {1, 2}), at(t0 + 0.1, {"a"}, {}), at(t0 + 0.2, {"a"}, {3})},
       {{t0 + 0.2, {{"a", 3}}}}},
      {"a clock that steps back forgets the publish times",
       {{t0 + 10, t0, {"a"}, {1}}, {t0 + 5, t0 + 0.5, {"a"}, {2}}, {t0 + 6, t0 + 0.7, {"a"}, {3}}},
       {{t0, {{"a", 1}}}, {t0 + 0.5, {{"a", 2}}}}},
      {"a new joint still needs a stamp of one interval after zero",
       {at(0.5, {"a"}, {1}), at(1.0, {"a"}, {2})},
       {{1.0, {{"a", 2}}}}},
      {"a process clock behind the stamps bounds the wait",
       {{t0 - 5, t0, {"a"}, {1}}, {t0 - 5, t0 + 0.1, {"a"}, {2}}},
       {{t0, {{"a", 1}}}, {t0 + 0.1, {{"a", 2}}}}},
  };
  for (const auto& c : cases) {
    auto got = run(c.steps);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].stamp, c.expected[i].stamp, 1e-6) << c.what << " #" << i;
      ASSERT_EQ(got[i].positions.size(), c.expected[i].positions.size()) << c.what << " #" << i;
      for (const auto& kv : c.expected[i].positions) {
        ASSERT_EQ(got[i].positions.count(kv.first), 1u) << c.what << " " << kv.first;
        EXPECT_NEAR(got[i].positions.at(kv.first), kv.second, 1e-12) << c.what << " " << kv.first;
      }
    }
  }
}

TEST_F(Listener, MimicTableFromModel) {
  auto mimic = quor::robot_state_publisher::mimicTable(model_);
  ASSERT_EQ(mimic.size(), 1u);
  EXPECT_EQ(mimic.begin()->first, "shoulder_twin");
  EXPECT_EQ(mimic.begin()->second->joint_name, "shoulder");
}

}  // namespace
