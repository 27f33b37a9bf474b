// State estimator node of the wheel-foot robot: fuses "ImuData" and
// "RobotStatePointFoot" into odometry on "odom", the filter status on
// "odometry_statue" and the "odom" -> "base_Link" transform at 100 Hz.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "odom_estimator/src/estimator.h"
#include "odom_estimator/src/node_config.h"
#include "quor/os/quor.h"
#include "quor/realtime_tools/realtime_buffer.h"
#include "quor/tf/stamped_transform.h"
#include "quor/tf/transform_broadcaster.h"
#include "quor/tf/transform_datatypes.h"
#include "robotkit/attitude.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"

using quor::controller_msgs::IMUData;
using quor::controller_msgs::JointState;
using quor::nav_msgs::Odometry;

namespace {

std::shared_ptr<quor::Subscriber<JointState>> robot_state_sub_;
std::shared_ptr<quor::Subscriber<IMUData>> robot_imu_sub_;
std::shared_ptr<quor::Subscriber<Odometry>> robot_ground_truth_pose_;
std::shared_ptr<quor::Publisher> base_odom_pub_;
std::shared_ptr<quor::Publisher> pub_odometry_status;
std::shared_ptr<quor::Publisher> pub_groundtruth_body_vel;

// Callbacks hand the received message itself (a shared pointer) to the
// worker, which takes the newest without waiting.
quor::realtime_tools::RealtimeBuffer<JointState> atomic_robot_state_;
quor::realtime_tools::RealtimeBuffer<IMUData> atomic_robot_imu_;
std::atomic<bool> atomic_robotstate_on_{false};
std::atomic<bool> atomic_robotimu_on_{false};
std::atomic<bool> pointfoot_data_ready{false};
std::atomic<bool> imu_data_coming{false};
std::atomic<bool> groundtruth_data_ready{false};
std::atomic<bool> exitrequest{false};
std::mutex mtx;
bool open_rolling_contact = false;

odom_estimator::Estimator* estimator_ = nullptr;  // for the motion-capture callback

// One warning a second per kind.
bool warnAllowed(double& last) {
  const double now = quor::Time::WallTime().toSec();
  if (now - last < 1.0) return false;
  last = now;
  return true;
}

void robotStateCallback(const std::shared_ptr<const JointState>& msg) {
  atomic_robot_state_.writeNonRT(msg);
  atomic_robotstate_on_ = true;
  std::lock_guard<std::mutex> lock(mtx);
  pointfoot_data_ready = true;
}

void robotImuCallback(const std::shared_ptr<const IMUData>& msg) {
  atomic_robot_imu_.writeNonRT(msg);
  atomic_robotimu_on_ = true;
  std::lock_guard<std::mutex> lock(mtx);
  imu_data_coming = true;
}

void groundTruthCallback(const std::shared_ptr<const Odometry>& msg) {
  static double last_warn = -1e9;
  const auto& o = msg->pose.pose.orientation;
  const auto& p = msg->pose.pose.position;
  const Eigen::Quaterniond q(o.w, o.x, o.y, o.z);
  const Eigen::Vector3d t(p.x, p.y, p.z);
  if (!q.coeffs().allFinite() || !t.allFinite() || q.norm() < 1e-6) {
    if (warnAllowed(last_warn))
      ROBOTKIT_LOG(robotkit::LOG_WARN,
                   "ground-truth pose with a non-finite position or an invalid orientation dropped");
    return;
  }
  bool first = false;
  const Eigen::Vector3d rpy = estimator_->motionCapture(q, t, &first);
  if (first) {
    std::cout << "first coming please ;estimator.T_exterin_motionCaptureWorld_imu = " << std::endl
              << estimator_->T_exterin_motionCaptureWorld_imu << std::endl;
  }
  Odometry out;
  const double deg = 180.0 / 3.141592653589793;
  out.twist.twist.angular.x = rpy(0) * deg;
  out.twist.twist.angular.y = rpy(1) * deg;
  out.twist.twist.angular.z = rpy(2) * deg;
  if (pub_groundtruth_body_vel) pub_groundtruth_body_vel->publish(out);
  groundtruth_data_ready = true;
}

void quorSubPubBegin() {
  JointState initial;
  initial.na = 8;
  initial.q.assign(8, 0.0f);
  initial.v.assign(8, 0.0f);
  initial.vd.assign(8, 0.0f);
  initial.tau.assign(8, 0.0f);
  atomic_robot_state_.writeNonRT(initial);
  atomic_robot_imu_.writeNonRT(IMUData());

  robot_state_sub_ = std::make_shared<quor::Subscriber<JointState>>("RobotStatePointFoot", robotStateCallback);
  robot_imu_sub_ = std::make_shared<quor::Subscriber<IMUData>>("ImuData", robotImuCallback);
  base_odom_pub_ = std::make_shared<quor::Publisher>("odom", Odometry());
  pub_odometry_status =
      std::make_shared<quor::Publisher>("odometry_statue", quor::estimator_msgs::odometryStatus());
  quor::nh()->subscribe(*robot_state_sub_, false, false, -1);
  quor::nh()->subscribe(*robot_imu_sub_, false, false, -1);
  quor::nh()->advertise(*base_odom_pub_, false, 50);
  quor::nh()->advertise(*pub_odometry_status, false, 50);
}

// Sleeps one second in short slices so that a shutdown is seen at once.
void gateSleep() {
  for (int i = 0; i < 100 && !exitrequest; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void worker(odom_estimator::Estimator& estimator, odom_estimator::DataSets& dataSets, bool compare) {
  quor::Rate rate(100);
  std::unique_ptr<quor::tf::TransformBroadcaster> broadcaster;
  double last_short_warn = -1e9;
  while (!exitrequest) {
    if (!atomic_robotimu_on_.exchange(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const std::shared_ptr<const JointState> robot_state_ = atomic_robot_state_.readFromRT();
    const std::shared_ptr<const IMUData> robot_imu_ = atomic_robot_imu_.readFromRT();
    if (!pointfoot_data_ready || !imu_data_coming || (compare && !groundtruth_data_ready)) continue;

    const Eigen::Quaterniond q = robotkit::imuQuaternion(robot_imu_->quat);
    // Written so that a NaN norm fails too.
    if (!(std::abs(q.norm() - 1.0) <= 0.001)) {
      rate.sleep();
      continue;
    }
    if (robot_state_->q.size() < 8 || robot_state_->v.size() < 8) {
      if (warnAllowed(last_short_warn))
        ROBOTKIT_LOG(robotkit::LOG_WARN, "joint state with %zu positions and %zu velocities skipped (8 needed)",
                     robot_state_->q.size(), robot_state_->v.size());
      rate.sleep();
      continue;
    }
    // Normalised in the message's own order.
    const double norm = q.norm();
    for (int i = 0; i < 4; ++i) dataSets.imuData.quat[i] = robot_imu_->quat[i] / norm;
    for (int i = 0; i < 3; ++i) {
      dataSets.imuData.acc[i] = robot_imu_->acc[i];
      dataSets.imuData.gyro[i] = robot_imu_->gyro[i];
    }
    dataSets.imuData.header = robot_imu_->header;
    for (int i = 0; i < 8; ++i) {
      dataSets.jointState.q[i] = robot_state_->q[i];
      dataSets.jointState.v[i] = robot_state_->v[i];
    }
    double t = robot_imu_->header.stamp.sec + robot_imu_->header.stamp.nsec * 1e-9;
    if (!estimator.estimate(t, 100, open_rolling_contact)) {
      rate.sleep();
      continue;
    }

    Odometry odom = dataSets.odometry;
    odom.header.stamp = quor::Time::now();
    odom.header.frame_id = "odom";
    odom.child_frame_id = "base_Link";
    if (!compare) {
      base_odom_pub_->publish(odom);
      pub_odometry_status->publish(estimator.status);
      if (!broadcaster) broadcaster = std::make_unique<quor::tf::TransformBroadcaster>("");
      const auto& o = odom.pose.pose.orientation;
      const auto& p = odom.pose.pose.position;
      quor::tf::StampedTransform st(quor::tf::Transform(quor::tf::Matrix3x3(quor::tf::Quaternion(o.x, o.y, o.z, o.w)),
                                                        quor::tf::Vector3(p.x, p.y, p.z)),
                                    odom.header.stamp, "odom", "base_Link");
      quor::geometry_msgs::TransformStamped msg;
      quor::tf::transformStampedTFToMsg(st, msg);
      broadcaster->sendTransform({msg});
    } else if (estimator.referenceTaken()) {
      base_odom_pub_->publish(odom);
      pub_odometry_status->publish(estimator.status);
    }
    rate.sleep();
  }
}

void printModel(const rbd::Model& m) {
  std::cerr << "model name = " << m.name << " nq = " << m.nq << " nv = " << m.nv << " njoints = " << m.njoints
            << " nframes = " << m.nframes << std::endl;
  for (int j = 0; j < m.njoints; ++j)
    std::cerr << "  joint " << j << ": " << m.names[j] << " idx_q = " << m.idx_qs[j] << " idx_v = " << m.idx_vs[j]
              << std::endl;
  std::cerr << "q: " << rbd::neutral(m).transpose() << std::endl;
  std::cerr << "Rotor gear_ratio: " << m.rotorGearRatio.transpose() << std::endl;
  std::cerr << "Rotor inertia: " << m.rotorInertia.transpose() << std::endl;
}

}  // namespace

int main() {
  quor::init("OdomEstimatorNode", [] { exitrequest = true; }, 0, "127.0.0.1", true);

  const std::string etc = quor::param::getQUOREtcPath();
  const std::string urdf = etc + "/robot.urdf";
  const std::string config = etc + "/odometry_configure.yaml";

  auto dataSets = std::make_unique<odom_estimator::DataSets>();
  RobotModelData& rmd = dataSets->robotModelData;
  try {
    rbd::buildModel(urdf, rbd::RootJoint::TranslationZYX, rmd.model);
  } catch (const std::exception& e) {
    ROBOTKIT_LOG(robotkit::LOG_FATAL, "cannot build the robot model from %s: %s", urdf.c_str(), e.what());
    quor::shutdown();
    return 1;
  }
  rmd.data = rbd::Data(rmd.model);
  const std::string problem = odom_estimator::lookupModelIds(rmd);
  if (!problem.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_FATAL, "%s: %s", urdf.c_str(), problem.c_str());
    quor::shutdown();
    return 1;
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.flID = %d", static_cast<int>(rmd.flID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.frID = %d", static_cast<int>(rmd.frID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.hlID = %d", static_cast<int>(rmd.hlID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.hrID = %d", static_cast<int>(rmd.hrID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.knee_L_Joint_ID = %d",
               static_cast<int>(rmd.knee_L_Joint_ID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.knee_R_Joint_ID = %d",
               static_cast<int>(rmd.knee_R_Joint_ID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.baseID = %d", static_cast<int>(rmd.baseID));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dataSets.robotModelData.model.nv = %d", rmd.model.nv);
  printModel(rmd.model);

  quorSubPubBegin();

  auto estimator = std::make_unique<odom_estimator::Estimator>(&rmd, &dataSets->estimatedState, dataSets.get());
  estimator_ = estimator.get();
  odom_estimator::readYamlFile(config, *estimator, open_rolling_contact);

  const std::string sn = robotkit::ImptData::getSN();
  if (sn.empty()) ROBOTKIT_LOG(robotkit::LOG_INFO, "robot sn must be set");
  const std::size_t cut = sn.rfind('_');
  const std::string robot_type_ = cut == std::string::npos ? sn : sn.substr(0, cut);
  if (robot_type_.find("WF_KEST") == std::string::npos) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "robot sn is not contain WF ");
    while (!exitrequest) gateSleep();
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "robot sn is robot_type_ : %s ", robot_type_.c_str());
    const bool compare = estimator->compare_estimate_tajectory;
    robot_ground_truth_pose_ = std::make_shared<quor::Subscriber<Odometry>>("/ground_truth_pose", groundTruthCallback);
    if (compare) {
      pub_groundtruth_body_vel = std::make_shared<quor::Publisher>("groundtruth_body_vel", Odometry());
      quor::nh()->advertise(*pub_groundtruth_body_vel, false, 50);
      quor::nh()->subscribe(*robot_ground_truth_pose_, false, false, -1);
    }
    std::thread work(worker, std::ref(*estimator), std::ref(*dataSets), compare);
    work.join();
  }
  // Withdrawing a subscriber waits for its delivery in flight: no callback
  // runs once the estimator and the hand-over buffers go away.
  robot_ground_truth_pose_.reset();
  robot_state_sub_.reset();
  robot_imu_sub_.reset();
  quor::shutdown();
  estimator_ = nullptr;
  estimator.reset();
  return 0;
}
