#pragma once
// The operator's gamepad for the launch tests: sensor_msgs/Joy on
// "/joystick", laid out by the robot's gamepad map file.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <sensor_msgs/Joy.h>

#include "quor/os/quor.h"
#include "quor/testing/proc.h"

namespace launch_test {

class Gamepad {
 public:
  explicit Gamepad(const std::string& map_file) : pub_("/joystick", quor::sensor_msgs::Joy()) {
    const YAML::Node map = YAML::LoadFile(map_file);
    for (const auto& b : map["Buttons"]) buttons_[b.first.as<std::string>()] = b.second.as<int>();
    for (const auto& b : buttons_) count_ = std::max(count_, b.second + 1);
    quor::nh()->advertise(pub_, false, 50);
  }
  // Someone (the joystick's readers) listens; `seconds` before the time factor.
  bool ready(double seconds) {
    return quortest::waitUntil([&] { return pub_.getNumSubscribers() >= 1; }, seconds,
                               std::chrono::milliseconds(20));
  }
  // Both buttons down, then all up.
  void press(const std::string& a, const std::string& b) {
    quor::sensor_msgs::Joy joy;
    joy.axes.assign(4, 0.0f);
    joy.buttons.assign(static_cast<size_t>(count_), 0);
    joy.buttons[static_cast<size_t>(buttons_.at(a))] = 1;
    joy.buttons[static_cast<size_t>(buttons_.at(b))] = 1;
    pub_.publish(joy);
    joy.buttons.assign(static_cast<size_t>(count_), 0);
    pub_.publish(joy);
  }

 private:
  quor::Publisher pub_;
  std::map<std::string, int> buttons_;
  int count_ = 0;
};

}  // namespace launch_test
