#pragma once
// The controller host's hardware object: joint state and IMU data come from
// topics into the real-time buffers, and the shared joint command goes out on
// a topic after every control cycle when someone listens.
#include <memory>
#include <string>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

#include "quor/os/publisher.h"
#include "quor/os/subscriber.h"
#include "quor/robot_common/robot_hw.h"

namespace quor {
namespace controllerhost {

class RobotHardware : public quor::robot_common::RobotHW {
 public:
  // An empty topic leaves that endpoint out. The node must be initialised
  // when a topic is given.
  RobotHardware(const std::string& topic_imu, const std::string& topic_jointstate,
                const std::string& topic_jointcmd);
  ~RobotHardware() override;

  // Shapes the joint command to the newest joint state's joint count.
  void read(const quor::Time& time, const quor::Duration& period) override;
  // Stamps and publishes the joint command when it has joints and listeners.
  void write(const quor::Time& time, const quor::Duration& period) override;

  // A joint state whose joint count exceeds its q, v or tau arrays.
  static bool malformed(const quor::controller_msgs::JointState& state);

 private:
  void jointStateCallback(const std::shared_ptr<const quor::controller_msgs::JointState>& msg);
  void imuCallback(const std::shared_ptr<const quor::controller_msgs::IMUData>& msg);
  static void reportMalformed(const quor::controller_msgs::JointState& state);

  std::shared_ptr<quor::Subscriber<quor::controller_msgs::IMUData, RobotHardware>> imu_sub_;
  std::shared_ptr<quor::Subscriber<quor::controller_msgs::JointState, RobotHardware>> joint_state_sub_;
  std::shared_ptr<quor::Publisher> joint_cmd_pub_;
};

}  // namespace controllerhost
}  // namespace quor
