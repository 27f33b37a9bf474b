#pragma once
// Operator interface of the locomotion library stand-in: it keeps the
// joystick message it was given and changes nothing (the program's own
// smoothing sets the velocity command).
#include <sensor_msgs/Joy.h>

#include "Q7/DataTypes.h"

class UserParameterHandler;

class UserInterface {
 public:
  UserInterface(UserParameterHandler* param, UserCmd* userCmd, quor::sensor_msgs::Joy* joy);
  void update();

 private:
  UserParameterHandler* param_;
  UserCmd* userCmd_;
  quor::sensor_msgs::Joy* joy_;
};
