#pragma once
// Non-finite input runs shared by the point-foot and foot controller tests:
// plausible sensor values per tick, one input spoiled for a few ticks, and
// the check that the spoiled run writes only finite commands and then
// commands exactly what a controller started on the good inputs commands.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace testing_nf {

using testing_pf::FakeHW;

enum class In { Quat, Gyro, Acc, Q, V, Tau, WheelV };

struct InputCase {
  In which;
  const char* name;
};
inline const std::vector<InputCase>& sensorInputs() {
  static const std::vector<InputCase> v = {{In::Quat, "quaternion"}, {In::Gyro, "gyro"}, {In::Acc, "accelerometer"},
                                           {In::Q, "joint position"}, {In::V, "joint velocity"},
                                           {In::Tau, "joint torque"}};
  return v;
}

struct BadValue {
  double value;
  const char* name;
};
inline const std::vector<BadValue>& badValues() {
  static const std::vector<BadValue> v = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                          {std::numeric_limits<double>::infinity(), "+inf"}};
  return v;
}

// Finite readings no joint can produce: a sensor or link fault, treated
// like a non-finite one. `joint` is the part of the joint's name the ERROR
// must give, `text` how it gives the value.
struct ImpossibleReading {
  In which;
  double value;
  const char* joint;
  const char* text;
};
inline std::vector<ImpossibleReading> impossibleReadings(bool wheels) {
  std::vector<ImpossibleReading> v = {{In::Q, 50.0, "hip_L", "position 50"},
                                      {In::Q, -50.0, "hip_L", "position -50"},
                                      {In::Q, 1e30, "hip_L", "position 1e+30"},
                                      {In::V, 500.0, "knee_L", "velocity 500"},
                                      {In::V, -1e30, "knee_L", "velocity -1e+30"}};
  if (wheels) {
    v.push_back({In::WheelV, 1e30, "wheel_L", "velocity 1e+30"});
    v.push_back({In::WheelV, -400.0, "wheel_L", "velocity -400"});
  }
  return v;
}

struct Sample {
  std::vector<float> q, v, tau;
  double quat[4];
  std::array<double, 3> gyro, acc;
};

// Smooth values of tick k around pose: a slightly tilted, slowly turning body.
inline Sample sample(const std::vector<float>& pose, int k) {
  Sample s;
  const size_t n = pose.size();
  for (size_t i = 0; i < n; ++i) {
    s.q.push_back(pose[i] + 0.02f * static_cast<float>(std::sin(0.05 * k + static_cast<double>(i))));
    s.v.push_back(0.1f * static_cast<float>(std::cos(0.07 * k + static_cast<double>(i))));
    s.tau.push_back(1.5f * static_cast<float>(std::sin(0.03 * k + 2.0 * static_cast<double>(i))));
  }
  const double roll = 0.03 * std::sin(0.02 * k), pitch = 0.04 * std::cos(0.03 * k), yaw = 0.1 + 0.001 * k;
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2), cp = std::cos(pitch / 2), sp = std::sin(pitch / 2),
               cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  s.quat[0] = cr * cp * cy + sr * sp * sy;
  s.quat[1] = sr * cp * cy - cr * sp * sy;
  s.quat[2] = cr * sp * cy + sr * cp * sy;
  s.quat[3] = cr * cp * sy - sr * sp * cy;
  s.gyro = {0.01 * std::sin(0.1 * k), -0.02, 0.005};
  s.acc = {0.1 * std::cos(0.05 * k), -0.05, 9.81};
  return s;
}

inline void spoil(Sample& s, In which, double bad) {
  const float f = static_cast<float>(bad);
  switch (which) {
    case In::Quat: s.quat[1] = bad; break;
    case In::Gyro: s.gyro[2] = bad; break;
    case In::Acc: s.acc[0] = bad; break;
    case In::Q: s.q[1] = f; break;
    case In::V: s.v[2] = f; break;
    case In::Tau: s.tau[s.tau.size() - 1] = f; break;
    case In::WheelV: s.v[3] = f; break;  // the left wheel of a wheel-foot robot
  }
}

inline void feed(FakeHW& hw, const Sample& s) {
  hw.setState(s.q, s.v, s.tau);
  hw.setImu(s.quat[0], s.quat[1], s.quat[2], s.quat[3], s.gyro, s.acc);
}

