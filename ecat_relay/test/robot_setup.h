#pragma once
// A robot description and joint records set up directly in the bridge's
// globals, for tests and benchmarks that call the mapping without a node.
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

namespace ecat_test {

struct RobotSetup {
  int motors = 6;
  int type = 8;
  int encoder = 1;
  float ratio = 2.0f;
  float alpha = 1.0f;
  double offset = 0.0;
  int compensation = 0;
};

// Motors in slots 1..n, direction 1, enabled, calibrated and running; both
// command records hold `cmd_q` with fixed gains.
inline void setUpRobot(const RobotSetup& r, float cmd_q = 0.0f) {
  const int n = r.motors;
  MOTOR_NUM = n;
  ROBOT_TYPE = r.type;
  ENCODER_TYPE = r.encoder;
  MOTOR_ENABLE.assign(n, 1);
  MOTOR_DIR.assign(n, 1);
  MOTOR_ORDER.clear();
  for (int i = 0; i < n; ++i) MOTOR_ORDER.push_back(i + 1);
  CURRENT_LIMIT.assign(n, 60);
  GEAR_RATIO.assign(n, 1.0f);
  TAU_CURRENT_RATIO.assign(n, r.ratio);
  QVEL_ALPHA.assign(n, r.alpha);
  joint_offset_.assign(n, r.offset);
  joint_limit_.assign(n, 0.0);
  joint_offset_compensation_.assign(n, r.compensation);
  PI_DONE.assign(n, 0);
  PI_DONE_ECHO.assign(n, 0);
  for (auto* s : {&atomic_robot_state_lowspeed_, &atomic_robot_state_raw_}) {
    s->q.assign(n, 0.0f);
    s->v.assign(n, 0.0f);
    s->vd.assign(n, 0.0f);
    s->tau.assign(n, 0.0f);
    s->na = n;
  }
  for (auto* c : {&atomic_robot_cmd_, &atomic_calibration_cmd_}) {
    c->q.assign(n, cmd_q);
    c->v.assign(n, 0.5f);
    c->tau.assign(n, 1.0f);
    c->kp.assign(n, 30.0f);
    c->kd.assign(n, 2.0f);
    c->mode.assign(n, 10);
    c->na = n;
  }
  atomic_motor_initialized = true;
  atomic_calibration_done = 1;
  atomic_motion_sync = true;
  for (auto& f : FilterPeakTorque) ecat_relay_filter_init(&f, 3000, 2);
}

}  // namespace ecat_test
