// quorjointstate as a process: command line, transforms of the moving joints
// against orocos-kdl's forward kinematics, the one-shot fixed transforms and
// refused messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kdl/treefksolverpos_recursive.hpp>
#include <sensor_msgs/JointState.h>
#include <tf/tfMessage.h>

#include "platform/kdl_parser/kdl_parser.h"
#include "quor/testing/proc.h"
#include "platform/urdf/testing/test_robot.h"
#include "quor/os/quor.h"

namespace {

using Clock = std::chrono::steady_clock;
using quortest::buildBin;

const char* kTable =
    "  -h [ --help ]       produce help message\n"
    "  -u [ --urdf ] arg   Must be set, robot urdf mode file.\n"
    "  -t [ --topic ] arg  Joint state topic, default is : '/joint_states'\n";

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(QuorJointStateCommandLine, HelpAndRefusedLines) {
  quortest::TempDir dir;
  std::string urdf = quortest::writeFile(dir.path() + "/robot.urdf", quortest::kTestRobotUrdf);
  std::string env = "QUOR_RUNTIME_DIR=" + dir.path();
  struct Row {
    std::vector<std::string> args;
    int code;
    bool table_on_stdout;
  };
  const std::vector<Row> rows = {
      {{}, 0, true},
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"-u", urdf, "-h"}, 0, true},  // help wins over a URDF
      {{"-t", "/x"}, 0, true},        // no URDF: nothing to do
      {{"--bogus"}, 1, false},
      {{"-u"}, 1, false},
      {{"stray"}, 1, false},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{buildBin("quorjointstate")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    quortest::Proc p(args, {env});
    int status = p.wait();
    std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(exitCode(status), r.code) << what;
    p.waitLine([](const std::string&) { return false; }, 0.2);
    std::string out = p.text();
    if (r.table_on_stdout) {
      EXPECT_EQ(out, std::string(kTable) + "\n") << what;
    } else {
      EXPECT_NE(out.find("quorjointstate: "), std::string::npos) << what << out;
      EXPECT_NE(out.find(kTable), std::string::npos) << what << out;
    }
  }
}

TEST(QuorJointStateCommandLine, UnusableUrdfEndsWithStatusZero) {
  quortest::TempDir dir;
  std::string env = "QUOR_RUNTIME_DIR=" + dir.path();
  quortest::Proc missing({buildBin("quorjointstate"), "-u", dir.path() + "/none.urdf"}, {env});
  EXPECT_EQ(exitCode(missing.wait()), 0);
  EXPECT_TRUE(missing.waitLine([](const std::string& l) { return l.find("Init urdf model failed.") != std::string::npos; }, 5));
  std::string bad = quortest::writeFile(dir.path() + "/bad.urdf", "<robot name=\"x\"><link name=");
  quortest::Proc broken({buildBin("quorjointstate"), "-u", bad}, {env});
  EXPECT_EQ(exitCode(broken.wait()), 0);
  EXPECT_TRUE(broken.waitLine([](const std::string& l) { return l.find("Init urdf model failed.") != std::string::npos; }, 5));
}

