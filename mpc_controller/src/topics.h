#pragma once
// The program's face on the middleware: the hand-over records of the five
// subscribed topics, the loop-side copies, the published messages, the
// publishers, subscribers and the transform broadcaster, the calibration
// gate and the exit request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <controller_msgs/EstimatedDataPointFoot.h>
#include <controller_msgs/FootTaskData.h>
#include <controller_msgs/HighLevelCmdPointFoot.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <nav_msgs/Odometry.h>
#include <sensor_msgs/Joy.h>

#include "quor/os/quor.h"
#include "quor/realtime_tools/realtime_buffer.h"
#include "quor/tf/transform_broadcaster.h"

extern std::atomic<bool> exitrequest;
extern int calibration_state_;  // code of the newest "calibration" diagnostic, -1 at start
extern std::mutex calibration_state_mutex_;

// Hand-over records and their ready flags.
extern quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::JointState> atomic_robot_state_;
extern std::atomic<std::uint8_t> atomic_robotstate_on_;
extern quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::IMUData> atomic_robot_imu_;
extern std::atomic<std::uint8_t> atomic_robotimu_on_;
extern quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::HighLevelCmdPointFoot> atomic_highlevel_cmd_;
extern std::atomic<std::uint8_t> atomic_highlevel_on_;
extern quor::realtime_tools::RealtimeBuffer<quor::nav_msgs::Odometry> atomic_robot_odom_;
extern std::atomic<std::uint8_t> atomic_odom_on_;
extern quor::realtime_tools::RealtimeBuffer<quor::sensor_msgs::Joy> atomic_user_cmd_;
extern std::atomic<std::uint8_t> atomic_usercmd_on_;

// Loop-side copies.
extern quor::controller_msgs::JointState robot_state_;
extern quor::controller_msgs::IMUData robot_imu_;
extern quor::controller_msgs::HighLevelCmdPointFoot robot_highlevel_;
extern quor::nav_msgs::Odometry robot_odom_;
extern quor::sensor_msgs::Joy robot_usercmd_;

// Published messages.
extern quor::controller_msgs::JointCmd robot_cmd_;
extern quor::nav_msgs::Odometry base_odom_;
extern quor::controller_msgs::EstimatedDataPointFoot robot_EstiamatedData_;
extern quor::controller_msgs::FootTaskData robot_footTaskData_;

extern std::shared_ptr<quor::Publisher> robot_cmd_pub_, robot_estimatedData_pub_, robot_footTask_pub, base_odom_pub_;
extern std::shared_ptr<quor::tf::TransformBroadcaster> tf_broadcaster_;

// Creates the records, publishers and subscribers (HighLevelCmdPointFoot is
// created, not subscribed).
void quorSubPubBegin();
// Subscribes "HighLevelCmdPointFoot" (ctrl_mode 2 only).
void subscribeHighLevelCmd();
// The calibration gate's diagnostics callback.
void calibrationCallback(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg);

// Step 1 of a cycle: the newest messages into the loop-side copies. A joint
// state with fewer than 6 entries in q, v or tau or a non-finite one, a
// non-finite IMU sample, odometry or high-level command keeps the previous
// copy (WARN, at most once a second per topic).
void takeInputs();
