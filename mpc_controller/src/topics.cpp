#include "topics.h"

#include <chrono>
#include <cmath>

#include "data_sets.h"
#include "handover.h"
#include "quor/robot_common/finite_check.h"

std::atomic<bool> exitrequest{false};
int calibration_state_ = -1;
std::mutex calibration_state_mutex_;

quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::JointState> atomic_robot_state_;
std::atomic<std::uint8_t> atomic_robotstate_on_{0};
quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::IMUData> atomic_robot_imu_;
std::atomic<std::uint8_t> atomic_robotimu_on_{0};
quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::HighLevelCmdPointFoot> atomic_highlevel_cmd_;
std::atomic<std::uint8_t> atomic_highlevel_on_{0};
quor::realtime_tools::RealtimeBuffer<quor::nav_msgs::Odometry> atomic_robot_odom_;
std::atomic<std::uint8_t> atomic_odom_on_{0};
quor::realtime_tools::RealtimeBuffer<quor::sensor_msgs::Joy> atomic_user_cmd_;
std::atomic<std::uint8_t> atomic_usercmd_on_{0};

quor::controller_msgs::JointState robot_state_;
quor::controller_msgs::IMUData robot_imu_;
quor::controller_msgs::HighLevelCmdPointFoot robot_highlevel_;
quor::nav_msgs::Odometry robot_odom_;
quor::sensor_msgs::Joy robot_usercmd_;

quor::controller_msgs::JointCmd robot_cmd_;
quor::nav_msgs::Odometry base_odom_;
quor::controller_msgs::EstimatedDataPointFoot robot_EstiamatedData_;
quor::controller_msgs::FootTaskData robot_footTaskData_;

std::shared_ptr<quor::Publisher> robot_cmd_pub_, robot_estimatedData_pub_, robot_footTask_pub, base_odom_pub_;
std::shared_ptr<quor::tf::TransformBroadcaster> tf_broadcaster_;

namespace {

using JointState = quor::controller_msgs::JointState;
using IMUData = quor::controller_msgs::IMUData;
using HighLevel = quor::controller_msgs::HighLevelCmdPointFoot;
using Odometry = quor::nav_msgs::Odometry;
using Joy = quor::sensor_msgs::Joy;

std::unique_ptr<quor::Subscriber<JointState>> robot_state_sub_;
std::unique_ptr<quor::Subscriber<IMUData>> robot_imu_sub_;
std::unique_ptr<quor::Subscriber<HighLevel>> robot_highlevel_sub_;
std::unique_ptr<quor::Subscriber<Odometry>> robot_odom_sub_;
std::unique_ptr<quor::Subscriber<Joy>> robot_usercmd_sub_;

// Rate limit of one warning kind: true at most once a second.
bool warnDue(std::chrono::steady_clock::time_point& last) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return false;
  last = now;
  return true;
}

bool odomFinite(const Odometry& o) {
  const auto& p = o.pose.pose.position;
  const auto& t = o.twist.twist;
  const double v[] = {p.x, p.y, p.z, t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z};
  return quor::robot_common::allFinite(std::begin(v), std::end(v));
}

}  // namespace

