// odom_estimator as a process, fed by a fake joint-state publisher and a fake
// IMU (or by the real IMU chain on a pseudo-terminal), watched on "odom",
// "odometry_statue", "groundtruth_body_vel" and "/tf" as its peers would.
// Built twice: the whole table, and (HANDOVER_ONLY) the standstill and
// comparison runs alone for ThreadSanitizer, whose instrumented node exits non-zero on a race.
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointState.h>
#include <estimator_msgs/odometryStatus.h>
#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <signal.h>
#include <sys/wait.h>
#include <tf/tfMessage.h>

#include <Eigen/Geometry>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/testing/proc.h"
#include "platform/rigidbody/test/test_models.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::controller_msgs::IMUData;
using quor::controller_msgs::JointState;
using quor::estimator_msgs::odometryStatus;
using quor::nav_msgs::Odometry;
using quortest::Collector;

namespace {

fs::path g_root;
Collector<Odometry>* g_odom;
Collector<odometryStatus>* g_status;
Collector<quor::tf::tfMessage>* g_tf;
Collector<Odometry>* g_gtvel;

const char* kConfig =
    "running_model: false\nopen_rolling_contact: true\nopen_static_observation_analysis: false\n"
    "wheelRadius: 0.127\nimuProcessNoisePosition: 0.02\nimuProcessNoiseVelocity: 0.01\n"
    "footProcessNoisePosition: 0.002\nfootSensorNoisePosition: 0.05\nfootSensorNoiseVelocity: 0.1\n"
    "foot_height_sensor_noise: 0.005\nRight_Wheel_scale_weight: 1.0\nLeft_Wheel_scale_weight: 0.01\n"
    "drop_start_frame_count: 5\n";

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double scale() { return quortest::timeScale(); }

// Messages a 5 s standstill run must at least give (the instrumented node
// runs slower on a loaded machine).
#if defined(HANDOVER_ONLY)
constexpr size_t kMinMessages = 30;
#else
constexpr size_t kMinMessages = 200;
#endif

// Standing pose: abad 0, hip 0.4, knee 0.8 (the right leg's axes are
// mirrored, so its angles are negated), wheels anywhere.
std::vector<float> standingQ() { return {0.0f, 0.4f, 0.8f, 1.0f, 0.0f, -0.4f, -0.8f, -2.0f}; }

// Height of the base over the wheel contact in this pose, from the
// generator's documented joint origins (abad at 0 keeps the wheel upright).
double standingHeight() {
  const double r = 0.127;
  const Eigen::Vector3d abad(0.05, 0.1, -0.08), hip(-0.07, 0.03, 0), knee(-0.15, 0.01, -0.22),
      wheel(0.15, 0.035, -0.22);
  const Eigen::Matrix3d Rh = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Matrix3d Rk = Eigen::AngleAxisd(0.8, -Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Vector3d p = abad + hip + Rh * (knee + Rk * wheel);
  return -p.z() + r;
}

// A robot's folders: etc with the model and the configuration, robot data
// with the serial number.
struct Robot {
  explicit Robot(const std::string& sn, const std::string& config = kConfig,
                 const std::string& urdf = rbd_test::wheelLegUrdf()) {
    static int n = 0;
    dir = g_root / ("robot" + std::to_string(++n));
    fs::create_directories(dir / "install" / "etc");
    fs::create_directories(dir / "imptdata");
    std::ofstream(dir / "install" / "etc" / "robot.urdf") << urdf;
    std::ofstream(dir / "install" / "etc" / "odometry_configure.yaml") << config;
    if (!sn.empty()) std::ofstream(dir / "imptdata" / "sn.yaml") << "sn: \"" << sn << "\"\n";
  }
  std::unique_ptr<quortest::Proc> start() const {
    return std::make_unique<quortest::Proc>(
        std::vector<std::string>{quortest::buildBin("odom_estimator")},
        std::vector<std::string>{"QUOR_ROOT=" + (dir / "install").string(),
                                 "QUOR_IMPTDATA=" + (dir / "imptdata").string(), "QUOR_LOG_SCREEN=1",
                                 "QUOR_LOG_LEVEL=1"});
  }
  fs::path dir;
};

// Fake IMU (200 Hz) and joint-state publisher (200 Hz); what they send can be
// changed while they run.
class Feeder {
 public:
  Feeder() : imu_pub_("/ImuData", IMUData()), joint_pub_("RobotStatePointFoot", JointState()) {
    quor::nh()->advertise(imu_pub_, false, 50);
    quor::nh()->advertise(joint_pub_, false, 50);
    imu_.quat[0] = 1.0;
    imu_.acc[2] = 9.81;
    joints_.q = standingQ();
    joints_.v.assign(8, 0.0f);
    joints_.na = 8;
  }
  ~Feeder() { stop(); }
  void setQuat(double w, double x, double y, double z) {
    std::lock_guard<std::mutex> lock(m_);
    imu_.quat = {w, x, y, z};
  }
  void setGyro(double x, double y, double z) {
    std::lock_guard<std::mutex> lock(m_);
    imu_.gyro = {x, y, z};
  }
  void setJoints(std::vector<float> q, std::vector<float> v) {
    std::lock_guard<std::mutex> lock(m_);
    joints_.q = std::move(q);
    joints_.v = std::move(v);
    joints_.na = static_cast<uint32_t>(joints_.q.size());
  }
  // Waits until the node has subscribed to both topics.
  bool linked() {
    return waitUntil([&] { return imu_pub_.getNumSubscribers() > 0 && joint_pub_.getNumSubscribers() > 0; },
                     std::chrono::milliseconds(static_cast<int>(5000 * scale())));
  }
  void start(bool imu, bool joints) {
    run_ = true;
    thread_ = std::thread([this, imu, joints] {
      auto next = std::chrono::steady_clock::now();
      while (run_) {
        {
          std::lock_guard<std::mutex> lock(m_);
          if (joints) joint_pub_.publish(joints_);
          if (imu) {
            imu_.header.stamp = quor::Time::now();
            imu_pub_.publish(imu_);
          }
        }
        next += 5ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  quor::Publisher imu_pub_, joint_pub_;
  std::mutex m_;
  IMUData imu_;
  JointState joints_;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

bool allFinite(const Odometry& o) {
  bool ok = std::isfinite(o.pose.pose.position.x) && std::isfinite(o.pose.pose.position.y) &&
            std::isfinite(o.pose.pose.position.z) && std::isfinite(o.pose.pose.orientation.w) &&
            std::isfinite(o.pose.pose.orientation.x) && std::isfinite(o.twist.twist.linear.x) &&
            std::isfinite(o.twist.twist.linear.y) && std::isfinite(o.twist.twist.linear.z) &&
            std::isfinite(o.twist.twist.angular.x) && std::isfinite(o.twist.twist.angular.y);
  for (double c : o.pose.covariance) ok = ok && std::isfinite(c);
  for (double c : o.twist.covariance) ok = ok && std::isfinite(c);
  return ok;
}

bool allFinite(const odometryStatus& s) {
  bool ok = true;
  for (const auto* a : {&s.position, &s.velocity, &s.left_leg_position, &s.right_leg_position, &s.d_position,
                        &s.d_velocity, &s.d_left_leg_position, &s.d_right_leg_position, &s.left_obs_vel,
                        &s.right_obs_vel})
    for (double v : *a) ok = ok && std::isfinite(v);
  return ok;
}

std::string stripSlash(const std::string& s) { return !s.empty() && s[0] == '/' ? s.substr(1) : s; }

// SIGTERM ends the node with status 0 within 1 s (bench_stop_time measures
// it); the test leaves a loaded machine its room. The instrumented node
// checks its whole history for races at exit, which takes longer.
void expectCleanStop(quortest::Proc& node) {
#if defined(HANDOVER_ONLY)
  const double bound = 15.0 * scale();
#else
  const double bound = quortest::promiseBound(1.0);
#endif
  const auto t0 = std::chrono::steady_clock::now();
  node.kill(SIGTERM);
  ASSERT_TRUE(node.waitExit(bound)) << node.text();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  quortest::logFigure("odom_estimator stop after SIGTERM", took, "s");
  EXPECT_LT(took, bound);
  EXPECT_TRUE(WIFEXITED(node.status())) << node.status();
  EXPECT_EQ(WEXITSTATUS(node.status()), 0) << node.text();
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/odom_estimator_test_XXXXXX";
    g_root = mkdtemp(tmpl);
    fs::create_directories(g_root / "run");
    setenv("QUOR_RUNTIME_DIR", (g_root / "run").c_str(), 1);
    setenv("QUOR_ROOT", (g_root / "install").c_str(), 1);
    setenv("QUOR_IMPTDATA", (g_root / "imptdata").c_str(), 1);
    ASSERT_TRUE(quor::init("odom_estimator_test", {}, 0, "127.0.0.1", true));
    g_odom = new Collector<Odometry>("odom");
    g_status = new Collector<odometryStatus>("odometry_statue");
    g_tf = new Collector<quor::tf::tfMessage>("/tf");
    g_gtvel = new Collector<Odometry>("groundtruth_body_vel");
  }
  void TearDown() override {
    quor::shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    g_odom->clear();
    g_status->clear();
    g_tf->clear();
    g_gtvel->clear();
  }
};

}  // namespace

TEST_F(Node, StandstillOdometryTransformsAndCleanStop) {
  Robot robot("WF_KEST1A_0001");
  auto node = robot.start();
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  feed.start(true, true);
  std::this_thread::sleep_for(5s);
  // A starved node may have sent fewer: wait for them rather than fail.
  EXPECT_TRUE(waitUntil([] { return g_odom->size() > kMinMessages && g_status->size() > kMinMessages &&
                                    g_tf->size() > kMinMessages; },
                        std::chrono::milliseconds(static_cast<int>(10000 * scale()))));
  feed.stop();
  expectCleanStop(*node);
  const std::string log = node->text();
  EXPECT_NE(log.find("robot sn is robot_type_ : WF_KEST1A "), std::string::npos) << log;

  const auto odom = g_odom->take();
  ASSERT_GT(odom.size(), kMinMessages) << log;
  const double t0 = odom.front().header.stamp.toSec();
  const double tEnd = odom.back().header.stamp.toSec();
  ASSERT_GT(tEnd - t0, 4.0);
  // Rate over three whole seconds of the run.
  int inWindow = 0;
  for (const auto& o : odom) {
    const double t = o.header.stamp.toSec();
    if (t >= t0 + 1.0 && t < t0 + 4.0) ++inWindow;
  }
#if !defined(HANDOVER_ONLY)
  // 100 Hz (bench_odom_estimator measures the step each cycle runs); a
  // loaded machine drops cycles, so the floor only tells a running loop.
  quortest::logFigure("odom_estimator odometry rate", inWindow / 3.0, "Hz");
  EXPECT_GE(inWindow, 3 * quortest::rateFloor(100));
  EXPECT_LE(inWindow, 315);
#else
  EXPECT_GT(inWindow, 30);  // instrumented and slowed: only that it keeps running
#endif
  const double height = standingHeight();
  for (const auto& o : odom) {
    ASSERT_EQ(o.header.frame_id, "odom");
    ASSERT_EQ(o.child_frame_id, "base_Link");
    ASSERT_TRUE(allFinite(o));
    if (o.header.stamp.toSec() < t0 + 2.0) continue;
    const double speed = std::hypot(o.twist.twist.linear.x, o.twist.twist.linear.y, o.twist.twist.linear.z);
    ASSERT_LT(speed, 0.01) << "at " << o.header.stamp.toSec() - t0;
    ASSERT_NEAR(o.pose.pose.position.z, height, 0.01) << "at " << o.header.stamp.toSec() - t0;
  }
  const auto status = g_status->take();
  ASSERT_GT(status.size(), kMinMessages);
  EXPECT_EQ(status.back().header.frame_id, "odom");
  EXPECT_NEAR(status.back().position[2], height, 0.01);
  for (const auto& s : status) ASSERT_TRUE(allFinite(s));

  int odomBase = 0, worldBody = 0;
  for (const auto& m : g_tf->take())
    for (const auto& t : m.transforms) {
      if (stripSlash(t.header.frame_id) == "odom" && stripSlash(t.child_frame_id) == "base_Link") {
        ++odomBase;
        EXPECT_NEAR(t.transform.translation.z, height, 0.05);
        EXPECT_NEAR(t.transform.rotation.w, 1.0, 1e-9);
      }
      if (stripSlash(t.header.frame_id) == "world" && stripSlash(t.child_frame_id) == "body") {
        ++worldBody;
        EXPECT_EQ(t.transform.translation.x, 0.0);
        EXPECT_EQ(t.transform.translation.y, 1.0);
        EXPECT_EQ(t.transform.translation.z, 0.0);
      }
    }
  EXPECT_GT(odomBase, static_cast<int>(kMinMessages));
  EXPECT_GT(worldBody, static_cast<int>(kMinMessages));
}

// Ground-truth poses arrive on a delivery thread while the worker reads them.
TEST_F(Node, ComparisonModeWithGroundTruth) {
  Robot robot("WF_KEST1A_0001", "running_model: true\nopen_rolling_contact: false\n");
  auto node = robot.start();
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  quor::Publisher gt_pub("/ground_truth_pose", Odometry());
  quor::nh()->advertise(gt_pub, false, 50);
  feed.start(true, true);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(g_odom->size(), 0u);  // no ground truth yet
  ASSERT_TRUE(waitUntil([&] { return gt_pub.getNumSubscribers() > 0; },
                        std::chrono::milliseconds(static_cast<int>(3000 * scale()))));
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()));
  const Eigen::Vector3d t(1.5, -0.5, 0.8);
  std::atomic<bool> run{true};
  std::thread gt([&] {
    Odometry m;
    m.pose.pose.orientation.w = q.w();
    m.pose.pose.orientation.x = q.x();
    m.pose.pose.orientation.y = q.y();
    m.pose.pose.orientation.z = q.z();
    m.pose.pose.position.x = t.x();
    m.pose.pose.position.y = t.y();
    m.pose.pose.position.z = t.z();
    auto next = std::chrono::steady_clock::now();
    while (run) {
      gt_pub.publish(m);
      next += std::chrono::microseconds(11111);  // 90 Hz
      std::this_thread::sleep_until(next);
    }
  });
  waitUntil([] { return g_odom->size() > 50 && g_gtvel->size() > 50; },
            std::chrono::milliseconds(static_cast<int>(5000 * scale())));
  run = false;
  gt.join();
  feed.stop();
  const auto odom = g_odom->take();
  ASSERT_GT(odom.size(), 50u) << node->text();
  // With a still ground truth the reference step puts the marker set at the
  // ground-truth position: T_w.t - R_gt t_e = R t_e + t - R t_e = t.
  EXPECT_NEAR(odom.front().pose.pose.position.x, t.x(), 1e-9);
  EXPECT_NEAR(odom.front().pose.pose.position.y, t.y(), 1e-9);
  EXPECT_NEAR(odom.front().pose.pose.position.z, t.z(), 1e-9);
  for (const auto& o : odom) {
    ASSERT_TRUE(allFinite(o));
    for (double c : o.twist.covariance) ASSERT_EQ(c, 0.0);
  }
  for (const auto& m : g_tf->take())
    for (const auto& tr : m.transforms) EXPECT_NE(stripSlash(tr.child_frame_id), "base_Link");
  // The ground truth comes back as Euler angles in degrees.
  const auto gtvel = g_gtvel->take();
  ASSERT_GT(gtvel.size(), 50u);
  EXPECT_NEAR(gtvel.back().twist.twist.angular.x, 0.0, 1e-9);
  EXPECT_NEAR(gtvel.back().twist.twist.angular.y, 0.1 * 180 / M_PI, 1e-9);
  EXPECT_NEAR(gtvel.back().twist.twist.angular.z, 0.6 * 180 / M_PI, 1e-9);
  EXPECT_TRUE(node->waitFor("first coming please ;estimator.T_exterin_motionCaptureWorld_imu = ", 1.0));
  expectCleanStop(*node);
}

#if !defined(HANDOVER_ONLY)

TEST_F(Node, OtherRobotTypesWaitWithoutOutput) {
  struct Case {
    const char* sn;
    const char* extra_line;
  };
  const Case cases[] = {{"PF_KEST1A_0001", nullptr}, {"", "robot sn must be set"}, {"WFKEST", nullptr}};
  std::vector<std::unique_ptr<quortest::Proc>> nodes;
  std::vector<Robot> robots;
  for (const auto& c : cases) robots.emplace_back(c.sn);
  for (const auto& r : robots) nodes.push_back(r.start());
  Feeder feed;
  for (auto& n : nodes)
    ASSERT_TRUE(n->waitLine([](const std::string& l) { return l.find("robot sn is not contain WF ") != std::string::npos; },
                            5))
        << n->text();
  feed.start(true, true);
  std::this_thread::sleep_for(3s);
  feed.stop();
  EXPECT_EQ(g_odom->size(), 0u);
  EXPECT_EQ(g_status->size(), 0u);
  EXPECT_EQ(g_tf->size(), 0u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_FALSE(nodes[i]->waitExit(0.0)) << cases[i].sn << " ended: " << nodes[i]->text();
    const std::string log = nodes[i]->text();
    EXPECT_NE(log.find("robot sn is not contain WF "), std::string::npos) << cases[i].sn << ": " << log;
    if (cases[i].extra_line) EXPECT_NE(log.find(cases[i].extra_line), std::string::npos) << log;
    EXPECT_EQ(log.find("robot sn is robot_type_"), std::string::npos) << log;
  }
  for (auto& n : nodes) expectCleanStop(*n);
}

TEST_F(Node, QuaternionCheckAndNoImuNoOutput) {
  struct Case {
    const char* name;
    std::array<double, 4> quat;
    bool output;
  };
  const Case cases[] = {{"slightly_short_passes", {0.9995, 0, 0, 0}, true},
                        {"too_short_dropped", {0.998, 0, 0, 0}, false},
                        {"nan_dropped", {NAN, 0, 0, 0}, false}};
  Robot robot("WF_KEST1A_0001");
  auto node = robot.start();
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  // Joint states alone: nothing.
  feed.start(false, true);
  std::this_thread::sleep_for(1500ms);
  feed.stop();
  EXPECT_EQ(g_odom->size(), 0u);
  EXPECT_EQ(g_status->size(), 0u);
  for (const auto& c : cases) {
    g_odom->clear();
    feed.setQuat(c.quat[0], c.quat[1], c.quat[2], c.quat[3]);
    feed.start(true, true);
    if (c.output)
      waitUntil([] { return g_odom->size() > 50; }, std::chrono::milliseconds(static_cast<int>(5000 * scale())));
    else
      std::this_thread::sleep_for(1000ms);  // nothing may come
    feed.stop();
    std::this_thread::sleep_for(50ms);
    const auto odom = g_odom->take();
    if (c.output) {
      EXPECT_GT(odom.size(), 50u) << c.name;
      for (const auto& o : odom) {
        ASSERT_TRUE(allFinite(o)) << c.name;
        // The quaternion is normalised before use: level attitude.
        ASSERT_NEAR(o.pose.pose.orientation.w, 1.0, 1e-12);
      }
    } else {
      EXPECT_EQ(odom.size(), 0u) << c.name;
    }
  }
  expectCleanStop(*node);
}

TEST_F(Node, NearGimbalAndNonUnitQuaternionsStayFinite) {
  Robot robot("WF_KEST1A_0001");
  auto node = robot.start();
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  feed.setGyro(0.4, -0.3, 0.2);
  const double h = std::sqrt(0.5);
  feed.setQuat(h, 0.0, -h, 0.0);  // pitch -90 deg
  feed.start(true, true);
  std::this_thread::sleep_for(700ms);
  feed.setQuat(h * 1.0008, 0.0, h * 1.0008, 0.0);  // pitch past +90 deg, norm 1.0008
  std::this_thread::sleep_for(700ms);
  feed.setQuat(1.0009, 0.0, 0.0, 0.0);
  std::this_thread::sleep_for(700ms);
  waitUntil([] { return g_odom->size() > 100; }, std::chrono::milliseconds(static_cast<int>(5000 * scale())));
  feed.stop();
  const auto odom = g_odom->take();
  ASSERT_GT(odom.size(), 100u) << node->text();
  for (const auto& o : odom) ASSERT_TRUE(allFinite(o));
  for (const auto& s : g_status->take()) ASSERT_TRUE(allFinite(s));
  for (const auto& m : g_tf->take())
    for (const auto& t : m.transforms) {
      ASSERT_TRUE(std::isfinite(t.transform.rotation.w) && std::isfinite(t.transform.translation.z));
    }
  expectCleanStop(*node);
}

TEST_F(Node, ShortJointArraysAreSkipped) {
  Robot robot("WF_KEST1A_0001");
  auto node = robot.start();
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  feed.setJoints({0, 0.4f, 0.8f, 0, 0, -0.4f}, {0, 0, 0, 0, 0, 0});
  feed.start(true, true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(g_odom->size(), 0u);
  EXPECT_NE(node->text().find("joint state with 6 positions and 6 velocities skipped"), std::string::npos)
      << node->text();
  // Full arrays again: output resumes.
  feed.setJoints(standingQ(), std::vector<float>(8, 0.0f));
  EXPECT_TRUE(waitUntil([] { return g_odom->size() > 20; }, std::chrono::milliseconds(static_cast<int>(3000 * scale()))));
  feed.stop();
  expectCleanStop(*node);
}

TEST_F(Node, ModelWithoutRightKneeEndsWithOneFatalLine) {
  Robot robot("WF_KEST1A_0001", kConfig, rbd_test::wheelLegUrdf({{"knee_R_Joint", "knee2_R_Joint"}}));
  auto node = robot.start();
  ASSERT_TRUE(node->waitExit(5));
  EXPECT_TRUE(WIFEXITED(node->status()));
  EXPECT_EQ(WEXITSTATUS(node->status()), 1);
  int fatal = 0;
  std::string line;
  for (const auto& l : node->lines())
    if (l.find("knee_R_Joint") != std::string::npos && l.find("lacks") != std::string::npos) ++fatal, line = l;
  EXPECT_EQ(fatal, 1) << node->text();
  EXPECT_NE(line.find(" F/"), std::string::npos) << line;
}

TEST_F(Node, UnreadableModelEndsWithStatusOne) {
  Robot robot("WF_KEST1A_0001", kConfig, "<robot name=\"x\"><link name=\"a\"/><joint");
  auto node = robot.start();
  ASSERT_TRUE(node->waitExit(5));
  EXPECT_EQ(WEXITSTATUS(node->status()), 1);
  EXPECT_NE(node->text().find("cannot build the robot model"), std::string::npos) << node->text();
}

TEST_F(Node, ConfigurationLogLines) {
  // Everything but the left wheel's factor, with values unlike the defaults.
  Robot robot("WF_KEST1A_0001",
              "running_model: false\nopen_rolling_contact: true\nopen_static_observation_analysis: true\n"
              "wheelRadius: 0.125\nimuProcessNoisePosition: 0.03\nimuProcessNoiseVelocity: 0.02\n"
              "footProcessNoisePosition: 0.004\nfootSensorNoisePosition: 0.06\nfootSensorNoiseVelocity: 0.2\n"
              "foot_height_sensor_noise: 0.007\nRight_Wheel_scale_weight: 0.9\ndrop_start_frame_count: 3\n");
  auto node = robot.start();
  ASSERT_TRUE(node->waitFor("", 5));
  const char* expected[] = {"estimate.compare_estimate_tajectory  = 0",
                            "estimate.openning_rolling_contact  = 1",
                            "estimate.open_static_observation_analysis  = 1",
                            "estimate.wheel_radius_  = 0.125000",
                            "estimate.imuProcessNoisePosition  = 0.030000",
                            "estimate.imuProcessNoiseVelocity  = 0.020000",
                            "estimate.footProcessNoisePosition  = 0.004000",
                            "estimate.footSensorNoisePosition  = 0.060000",
                            "estimate.footSensorNoiseVelocity  = 0.200000",
                            "estimate.foot_height_sensor_noise  = 0.007000",
                            "estimate.Right_Wheel_scale_weight  = 0.900000",
                            "estimate.Left_Wheel_scale_weight  = 0.010000",
                            "estimate.drop_start_frame_count  = 3"};
  ASSERT_TRUE(node->waitLine([](const std::string& l) { return l.find("estimate.drop_start_frame_count") != std::string::npos; },
                             5))
      << node->text();
  const auto lines = node->lines();
  size_t at = 0;
  for (const char* e : expected) {
    bool found = false;
    for (; at < lines.size(); ++at) {
      if (lines[at].find("estimate.") == std::string::npos) continue;
      // Screen lines end with a colour reset.
      found = lines[at].find(std::string(e) + "\x1b") != std::string::npos;
      ++at;
      break;
    }
    EXPECT_TRUE(found) << "expected next: " << e << "\n" << node->text();
  }
  expectCleanStop(*node);
}

TEST_F(Node, RealImuChain) {
  const fs::path stub = g_root / "stubbin";
  fs::create_directories(stub);
  std::ofstream(stub / "setserial") << "#!/bin/sh\nexit 0\n";
  fs::permissions(stub / "setserial", fs::perms::owner_all);
  const std::string link = (g_root / "ttyIMU_chain").string();
  quortest::Proc sim({quortest::buildBin("imu_sim"), "--link", link, "--rate", "200", "--profile", "level"});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(link); }, std::chrono::milliseconds(static_cast<int>(5000 * scale()))))
      << sim.text();
  const char* path = std::getenv("PATH");
  quortest::Proc imu({quortest::buildBin("imu_filter"), "-d", link},
                     {"PATH=" + stub.string() + ":" + (path ? path : "/usr/bin:/bin")});
  Robot robot("WF_KEST1A_0001");
  auto node = robot.start();
  // Joint states only from here; the IMU samples come from the chain.
  Feeder feed;
  ASSERT_TRUE(feed.linked()) << node->text();
  feed.start(false, true);
  ASSERT_TRUE(waitUntil([] { return g_odom->size() > 300; }, std::chrono::milliseconds(static_cast<int>(10000 * scale()))))
      << node->text() << imu.text() << sim.text();
  feed.stop();
  const auto odom = g_odom->take();
  const Odometry& last = odom.back();
  EXPECT_TRUE(allFinite(last));
  EXPECT_NEAR(last.pose.pose.position.z, standingHeight(), 0.02);
  EXPECT_LT(std::hypot(last.twist.twist.linear.x, last.twist.twist.linear.y, last.twist.twist.linear.z), 0.05);
  EXPECT_NEAR(std::abs(last.pose.pose.orientation.w), 1.0, 1e-3);
  expectCleanStop(*node);
}

#endif
