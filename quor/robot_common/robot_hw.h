#pragma once
// The hardware object every controller sees: the loop rate, the newest joint
// state and IMU sample, and the one joint command the running controller
// writes in place. The hardware owns all of it; controllers borrow.
#include <memory>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

#include "quor/hardware_interface/robot_hw.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace quor {
namespace robot_common {

class RobotHW : public quor::hardware_interface::RobotHW {
 public:
  RobotHW() = default;
  ~RobotHW() override = default;

  // Hz. 500 until the host's control thread sets its own rate, so
  // controllers read it in starting(), not in init().
  double update_rate = 500.0;
  std::shared_ptr<quor::controller_msgs::JointCmd> joint_cmd =
      std::make_shared<quor::controller_msgs::JointCmd>();
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::JointState> joint_state_buffer;
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::IMUData> imu_buffer;
};

}  // namespace robot_common
}  // namespace quor