class QuorJointState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quortest::TempDir;
    setenv("QUOR_RUNTIME_DIR", dir_->path().c_str(), 1);
    ASSERT_TRUE(quor::init("quorjointstate_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  // The node ends before its runtime folder goes.
  static void TearDownTestSuite() {
    quor::shutdown();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    urdf_ = quortest::writeFile(dir_->path() + "/robot.urdf", quortest::kTestRobotUrdf);
    ASSERT_TRUE(model_.initFile(urdf_));
    ASSERT_TRUE(quor::kdl_parser::treeFromUrdfModel(model_, tree_));
  }

  // Transform parent -> child by orocos-kdl's forward kinematics on the tree.
  KDL::Frame reference(const std::map<std::string, double>& q, const std::string& parent, const std::string& child) {
    KDL::JntArray joints(tree_.getNrOfJoints());
    for (const auto& seg : tree_.getSegments()) {
      const KDL::Joint& j = GetTreeElementSegment(seg.second).getJoint();
      if (j.getType() != KDL::Joint::Fixed) joints(GetTreeElementQNr(seg.second)) = q.count(j.getName()) ? q.at(j.getName()) : 0.0;
    }
    KDL::TreeFkSolverPos_recursive fk(tree_);
    KDL::Frame fp, fc;
    EXPECT_GE(fk.JntToCart(joints, fp, parent), 0);
    EXPECT_GE(fk.JntToCart(joints, fc, child), 0);
    return fp.Inverse() * fc;
  }

  void expectTransform(const quor::geometry_msgs::TransformStamped& t, const KDL::Frame& f) {
    const auto& tr = t.transform.translation;
    const auto& r = t.transform.rotation;
    EXPECT_NEAR(tr.x, f.p.x(), 1e-9) << t.child_frame_id;
    EXPECT_NEAR(tr.y, f.p.y(), 1e-9) << t.child_frame_id;
    EXPECT_NEAR(tr.z, f.p.z(), 1e-9) << t.child_frame_id;
    KDL::Rotation got = KDL::Rotation::Quaternion(r.x, r.y, r.z, r.w);
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got(i, k), f.M(i, k), 1e-9) << t.child_frame_id;
    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-9);
  }

  static quortest::TempDir* dir_;
  std::string urdf_;
  quorurdf::Model model_;
  KDL::Tree tree_{"root"};
};
quortest::TempDir* QuorJointState::dir_ = nullptr;

template <class Pred>
bool waitUntil(Pred pred, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds * quortest::timeScale());
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The messages taken from a collector, a repeated delivery of one message
// (same first stamp) counted once: the middleware may hand a message to a
// subscriber of another process twice, which is not what is tested here.
class TfCollector {
 public:
  explicit TfCollector(const std::string& topic)
      : sub_(topic, [this](const std::shared_ptr<const quor::tf::tfMessage>& m) {
          std::lock_guard<std::mutex> lock(m_);
          msgs_.push_back(*m);
        }) {
    quor::nh()->subscribe(sub_, false, true, -1);
  }
  std::vector<quor::tf::tfMessage> takeAll() {
    std::lock_guard<std::mutex> lock(m_);
    return std::move(msgs_);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_.size();
  }

 private:
  std::mutex m_;
  std::vector<quor::tf::tfMessage> msgs_;
  quor::Subscriber<quor::tf::tfMessage> sub_;
};

std::vector<quor::tf::tfMessage> distinct(TfCollector& c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<quor::tf::tfMessage> out;
  for (auto& m : c.takeAll()) {
    if (!out.empty() && !m.transforms.empty() && !out.back().transforms.empty() &&
        out.back().transforms[0].header.stamp == m.transforms[0].header.stamp &&
        out.back().transforms.size() == m.transforms.size())
      continue;
    out.push_back(std::move(m));
  }
  return out;
}

