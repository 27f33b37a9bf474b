#pragma once
// The program's data hub: every computing object keeps pointers into the one
// DataSets that main owns.
#include <cstdint>
#include <vector>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <sensor_msgs/Joy.h>

#include "Q7/DataTypes.h"
#include "RobotModelData.h"
#include "SRGB_MPC/MPCData.h"

struct DataSets {
  DataSets();

  MeasuredState measuredState;
  EstimatedState estimatedState;
  RobotModelData robotModelData;
  TasksData tasksData;
  UserCmd userCmd;
  GaitData gaitData;
  quor::controller_msgs::JointCmd jointCmd;
  MPCData mpcData;
};

// Six joints at 0 (na 6; q, v, vd, tau of 6 entries).
quor::controller_msgs::JointState sixJointState();
// na 6; q, v, tau, kp, kd and mode of 6 entries of 0.
void sizeJointCmd(quor::controller_msgs::JointCmd& cmd);

// Contact of one leg from its gait: phase = 1 - phaseTimeLeft / phaseDuration;
// in contact (1) when the phase is not below 1. A phase that is not a number
// counts as contact, and the published contact state is then 1 as well.
struct LegContact {
  double phase;
  std::int32_t contact;
  std::int16_t state;  // contactState of the estimated data
};
LegContact deriveContact(double phaseTimeLeft, double phaseDuration);

// Axis `i` of a joystick message widened to double; 0 when missing or not finite.
double joyAxis(const quor::sensor_msgs::Joy& joy, std::size_t i);

// Milliseconds between two monotonic readings, computed in signed 64 bits.
double millisecondsSince(const struct timespec& ref, const struct timespec& now);

// A joint state the loop can use: at least 6 entries in q, v and tau, all finite.
bool usableJointState(const quor::controller_msgs::JointState& s);
