#include "data_sets.h"

#include <time.h>

#include <cmath>

#include "quor/robot_common/finite_check.h"

quor::controller_msgs::JointState sixJointState() {
  quor::controller_msgs::JointState s;
  s.na = 6;
  s.q.assign(6, 0.f);
  s.v.assign(6, 0.f);
  s.vd.assign(6, 0.f);
  s.tau.assign(6, 0.f);
  return s;
}

void sizeJointCmd(quor::controller_msgs::JointCmd& cmd) {
  cmd.na = 6;
  cmd.q.assign(6, 0.f);
  cmd.v.assign(6, 0.f);
  cmd.tau.assign(6, 0.f);
  cmd.kp.assign(6, 0.f);
  cmd.kd.assign(6, 0.f);
  cmd.mode.assign(6, 0);
}

DataSets::DataSets() {
  measuredState.jointState = sixJointState();
  estimatedState.contactPhase[0] = estimatedState.contactPhase[1] = 0;
  userCmd.mode = 2;
  userCmd.vxCmd = userCmd.vyCmd = userCmd.vyawCmd = 0;
  gaitData = GaitData();
  sizeJointCmd(jointCmd);
}

LegContact deriveContact(double phaseTimeLeft, double phaseDuration) {
  LegContact c;
  c.phase = 1.0 - phaseTimeLeft / phaseDuration;
  c.contact = c.phase < 1.0 ? 0 : 1;  // NaN compares false: contact
  if (!std::isfinite(c.phase))
    c.state = 1;
  else
    c.state = static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, std::trunc(c.phase))));
  return c;
}

double joyAxis(const quor::sensor_msgs::Joy& joy, std::size_t i) {
  if (i >= joy.axes.size()) return 0.0;
  const double v = joy.axes[i];
  return std::isfinite(v) ? v : 0.0;
}

double millisecondsSince(const struct timespec& ref, const struct timespec& now) {
  const std::int64_t ns = (static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(ref.tv_sec)) *
                              INT64_C(1000000000) +
                          (static_cast<std::int64_t>(now.tv_nsec) - static_cast<std::int64_t>(ref.tv_nsec));
  return static_cast<double>(ns) / 1e6;
}

bool usableJointState(const quor::controller_msgs::JointState& s) {
  if (s.q.size() < 6 || s.v.size() < 6 || s.tau.size() < 6) return false;
  using quor::robot_common::allFinite;
  return allFinite(s.q, 6) && allFinite(s.v, 6) && allFinite(s.tau, 6);
}
