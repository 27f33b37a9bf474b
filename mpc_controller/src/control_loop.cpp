#include "control_loop.h"

#include <chrono>
#include <iostream>

#include "Q7/Controller.h"
#include "Q7/Estimator.h"
#include "Q7/GaitScheduler.h"
#include "Q7/Planner.h"
#include "Q7/UserInterface.h"
#include "UserParameterHandler/UserParameterHandler.h"
#include "data_sets.h"
#include "quor/robot_common/finite_check.h"
#include "robotkit/diagnostics.h"
#include "topics.h"
#include "visualizer.h"

namespace {

std::int64_t monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * INT64_C(1000000000) + ts.tv_nsec;
}

void fillMeasured(LoopContext& ctx) {
  const UserParameterHandler& p = *ctx.param;
  DataSets& ds = *ctx.dataSets;
  MeasuredState& ms = ds.measuredState;

  // Step 4: IMU sample.
  for (int i = 0; i < 4; ++i) ms.imuData.quat[i] = robot_imu_.quat[i];
  for (int i = 0; i < 3; ++i) {
    ms.imuData.gyro[i] = robot_imu_.gyro[i];
    ms.imuData.acc[i] = robot_imu_.acc[i];
  }
  // Step 5: joints (robot_state_ always holds six usable joints).
  auto& js = ms.jointState;
  for (int j = 0; j < 6; ++j) {
    switch (p.ctrl_mode) {
      case 2:
        ds.userCmd.vxCmd = robot_highlevel_.vxCmd;
        ds.userCmd.vyCmd = robot_highlevel_.vyCmd;
        ds.userCmd.vyawCmd = robot_highlevel_.vyawCmd;
        js.q[j] = robot_state_.q[j];
        break;
      case 0:
      case 1:
        js.q[j] = robot_state_.q[j];
        break;
      default:
        std::cerr << "CTRL_MODE is not setup !!!" << std::endl;
        exitrequest = true;
        break;
    }
    js.v[j] = robot_state_.v[j];
    js.tau[j] = robot_state_.tau[j];
  }
  // Step 6: the rest.
  const auto& pos = robot_odom_.pose.pose.position;
  ms.basePos = Eigen::Vector3d(pos.x, pos.y, pos.z);
  for (int i = 0; i < 4; ++i) ms.baseQuat[i] = robot_imu_.quat[i];
  for (int j = 0; j < 6; ++j) {
    ms.jointPos[j] = js.q[j];
    ms.jointVel[j] = js.v[j];
  }
  const auto& tw = robot_odom_.twist.twist;
  ms.baseLinVel = Eigen::Vector3d(tw.linear.x, tw.linear.y, tw.linear.z);
  ms.baseAngVel = Eigen::Vector3d(tw.angular.x, tw.angular.y, tw.angular.z);
}

void publishOdometry(const EstimatedState& e) {
  base_odom_.header.stamp = quor::Time::now();
  base_odom_.header.frame_id = "odom";
  base_odom_.child_frame_id = "base_Link";
  base_odom_.pose.pose.position.x = e.basePos[0];
  base_odom_.pose.pose.position.y = e.basePos[1];
  base_odom_.pose.pose.position.z = e.basePos[2];
  base_odom_.pose.pose.orientation.w = e.baseQuat[0];
  base_odom_.pose.pose.orientation.x = e.baseQuat[1];
  base_odom_.pose.pose.orientation.y = e.baseQuat[2];
  base_odom_.pose.pose.orientation.z = e.baseQuat[3];
  base_odom_pub_->publish(base_odom_);

  std::vector<quor::geometry_msgs::TransformStamped> tfs(1);
  auto& t = tfs[0];
  t.header.stamp = quor::Time::now();
  t.header.frame_id = "odom";
  t.child_frame_id = "base_Link";
  t.transform.translation.x = e.basePos[0];
  t.transform.translation.y = e.basePos[1];
  t.transform.translation.z = e.basePos[2];
  t.transform.rotation.w = e.baseQuat[0];
  t.transform.rotation.x = e.baseQuat[1];
  t.transform.rotation.y = e.baseQuat[2];
  t.transform.rotation.z = e.baseQuat[3];
  tf_broadcaster_->sendTransform(tfs);
}

