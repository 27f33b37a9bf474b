#pragma once
// Frame of the calibration programs: main and the joint-state hand-over from
// the subscriber to main's 500 Hz loop.
#include <atomic>
#include <memory>

#include <controller_msgs/JointState.h>

#include "quor/os/quor.h"

namespace calibration {

// main of both calibration programs; `solefoot` picks the sole-foot program.
int runProgram(bool solefoot);

// The loop's joint state: the subscriber fills the record while the flag is
// lowered and raises it when the record is complete; the loop copies it into
// robot_state_ and lowers the flag.
extern int32_t motor_num_;
extern quor::controller_msgs::JointState* atomic_robot_state_;
extern std::atomic<bool> atomic_robotstate_on_;
extern quor::controller_msgs::JointState robot_state_;
extern std::shared_ptr<quor::Subscriber<quor::controller_msgs::JointState>> robot_state_sub_;

// Creates the record and the subscription of "RobotStatePointFoot".
void quorSubPubBegin();
// One hand-over of the loop: true when a new state was copied.
bool takeJointState();

}  // namespace calibration
