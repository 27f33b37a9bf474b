#pragma once
// The one rule of the control path: no non-finite number reaches a motor.
// Controllers test their inputs and outputs with these helpers and hold their
// last finite command while something is not finite; EtherCAT back-ends drop
// a joint command that is not finite instead of converting it. Header only
// and free of logging, so every back-end and plug-in can use it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

namespace quor {
namespace robot_common {

template <class It>
inline bool allFinite(It first, It last) {
  for (; first != last; ++first)
    if (!std::isfinite(static_cast<double>(*first))) return false;
  return true;
}

// The first n entries of v (all of v when it is shorter).
template <class T>
inline bool allFinite(const std::vector<T>& v, size_t n) {
  return allFinite(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

template <class T>
inline bool allFinite(const std::vector<T>& v) {
  return allFinite(v.begin(), v.end());
}

template <class T, size_t N>
inline bool allFinite(const std::array<T, N>& a) {
  return allFinite(a.begin(), a.end());
}

// Orientation, rate of turn and acceleration; the Euler angles are derived
// data that no controller reads.
inline bool imuFinite(const quor::controller_msgs::IMUData& imu) {
  return allFinite(imu.quat) && allFinite(imu.gyro) && allFinite(imu.acc);
}

// Positions, velocities and torques of the first na joints.
inline bool jointStateFinite(const quor::controller_msgs::JointState& s) {
  const size_t n = s.na;
  return allFinite(s.q, n) && allFinite(s.v, n) && allFinite(s.tau, n);
}

// Every value of the first n joints that reaches a motor.
inline bool jointCmdFinite(const quor::controller_msgs::JointCmd& c, size_t n) {
  return allFinite(c.q, n) && allFinite(c.v, n) && allFinite(c.tau, n) && allFinite(c.kp, n) &&
         allFinite(c.kd, n);
}
inline bool jointCmdFinite(const quor::controller_msgs::JointCmd& c) { return jointCmdFinite(c, c.na); }

// Tracks runs of rejected ticks or packets for one consumer: counts them,
// says when a rejection should be logged (at most once per period, however
// often rejected and good values alternate) and when the first good value
// after a run arrives, so the consumer can reset its filters and histories
// then. The line about such a recovery is rate-limited the same way.
class FiniteGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FiniteGate(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // One rejected value; true when it should be logged now.
  bool reject(Clock::time_point now = Clock::now()) {
    ++rejected_;
    ++suppressed_;
    bad_ = true;
    return due(logged_, lastLog_, now);
  }
  // Rejections since the last one that was logged, that one included (for
  // "n held" texts); reading clears it.
  uint64_t takeSuppressed() {
    const uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }
  // One good value; true when it ends a run of rejected ones.
  bool accept() {
    const bool recovered = bad_;
    bad_ = false;
    if (recovered) ++recoveries_;
    return recovered;
  }
  // After accept() returned true: whether to log that recovery now.
  bool logRecovery(Clock::time_point now = Clock::now()) { return due(recoveryLogged_, lastRecoveryLog_, now); }
  // Recoveries since the last one that was logged, that one included;
  // reading clears it.
  uint64_t takeRecoveries() {
    const uint64_t n = recoveries_;
    recoveries_ = 0;
    return n;
  }
  bool bad() const { return bad_; }
  uint64_t rejected() const { return rejected_; }

 private:
  bool due(bool& logged, Clock::time_point& last, Clock::time_point now) const {
    if (logged && now - last < period_) return false;
    logged = true;
    last = now;
    return true;
  }

  Clock::duration period_;
  Clock::time_point lastLog_{}, lastRecoveryLog_{};
  bool logged_ = false, recoveryLogged_ = false;
  uint64_t rejected_ = 0;
  uint64_t suppressed_ = 0;
  uint64_t recoveries_ = 0;
  bool bad_ = false;
};

}  // namespace robot_common
}  // namespace quor
