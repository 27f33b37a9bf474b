// Per-motor mapping between the joint topics' records and the board records,
// and the motor status diagnosis. Runs on the sender thread every 0.5 ms.
#include <cmath>
#include <cstdint>
#include <iterator>

#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"
#include "quor/robot_common/finite_check.h"
#include "robotkit/mtrace.h"
#include "robotkit/stop_watch.h"

using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

JointCmd robot_cmd;
JointState robot_state_highspeed;
JointState robot_state_lowspeed;
bool working_copies_ready = false;
quor::robot_common::FiniteGate g_raw_gate;  // sender thread only

// Float to integer as the board fields want it: truncation toward zero,
// non-finite values and values outside int32 saturate instead of being
// undefined.
int32_t toInt(float v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}
// A 16-bit field saturates at its range: keeping the low bits would turn a
// large torque, gain or speed into one of the opposite sign.
int16_t sat16(float v) {
  const int32_t x = toInt(v);
  if (x > INT16_MAX) return INT16_MAX;
  if (x < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(x);
}

void sizeState(JointState& s, size_t n) {
  s.q.resize(n);
  s.v.resize(n);
  s.vd.resize(n);
  s.tau.resize(n);
  s.na = static_cast<uint32_t>(n);
}

bool isWheel(int type, int i) { return type == 7 && (i == 3 || i == 7); }

bool stiffnessFree(const JointCmd& c, int n) {
  for (int i = 0; i < n; ++i)
    if (c.kp[i] != 0.0f) return false;
  return true;
}

// The stop's command: no stiffness, the damping gain, no torque; the target
// is where the joint is, so a drive that still read it would not pull.
void dampingCommand(JointCmd& c, const JointState& at, int n) {
  fitCmd(c, static_cast<size_t>(n));
  c.na = static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    c.q[i] = at.q[i];
    c.v[i] = 0.0f;
    c.tau[i] = 0.0f;
    c.kp[i] = 0.0f;
    c.kd[i] = robotkit::kDampingKd;
    c.mode[i] = 0;
  }
}

}  // namespace

bool ecat_relay_diagnosis_pd(const UDP_ROBOT_JOINTSTATE* state) {
  bool error = false;
  const int n = MOTOR_NUM < 8 ? MOTOR_NUM : 8;
  for (int i = 0; i < n && i < static_cast<int>(MOTOR_ENABLE.size()); ++i) {
    if (MOTOR_ENABLE[i] == 0) continue;
    const UDP_ROBOT_JOINTSTATE& r = state[MOTOR_ORDER[i] - 1];
    auto& e = ecat_relay::g_RobotDiagnosis[i];
    if (r.status & ecat_relay::kStatusError) {
      e.flags.fetch_or(0x01);
      e.code = ecat_relay_error_escape(r.fault_code, 2);
      ecat_relay::exception_state = 2;
      error = true;
      if (r.status & ecat_relay::kStatusWarning) {
        e.flags.fetch_or(0x02);
        e.code = ecat_relay_error_escape(r.fault_code, 1);
        ecat_relay::exception_state = 1;
      }
    } else if (r.status & ecat_relay::kStatusWarning) {
      e.flags.fetch_or(0x02);
      e.code = ecat_relay_error_escape(r.fault_code, 1);
      ecat_relay::exception_state = 1;
    }
  }
  return error;
}

