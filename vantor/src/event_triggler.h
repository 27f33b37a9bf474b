#pragma once
// The input stage: gamepad combinations and long presses, SDK velocity,
// device status and diagnostics become events for the loop; velocity and
// height go to the running controller on "/cmd_vel", the IMU trim on
// "/imu_offset".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <diagnostic_msgs/DiagnosticValue.h>
#include <geometry_msgs/Twist.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Float64Array.h>
#include <std_msgs/UInt16Array.h>

#include "quor/os/quor.h"
#include "quor/tf/timer.h"

namespace zelk {
namespace kest {

class EventTriggler {
 public:
  static EventTriggler* getInstance();
  ~EventTriggler();

  // Reads quor::path::etc() + "/kest/joystick_map.yaml" into the maps.
  void initConfig();

 private:
  EventTriggler();

  void handleJoyStickEvent_(const std::shared_ptr<const quor::sensor_msgs::Joy>& joy);
  void handleSdkTwist_(const std::shared_ptr<const quor::geometry_msgs::Twist>& t);
  void handleDeviceStatus_(const quor::std_msgs::UInt16Array& m);
  void handleDiag_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& d);
  void checkLongPress_(const quor::tf::TimerEvent& event);
  void pubTwist_(const quor::sensor_msgs::Joy& joy, double height);
  void heightStep_(const quor::sensor_msgs::Joy& joy);
  void imuTrim_(const quor::sensor_msgs::Joy& joy);
  void restartLongPress_();
  void stopLongPress_();

  std::map<std::string, int32_t> button_map_, axes_map_;
  bool l1_held_ = false, l2_held_ = false, r1_held_ = false;
  std::atomic<bool> r2_held_{false}, select_held_{false};
  bool up_held_ = false, down_held_ = false, left_held_ = false, right_held_ = false;
  bool height_latch_ = false;
  quor::geometry_msgs::Twist twist_;
  quor::tf::TimerPtr long_press_timer_;
  std::shared_ptr<quor::Subscriber<quor::sensor_msgs::Joy, EventTriggler>> joy_sub_;
  std::shared_ptr<quor::Subscriber<quor::geometry_msgs::Twist, EventTriggler>> sdk_sub_;
  std::shared_ptr<quor::Subscriber<quor::std_msgs::UInt16Array, EventTriggler>> status_sub_;
  std::unique_ptr<quor::Publisher> cmd_vel_pub_, imu_offset_pub_;
  std::string last_event_;
  std::string last_state_;
  double imu_offset_roll_ = 0.0, imu_offset_pitch_ = 0.0;
  double height_offset_ = 0.0;
  int32_t height_offset_lvl_ = 0;
  quor::std_msgs::Float64Array imu_offset_msg_;
  std::mutex sdk_mutex_;
  quor::Time last_sdk_twist_time_;
  std::atomic<double> host_started_{-1.0};  // stamp of the controller host's start report
};

}  // namespace kest
}  // namespace zelk