inline bool cmdFinite(const quor::controller_msgs::JointCmd& c) {
  for (const auto* a : {&c.q, &c.v, &c.tau, &c.kp, &c.kd})
    for (float x : *a)
      if (!std::isfinite(x)) return false;
  return true;
}

inline void expectSameCommand(const quor::controller_msgs::JointCmd& a, const quor::controller_msgs::JointCmd& b,
                              const std::string& what) {
  ASSERT_EQ(a.q.size(), b.q.size()) << what;
  for (size_t i = 0; i < a.q.size(); ++i) {
    EXPECT_NEAR(a.q[i], b.q[i], 1e-6) << what << " q joint " << i;
    EXPECT_NEAR(a.v[i], b.v[i], 1e-6) << what << " v joint " << i;
    EXPECT_EQ(a.kp[i], b.kp[i]) << what << " kp joint " << i;
    EXPECT_EQ(a.kd[i], b.kd[i]) << what << " kd joint " << i;
    EXPECT_EQ(a.tau[i], b.tau[i]) << what << " tau joint " << i;
  }
}

inline void tickOnce(quor::controller_interface::ControllerBase& c) {
  c.update(quor::Time(), quor::Duration(0, 2000000));
}

// Makes a controller ready to run (init, starting, operator commands); false
// when it could not be loaded.
using Start = std::function<bool(quor::controller_interface::ControllerBase&, FakeHW&)>;
using Make = std::function<std::unique_ptr<quor::controller_interface::ControllerBase>()>;

// `warm` good ticks, `bad` ticks with one input spoiled, `after` good ticks.
// Every command of the run is finite; while the input is spoiled the command
// is the last one written before; from the first good tick on, the commands
// equal those of a controller started at that tick on the same inputs (the
// spoiled run reset its filters and histories). With compare false only the
// finite and held properties are checked (controllers with a schedule that
// a fresh start would replay).
// `errorText` marks the ERROR of the run, `mustContain` is what it must say.
inline void expectRecovery(const Make& make, const Start& start, const std::vector<float>& pose, In which,
                           double badValue, int warm, int bad, int after, bool compare, const std::string& what,
                           const std::string& errorText = "non-finite", const std::string& mustContain = "") {
  FakeHW hw, hwRef;
  auto c = make();
  ASSERT_TRUE(start(*c, hw)) << what;
  std::unique_ptr<quor::controller_interface::ControllerBase> ref;
  int k = 0;
  for (; k < warm; ++k) {
    feed(hw, sample(pose, k));
    tickOnce(*c);
    ASSERT_TRUE(cmdFinite(hw.cmd())) << what << " warm tick " << k;
  }
  const quor::controller_msgs::JointCmd held = hw.cmd();
  testing::internal::CaptureStderr();
  for (int b = 0; b < bad; ++b, ++k) {
    Sample s = sample(pose, k);
    spoil(s, which, badValue);
    feed(hw, s);
    tickOnce(*c);
    EXPECT_TRUE(cmdFinite(hw.cmd())) << what << " spoiled tick " << b;
    if (warm > 0) expectSameCommand(hw.cmd(), held, what + " held on spoiled tick " + std::to_string(b));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // One ERROR for the run of spoiled ticks, not one per tick.
  size_t errors = 0;
  for (size_t p = log.find(errorText); p != std::string::npos; p = log.find(errorText, p + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << what << "\n" << log;
  if (!mustContain.empty()) EXPECT_NE(log.find(mustContain), std::string::npos) << what << "\n" << log;

  if (compare) {
    ref = make();
    ASSERT_TRUE(start(*ref, hwRef)) << what;
  }
  for (int g = 0; g < after; ++g, ++k) {
    const Sample s = sample(pose, k);
    feed(hw, s);
    testing::internal::CaptureStderr();
    tickOnce(*c);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cmdFinite(hw.cmd())) << what << " good tick " << g;
    if (compare) {
      feed(hwRef, s);
      tickOnce(*ref);
      expectSameCommand(hw.cmd(), hwRef.cmd(), what + " good tick " + std::to_string(g));
    }
  }
}

}  // namespace testing_nf