void ecat_relay_work_pd(UDP_ROBOT_JOINTSTATE* state, UDP_ROBOT_JOINTCMD* cmd) {
  const bool estop = ecat_relay_diagnosis_pd(state);
  ecat_relay::emergency_stop = estop;
  if (!atomic_motor_initialized) return;
  const int n = MOTOR_NUM;
  if (n <= 0 || n > ecat_relay::kRecords) return;
  const size_t un = static_cast<size_t>(n);
  const int type = ROBOT_TYPE;
  const bool calibrated = atomic_calibration_done == 1;

  if (!working_copies_ready) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    robot_state_lowspeed = atomic_robot_state_lowspeed_;
    working_copies_ready = true;
  }
  sizeState(robot_state_lowspeed, un);
  // The previous cycle's joint-side state; the sender is its only writer.
  robot_state_highspeed = robot_state_lowspeed;

  // Joint zero of this cycle, taken whole.
  double offset[8] = {}, limit[8] = {};
  int comp[8] = {};
  float ratio[8] = {};
  {
    std::lock_guard<std::mutex> lock(g_joint_mutex);
    for (int i = 0; i < n; ++i) {
      offset[i] = i < static_cast<int>(joint_offset_.size()) ? joint_offset_[i] : 0.0;
      limit[i] = i < static_cast<int>(joint_limit_.size()) ? joint_limit_[i] : 0.0;
      comp[i] = i < static_cast<int>(joint_offset_compensation_.size()) ? joint_offset_compensation_[i] : 0;
      ratio[i] = TAU_CURRENT_RATIO[i];
    }
  }

  static JointState raw_keep;
  raw_keep.q.resize(un);
  raw_keep.v.resize(un);
  raw_keep.vd.resize(un);
  raw_keep.tau.resize(un);
  raw_keep.na = static_cast<uint32_t>(n);

  const bool filters_free = g_filter_mutex.try_lock();
  for (int i = 0; i < n; ++i) {
    if (MOTOR_ENABLE[i] == 0) continue;
    const UDP_ROBOT_JOINTSTATE& r = state[MOTOR_ORDER[i] - 1];
    const float p = static_cast<float>(static_cast<double>(static_cast<float>(r.position)) * 1e-4);
    const float w = static_cast<float>(r.velocity * 0.01);
    const float t = static_cast<float>(r.torque * 0.01);
    raw_keep.q[i] = p;
    raw_keep.v[i] = w;
    raw_keep.tau[i] = t;
    raw_keep.vd[i] = static_cast<float>(r.status);
    ECAT_RELAY_FILTER_Typedef& f = FilterPeakTorque[i];
    if (filters_free && ++f.counter >= f.decimation) {
      f.counter = 0;
      ecat_relay_filter_sample(&f, t * t);
    }
    const float a = QVEL_ALPHA[i];
    robot_state_highspeed.q[i] = p;
    robot_state_highspeed.tau[i] = t * ratio[i];
    robot_state_highspeed.v[i] = (1.0f - a) * robot_state_highspeed.v[i] + a * w;
  }
  if (filters_free) g_filter_mutex.unlock();

  // Choose the command. A busy record (a callback copying into it) keeps
  // last cycle's board records; the sender never waits for a callback.
  bool have_cmd = false;
  if (g_cmd_mutex.try_lock()) {
    std::lock_guard<std::mutex> lock(g_cmd_mutex, std::adopt_lock);
    if (calibrated) {
      robot_cmd = atomic_robot_cmd_;
      atomic_robotcmd_on_ = 0;
      if (!atomic_motion_sync) {
        atomic_motion_sync = true;
        fitCmd(atomic_robot_cmd_, un);
        fitCmd(atomic_calibration_cmd_, un);
        for (int i = 0; i < n; ++i) {
          if (MOTOR_ENABLE[i] != 1) continue;
          atomic_robot_cmd_.q[i] = static_cast<float>(atomic_calibration_cmd_.q[i] - offset[i] + limit[i]);
          atomic_robot_cmd_.v[i] = atomic_calibration_cmd_.v[i];
          atomic_robot_cmd_.tau[i] = atomic_calibration_cmd_.tau[i];
          atomic_robot_cmd_.kd[i] = atomic_calibration_cmd_.kd[i];
          atomic_robot_cmd_.mode[i] = atomic_calibration_cmd_.mode[i];
          atomic_robot_cmd_.kp[i] = 0.0f;
        }
        robot_cmd = atomic_robot_cmd_;
      }
    } else if (atomic_calibrationcmd_on_ == 1) {
      robot_cmd = atomic_calibration_cmd_;
      atomic_robotcmd_on_ = 0;
      atomic_calibrationcmd_on_ = 0;
    } else {
      fitCmd(atomic_robot_cmd_, un);
      fitCmd(atomic_calibration_cmd_, un);
      for (int i = 0; i < n; ++i) {
        if (MOTOR_ENABLE[i] != 1) continue;
        atomic_robot_cmd_.q[i] = static_cast<float>(MOTOR_DIR[i]) * robot_state_highspeed.q[i];
        atomic_robot_cmd_.v[i] = atomic_calibration_cmd_.v[i];
        atomic_robot_cmd_.tau[i] = atomic_calibration_cmd_.tau[i];
        atomic_robot_cmd_.kp[i] = atomic_calibration_cmd_.kp[i];
        atomic_robot_cmd_.kd[i] = atomic_calibration_cmd_.kd[i];
        atomic_robot_cmd_.mode[i] = atomic_calibration_cmd_.mode[i];
      }
      robot_cmd = atomic_calibration_cmd_;
    }
    have_cmd = true;
  }

  // The bridge's own emergency stop: damping on every motor from this cycle
  // on, whatever the controllers send or whether they still send at all.
  robotkit::StopWatch* stop = ecat_relay::stopWatch();
  if (stop && stop->active()) {
    if (have_cmd && cmdUsable(robot_cmd, n) && stiffnessFree(robot_cmd, n)) stop->commandsDamped();
    dampingCommand(robot_cmd, robot_state_lowspeed, n);
    have_cmd = true;
  }

  // Encode the command: only a command for exactly this many joints, with
  // every list long enough to index.
  if (have_cmd && cmdUsable(robot_cmd, n)) {
    for (int i = 0; i < n; ++i) {
      float x = robot_cmd.q[i];
      if (isWheel(type, i)) {
        if (estop && MOTOR_ENABLE[i] == 0) continue;
      } else {
        if (MOTOR_ENABLE[i] == 0) continue;
        if (calibrated && ENCODER_TYPE == 0) {
          if (PI_DONE_ECHO[i] == 1) x = static_cast<float>(x - kTwoPi);
          else if (PI_DONE_ECHO[i] == -1) x = static_cast<float>(x + kTwoPi);
        }
        x = static_cast<float>(x + offset[i] - limit[i]);
        if (ENCODER_TYPE == 0 && comp[i] == 1 && calibrated && PI_DONE[i] == 1) {
          PI_DONE[i] = 0;
          x = static_cast<float>(x - kTwoPi);
        }
      }
      const float d = static_cast<float>(MOTOR_DIR[i]);
      const float k = ratio[i];
      const float raw[5] = {d * x * 10000.0f, robot_cmd.v[i] * 100.0f * d, robot_cmd.tau[i] * 100.0f * d / k,
                            robot_cmd.kp[i] * 10.0f / k, robot_cmd.kd[i] * 10.0f / k};
      if (!quor::robot_common::allFinite(std::begin(raw), std::end(raw))) {
        // A calibration offset or a torque-to-current ratio of 0 can still
        // make the motor values non-finite: the record keeps its last
        // command instead of a converted one.
        ++non_finite_cmd_drops;
        if (g_raw_gate.reject())
          ROBOTKIT_LOG(robotkit::LOG_ERROR, "motor %d: non-finite command values dropped (ratio %f, offset %f)", i + 1,
                       static_cast<double>(k), static_cast<double>(offset[i]));
        continue;
      }
      UDP_ROBOT_JOINTCMD& c = cmd[MOTOR_ORDER[i] - 1];
      c.control_word = ecat_relay::kControlOperate;
      c.position = toInt(raw[0]);
      c.velocity = sat16(raw[1]);
      c.torque = sat16(raw[2]);
      c.kp = sat16(raw[3]);
      c.kd = sat16(raw[4]);
      c.current_limit = static_cast<uint16_t>(CURRENT_LIMIT[i]);
      c.mode = estop ? ecat_relay::kModeDamping : ecat_relay::kModeNormal;
    }
  }

  // Joint-side state.
  for (int i = 0; i < n; ++i) {
    if (MOTOR_ENABLE[i] == 0) continue;
    const float d = static_cast<float>(MOTOR_DIR[i]);
    float x = d * robot_state_highspeed.q[i];
    const bool wheel = isWheel(type, i);
    if (!wheel && calibrated && ENCODER_TYPE == 0 && comp[i] == 1 && x < 0.0f) {
      PI_DONE[i] = 1;
      x = static_cast<float>(x + kTwoPi);
    }
    float q = static_cast<float>(x - offset[i] + limit[i]);
    if (!wheel && calibrated && ENCODER_TYPE == 0) {
      if (q < -kPi) {
        q = static_cast<float>(q + kTwoPi);
        PI_DONE_ECHO[i] = 1;
      } else if (q > kPi) {
        q = static_cast<float>(q - kTwoPi);
        PI_DONE_ECHO[i] = -1;
      } else {
        PI_DONE_ECHO[i] = 0;
      }
    }
    robot_state_lowspeed.q[i] = q;
    robot_state_lowspeed.v[i] = d * robot_state_highspeed.v[i];
    robot_state_lowspeed.tau[i] = d * robot_state_highspeed.tau[i];
  }

  // Hand both states to the publishers; a publisher copying right now makes
  // this cycle's state skip (the next one follows in 0.5 ms).
  bool raised = false;
  if (g_state_mutex.try_lock()) {
    std::lock_guard<std::mutex> lock(g_state_mutex, std::adopt_lock);
    atomic_robot_state_lowspeed_ = robot_state_lowspeed;
    atomic_robot_state_raw_.q = raw_keep.q;
    atomic_robot_state_raw_.v = raw_keep.v;
    atomic_robot_state_raw_.vd = raw_keep.vd;
    atomic_robot_state_raw_.tau = raw_keep.tau;
    atomic_robot_state_raw_.na = raw_keep.na;
    atomic_robotstate_on_ = 1;
    atomic_robotstate_raw_on_ = 1;
    raised = true;
  }
  // Woken once the lock is free again, so they find it free.
  if (raised) g_state_event.post();
}