TEST_F(QuorJointState, TransformsOfJointStates) {
  TfCollector tf("/tf");
  TfCollector tf_static("/tf_static");
  quor::sensor_msgs::JointState proto;
  quor::Publisher pub("/quorjointstate_test/joints", proto);
  quor::nh()->advertise(pub, false, 50);

  auto started = Clock::now();
  quortest::Proc prog({buildBin("quorjointstate"), "-u", urdf_, "--topic", "/quorjointstate_test/joints"});

  // Fixed joints: once, about one second after start, on "/tf_static";
  // the moving joints at zero go out with them on "/tf". The timer starts
  // right after the joint-state subscription, which is seen here a little
  // later than it is made; a slow start (sanitizers) does not count.
  ASSERT_TRUE(waitUntil([&] { return pub.getNumSubscribers() > 0; }, 10)) << prog.text();
  auto subscribed = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return tf_static.size() > 0; }, 5)) << prog.text();
  EXPECT_GT(std::chrono::duration<double>(Clock::now() - started).count(), 0.9);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - subscribed).count(), 2.0 * quortest::timeScale());
  ASSERT_TRUE(waitUntil([&] { return tf.size() > 0; }, 2));
  {
    auto fixed = distinct(tf_static);
    ASSERT_EQ(fixed.size(), 1u);
    ASSERT_EQ(fixed[0].transforms.size(), 1u);
    const auto& t = fixed[0].transforms[0];
    EXPECT_EQ(t.header.frame_id, "/slider");
    EXPECT_EQ(t.child_frame_id, "/tool");
    expectTransform(t, reference({}, "slider", "tool"));
    auto moving = distinct(tf);
    ASSERT_EQ(moving.size(), 1u);
    EXPECT_EQ(moving[0].transforms.size(), 4u);
    for (const auto& m : moving[0].transforms)
      expectTransform(m, reference({}, m.header.frame_id.substr(1), m.child_frame_id.substr(1)));
  }
  distinct(tf);

  const quor::Time t0 = quor::Time::now();
  auto send = [&](const quor::Time& stamp, std::vector<std::string> names, std::vector<double> pos) {
    quor::sensor_msgs::JointState js;
    js.header.stamp = stamp;
    js.name = std::move(names);
    js.position = std::move(pos);
    pub.publish(js);
  };
  const std::vector<std::map<std::string, double>> poses = {
      {{"shoulder", 0.7}, {"extend", 0.25}, {"spin", -1.3}},
      {{"shoulder", -2.1}, {"extend", -0.4}, {"spin", 3.0}},
  };
  for (size_t i = 0; i < poses.size(); ++i) {
    quor::Time stamp = t0 + quor::Duration(static_cast<double>(i) * 1.5);
    std::vector<std::string> names;
    std::vector<double> pos;
    for (const auto& kv : poses[i]) {
      names.push_back(kv.first);
      pos.push_back(kv.second);
    }
    send(stamp, names, pos);
    ASSERT_TRUE(waitUntil([&] { return tf.size() > 0; }, 5)) << i;
    auto got = distinct(tf);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].transforms.size(), 4u);  // three given, the mimic joint filled in
    auto q = poses[i];
    q["shoulder_twin"] = 2 * q["shoulder"] + 0.1;
    std::map<std::string, int> seen;
    for (const auto& t : got[0].transforms) {
      EXPECT_EQ(t.header.stamp, stamp);
      ++seen[t.child_frame_id];
      expectTransform(t, reference(q, t.header.frame_id.substr(1), t.child_frame_id.substr(1)));
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"/arm", 1}, {"/slider", 1}, {"/twin", 1}, {"/wheel", 1}}));
  }

  // Refused: lengths differ. A non-finite position skips its joint only.
  size_t from = prog.lineCount();
  send(t0 + quor::Duration(5.0), {"shoulder", "extend", "spin"}, {0.1, 0.2});
  EXPECT_TRUE(prog.waitLine(
      [](const std::string& l) {
        return l.find("Robot state publisher received an invalid joint state vector") != std::string::npos;
      },
      5, from));
  send(t0 + quor::Duration(6.0), {"shoulder", "extend"}, {0.2, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(waitUntil([&] { return tf.size() > 0; }, 5));
  auto got = distinct(tf);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> children;
  for (const auto& t : got[0].transforms) children.push_back(t.child_frame_id);
  EXPECT_EQ(children, (std::vector<std::string>{"/arm", "/twin"}));
  EXPECT_TRUE(prog.waitLine([](const std::string& l) { return l.find("non-finite") != std::string::npos; }, 5));

  // The fixed transforms went out once only.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(distinct(tf_static).size(), 0u);
  prog.kill(SIGTERM);
  EXPECT_EQ(exitCode(prog.wait()), 0);
  EXPECT_EQ(prog.text().find("Sanitizer"), std::string::npos) << prog.text();
}

}  // namespace