void quorSubPubBegin() {
  sizeJointCmd(robot_cmd_);
  const JointState six = sixJointState();
  atomic_robot_state_.writeNonRT(six);
  robot_state_ = six;

  tf_broadcaster_ = std::make_shared<quor::tf::TransformBroadcaster>("");

  robot_cmd_pub_ = std::make_shared<quor::Publisher>("RobotCmdPointFoot", quor::controller_msgs::JointCmd());
  robot_estimatedData_pub_ =
      std::make_shared<quor::Publisher>("EstimatedDataPointFoot", quor::controller_msgs::EstimatedDataPointFoot());
  robot_footTask_pub = std::make_shared<quor::Publisher>("FootTaskData", quor::controller_msgs::FootTaskData());
  base_odom_pub_ = std::make_shared<quor::Publisher>("odom", Odometry());

  robot_state_sub_ = std::make_unique<quor::Subscriber<JointState>>(
      "RobotStatePointFoot",
      [](const std::shared_ptr<const JointState>& m) { handOverPut(atomic_robot_state_, atomic_robotstate_on_, m); });
  robot_imu_sub_ = std::make_unique<quor::Subscriber<IMUData>>(
      "ImuData", [](const std::shared_ptr<const IMUData>& m) { handOverPut(atomic_robot_imu_, atomic_robotimu_on_, m); });
  robot_highlevel_sub_ = std::make_unique<quor::Subscriber<HighLevel>>(
      "HighLevelCmdPointFoot",
      [](const std::shared_ptr<const HighLevel>& m) { handOverPut(atomic_highlevel_cmd_, atomic_highlevel_on_, m); });
  robot_odom_sub_ = std::make_unique<quor::Subscriber<Odometry>>(
      "/Odometry", [](const std::shared_ptr<const Odometry>& m) { handOverPut(atomic_robot_odom_, atomic_odom_on_, m); });
  robot_usercmd_sub_ = std::make_unique<quor::Subscriber<Joy>>(
      "/joystick", [](const std::shared_ptr<const Joy>& m) { handOverPut(atomic_user_cmd_, atomic_usercmd_on_, m); });

  quor::nh()->subscribe(*robot_state_sub_, false, false, -1);
  quor::nh()->subscribe(*robot_imu_sub_, false, false, -1);
  quor::nh()->advertise(*robot_cmd_pub_, false, 50);
  quor::nh()->subscribe(*robot_odom_sub_, false, false, -1);
  quor::nh()->advertise(*robot_estimatedData_pub_, false, 50);
  quor::nh()->subscribe(*robot_usercmd_sub_, false, false, -1);
  quor::nh()->advertise(*robot_footTask_pub, false, 50);
  quor::nh()->advertise(*base_odom_pub_, false, 50);
}

void subscribeHighLevelCmd() { quor::nh()->subscribe(*robot_highlevel_sub_, false, false, -1); }

void calibrationCallback(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg) {
  if (!msg || msg->name != "calibration") return;
  std::lock_guard<std::mutex> lock(calibration_state_mutex_);
  calibration_state_ = msg->code;
}

void takeInputs() {
  static std::chrono::steady_clock::time_point warnState, warnImu, warnHigh, warnOdom;
  if (auto m = handOverTake(atomic_robot_state_, atomic_robotstate_on_)) {
    if (usableJointState(*m))
      robot_state_ = *m;
    else if (warnDue(warnState))
      QUOR_TRACE(quor::TRACE_WARN,
                 "RobotStatePointFoot with %zu/%zu/%zu entries in q/v/tau or a non-finite value: keeping the last "
                 "joint state",
                 m->q.size(), m->v.size(), m->tau.size());
  }
  if (auto m = handOverTake(atomic_robot_imu_, atomic_robotimu_on_)) {
    if (quor::robot_common::imuFinite(*m))
      robot_imu_ = *m;
    else if (warnDue(warnImu))
      QUOR_TRACE(quor::TRACE_WARN, "ImuData with a non-finite value: keeping the last sample");
  }
  if (auto m = handOverTake(atomic_highlevel_cmd_, atomic_highlevel_on_)) {
    if (std::isfinite(m->vxCmd) && std::isfinite(m->vyCmd) && std::isfinite(m->vyawCmd))
      robot_highlevel_ = *m;
    else if (warnDue(warnHigh))
      QUOR_TRACE(quor::TRACE_WARN, "HighLevelCmdPointFoot with a non-finite value: keeping the last command");
  }
  if (auto m = handOverTake(atomic_robot_odom_, atomic_odom_on_)) {
    if (odomFinite(*m))
      robot_odom_ = *m;
    else if (warnDue(warnOdom))
      QUOR_TRACE(quor::TRACE_WARN, "/Odometry with a non-finite value: keeping the last odometry");
  }
  if (auto m = handOverTake(atomic_user_cmd_, atomic_usercmd_on_)) robot_usercmd_ = *m;
}
