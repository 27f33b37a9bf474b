#pragma once
// The control path's finite rule for one controller: a tick whose joint state,
// IMU sample or operator input is not finite writes no command, a tick that
// computes a non-finite command gets its last finite command back, and the
// first good tick after either tells the controller to reset its filters and
// histories so that nothing stays poisoned. Errors, and the lines about the
// resets, are logged at most once a second per controller however often the
// readings flip, each line counting what it stands for. A joint reading outside what the joint can do (see
// joint_bounds.h) counts as a bad input like a non-finite one.
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kest1_controllers/common/joint_bounds.h"
#include "quor/os/core.h"
#include "quor/robot_common/finite_check.h"

namespace pointfoot {

// Operator and offset messages, taken on several callback threads: one with a
// non-finite value is ignored, with an ERROR at most once a second.
class InputGuard {
 public:
  bool accept(std::initializer_list<double> values, const std::string& name, const char* topic) {
    if (quor::robot_common::allFinite(values.begin(), values.end())) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_.reject())
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "callback", true, "%s: %s with a non-finite value ignored",
                   name.c_str(), topic);
    return false;
  }

 private:
  quor::robot_common::FiniteGate gate_;
  std::mutex mutex_;
};

class TickGuard {
 public:
  // Inputs of this tick. imu may be null for controllers that do not read it;
  // extraOk carries the controller's own inputs (operator commands, offsets).
  // False: skip the tick and leave the command as it is.
  // now: the tick's time (tests give their own).
  bool begin(const quor::controller_msgs::JointState& state, const quor::controller_msgs::IMUData* imu,
             const std::string& name, bool extraOk = true,
             quor::robot_common::FiniteGate::Clock::time_point now = quor::robot_common::FiniteGate::Clock::now()) {
    using quor::robot_common::imuFinite;
    using quor::robot_common::jointStateFinite;
    recovered_ = false;
    if (!jointStateFinite(state) || (imu && !imuFinite(*imu)) || !extraOk) {
      if (gate_.reject(now)) {
        const char* what = !jointStateFinite(state) ? "joint state" : (imu && !imuFinite(*imu)) ? "IMU" : "command";
        quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "update", true,
                     "%s: non-finite %s input, no command written (%llu ticks held)", name.c_str(), what,
                     static_cast<unsigned long long>(gate_.takeSuppressed()));
      }
      return false;
    }
    if (!bounds_.empty()) {
      const ImplausibleReading r = bounds_.check(state);
      if (r.joint >= 0) {
        if (gate_.reject(now))
          quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "update", true,
                       "%s: joint %s reads %s %g, beyond what it can do, no command written (%llu ticks held)",
                       name.c_str(), bounds_.joints()[static_cast<size_t>(r.joint)].name.c_str(), r.what, r.value,
                       static_cast<unsigned long long>(gate_.takeSuppressed()));
        return false;
      }
    }
    if (gate_.accept()) {
      recovered_ = true;
      if (gate_.logRecovery(now))
        quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "update", true,
                     "%s: inputs good again, filters and histories reset (%llu resets since the last such line)",
                     name.c_str(), static_cast<unsigned long long>(gate_.takeRecoveries()));
    }
    return true;
  }

  // The joints' physical bounds (in the state's joint order); readings
  // beyond them are refused from now on. Empty: only the finite rule.
  void setBounds(JointBounds bounds) { bounds_ = std::move(bounds); }

  // True on the first good tick after non-finite ones: reset now.
  bool recovered() const { return recovered_; }

  // Keeps the command before the controller writes it (no allocation once
  // the sizes have settled).
  void keep(const quor::controller_msgs::JointCmd& cmd) {
    q_ = cmd.q;
    v_ = cmd.v;
    tau_ = cmd.tau;
    kp_ = cmd.kp;
    kd_ = cmd.kd;
    mode_ = cmd.mode;
  }

  // After the controller wrote: a non-finite command is replaced by the kept
  // one. False when that happened.
  bool check(quor::controller_msgs::JointCmd& cmd, const std::string& name) {
    if (quor::robot_common::jointCmdFinite(cmd)) return true;
    cmd.q = q_;
    cmd.v = v_;
    cmd.tau = tau_;
    cmd.kp = kp_;
    cmd.kd = kd_;
    cmd.mode = mode_;
    if (gate_.reject())
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "update", true,
                   "%s: computed a non-finite command, last finite command held (%llu ticks held)", name.c_str(),
                   static_cast<unsigned long long>(gate_.takeSuppressed()));
    return false;
  }

  uint64_t rejected() const { return gate_.rejected(); }

 private:
  quor::robot_common::FiniteGate gate_;
  JointBounds bounds_;
  bool recovered_ = false;
  std::vector<float> q_, v_, tau_, kp_, kd_;
  std::vector<uint8_t> mode_;
};

}  // namespace pointfoot