void publishEstimate(const DataSets& ds) {
  const EstimatedState& e = ds.estimatedState;
  auto& d = robot_EstiamatedData_;
  for (int i = 0; i < 3; ++i) {
    d.posBase[i] = static_cast<float>(e.basePos[i]);
    d.rpyBase[i] = static_cast<float>(e.baseRpy[i]);
    d.vWorldBase[i] = static_cast<float>(e.baseVelWorld[i]);
    d.omegaWorldBase[i] = static_cast<float>(e.baseOmegaWorld[i]);
    d.posFoot[i] = static_cast<float>(e.footPos[0][i]);
    d.posFoot[3 + i] = static_cast<float>(e.footPos[1][i]);
  }
  for (int leg = 0; leg < 2; ++leg)
    d.contactState[leg] = deriveContact(ds.gaitData.phaseTimeLeft[leg], ds.gaitData.phaseDuration[leg]).state;
  robot_estimatedData_pub_->publish(d);

  const TasksData& t = ds.tasksData;
  auto& f = robot_footTaskData_;
  for (int leg = 0; leg < 2; ++leg)
    for (int i = 0; i < 3; ++i) {
      f.pos[3 * leg + i] = static_cast<float>(t.footPosDes[leg][i]);
      f.vWorld[3 * leg + i] = static_cast<float>(t.footVelDes[leg][i]);
      f.linAccWorld[3 * leg + i] = static_cast<float>(t.footAccDes[leg][i]);
    }
  robot_footTask_pub->publish(f);
}

}  // namespace

void runCycle(LoopContext& ctx, std::uint64_t counter) {
  const UserParameterHandler& p = *ctx.param;
  DataSets& ds = *ctx.dataSets;

  takeInputs();  // step 1
  std::lock_guard<std::mutex> gate(calibration_state_mutex_);  // step 2, released after step 15

  // Step 3: velocity command smoothing and the user interface's joystick.
  if (0.0 / (60.0 * p.dt) == 0.0) {
    if (p.remote_controller == 0 || p.remote_controller == 1) {
      ds.userCmd.vxCmd = 0.99 * ds.userCmd.vxCmd + 0.01 * p.vx_scale * joyAxis(robot_usercmd_, 1);
      ds.userCmd.vyCmd = 0.99 * ds.userCmd.vyCmd + 0.01 * p.vy_scale * joyAxis(robot_usercmd_, 0);
      ds.userCmd.vyawCmd = 0.99 * ds.userCmd.vyawCmd + 0.01 * p.vyaw_scale * joyAxis(robot_usercmd_, 2);
    }
    if (calibration_state_ == 0) *ctx.joy = robot_usercmd_;
  }

  fillMeasured(ctx);  // steps 4 to 6

  ctx.userInterface->update();  // step 7
  ctx.estimator->estimate();
  ctx.gaitScheduler->step();

  for (int leg = 0; leg < 2; ++leg) {  // step 8
    const LegContact c = deriveContact(ds.gaitData.phaseTimeLeft[leg], ds.gaitData.phaseDuration[leg]);
    ds.estimatedState.contactPhase[leg] = c.phase;
    ds.estimatedState.footContact[leg] = c.contact;
  }

  ctx.planner->plan();  // step 9

  struct timespec now;  // step 10
  clock_gettime(CLOCK_MONOTONIC, &now);
  ctx.controller->run(millisecondsSince(ctx.reference, now));

  // Step 11: the command of joints 0 to 5.
  const bool copyQ = p.ctrl_mode == 0 || p.ctrl_mode == 1 || p.ctrl_mode == 2;
  const auto& jc = ds.jointCmd;
  for (int j = 0; j < 6; ++j) {
    if (copyQ) robot_cmd_.q[j] = jc.q[j];
    robot_cmd_.v[j] = jc.v[j];
    robot_cmd_.kp[j] = jc.kp[j];
    robot_cmd_.kd[j] = jc.kd[j];
    robot_cmd_.tau[j] = jc.tau[j];
    robot_cmd_.mode[j] = jc.mode[j];
  }

  // Step 12: the gate; a command that is not finite never leaves.
  if (calibration_state_ == 0) {
    if (quor::robot_common::jointCmdFinite(robot_cmd_, 6)) {
      robot_cmd_pub_->publish(robot_cmd_);
    } else {
      static std::chrono::steady_clock::time_point last;
      const auto t = std::chrono::steady_clock::now();
      if (t - last >= std::chrono::seconds(1)) {
        last = t;
        QUOR_TRACE(quor::TRACE_ERROR, "joint command is not finite: not sent");
      }
    }
  }

  publishOdometry(ds.estimatedState);                               // step 13
  if (counter % 40 == 0) publishStateVisualization(ds);             // step 14
  publishEstimate(ds);                                              // step 15
}

void controlLoop(LoopContext& ctx) {
  if (ctx.param->ctrl_mode == 0) {
    std::lock_guard<std::mutex> lock(calibration_state_mutex_);
    calibration_state_ = 0;
  }
  robotkit::Diagnostics::subscribe(calibrationCallback);

  std::uint64_t counter = 0;
  std::int64_t lastStart = 0;
  while (!exitrequest) {
    const std::int64_t start = monotonicNs();
    runCycle(ctx, counter);
    const std::int64_t end = monotonicNs();
    if (ctx.hooks && ctx.hooks->onCycle) ctx.hooks->onCycle(end - start, lastStart ? start - lastStart : 0);
    lastStart = start;
    ctx.rate->sleep();  // step 16
    ++counter;
  }
}
