#include "Q7/UserInterface.h"

UserInterface::UserInterface(UserParameterHandler* param, UserCmd* userCmd, quor::sensor_msgs::Joy* joy)
    : param_(param), userCmd_(userCmd), joy_(joy) {}

void UserInterface::update() {}
