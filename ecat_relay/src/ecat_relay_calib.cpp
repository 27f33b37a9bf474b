// Joint calibration data kept in the motors: the calibration step of the
// supervision loop (start-up read, following the calibration programs,
// storing after a successful calibration).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "quor/os/time.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

using namespace ecat_relay;

std::atomic<uint8_t> calib_state{1};

namespace {

int32_t atomic_calibration_initialized_bck = -1;

struct Pass {
  int motorPairs[4][2] = {};
  int Pairs = 0;
  uint8_t step = 0;
  int32_t times = 0;
  bool any_failure = false;
};
Pass load_pass, save_pass;
uint8_t st_load[2] = {4, 4};
uint8_t st_save[2] = {5, 5};
uint16_t tau_ratio_read[8];
int32_t joint_offset_read[8];
uint16_t joint_comp_read[8];
uint8_t load_result[8];
uint16_t joint_offset_l[8];
uint16_t joint_offset_h[8];

void buildPairs(Pass& p) {
  const int type = ROBOT_TYPE;
  if (type == 7 || type == 9) {
    p.Pairs = 4;
    for (int k = 0; k < 4; ++k) {
      p.motorPairs[k][0] = k + 1;
      p.motorPairs[k][1] = k + 5;
    }
  } else {
    p.Pairs = 3;
    for (int k = 0; k < 3; ++k) {
      p.motorPairs[k][0] = k + 1;
      p.motorPairs[k][1] = k + 4;
    }
  }
}

void setAcyclic(bool on) {
  atomic_acyclic_on = on;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void waiting(int code, int level, const char* text) { robotkit::Diagnostics::publish("calibrating_waiting", code, level, text); }

std::atomic<bool> hold_reported{false};  // the joints-hold warning is the newest "ethercat" value

// Once calibrated after the joints-hold warning: said at once, whether or
// not robot commands are coming.
void reportFollowedAgain() {
  if (atomic_calibration_done != 1 || !hold_reported.exchange(false)) return;
  ROBOTKIT_LOG(robotkit::LOG_WARN, "joints calibrated: robot commands are followed again");
  robotkit::Diagnostics::publish("ethercat", 0, 0, "");
}

void valuesInForce() {
  robotkit::Diagnostics::publish("ethercat", 0, 0, "");
  // Said again at the next robot command when the joints still hold (the
  // start-up without reading the motors ends here, before a calibration).
  hold_reported = false;
  robotkit::Diagnostics::publish("encoder_type", ENCODER_TYPE, 0, "");
}

// Joint j held where its motor is, with no stiffness or damping.
void hold(quor::controller_msgs::JointCmd& cmd) {
  UDP_ROBOT_JOINTSTATE st[kRecords];
  snapshotState(st);
  const size_t n = static_cast<size_t>(MOTOR_NUM);
  std::lock_guard<std::mutex> lock(g_cmd_mutex);
  fitCmd(cmd, n);
  for (int i = 0; i < MOTOR_NUM; ++i) {
    if (MOTOR_ENABLE[i] != 1) continue;
    const int r = MOTOR_ORDER[i] - 1;
    cmd.q[i] = static_cast<float>(MOTOR_DIR[i] * (st[r].position * 0.0001) / GEAR_RATIO[i]);
    cmd.v[i] = cmd.tau[i] = cmd.kp[i] = cmd.kd[i] = 0.0f;
    cmd.mode[i] = 0;
  }
}

bool joint(int j) { return j >= 1 && j <= MOTOR_NUM && j <= kRecords; }
int recordOf(int j) { return MOTOR_ORDER[j - 1] - 1; }

void readPass() {
  setAcyclic(false);
  Pass& p = load_pass;
  buildPairs(p);
  if (p.step < p.Pairs) {
    const int a = p.motorPairs[p.step][0], b = p.motorPairs[p.step][1];
    UDP_ROBOT_JOINTSTATE st[kRecords];
    snapshotState(st);
    {
      std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
      if (joint(a))
        ecat_relay_calib_read(UdpJointCommandMsg, st, &tau_ratio_read[a - 1], &joint_offset_read[a - 1],
                              &joint_comp_read[a - 1], recordOf(a), &st_load[0]);
      else
        st_load[0] = 0;
      if (joint(b))
        ecat_relay_calib_read(UdpJointCommandMsg, st, &tau_ratio_read[b - 1], &joint_offset_read[b - 1],
                              &joint_comp_read[b - 1], recordOf(b), &st_load[1]);
      else
        st_load[1] = 0;
    }
    ++p.times;
    const bool busy = st_load[0] != 0 || st_load[1] != 0;
    if (busy && p.times <= 1000) {
      std::printf("Processing calibration step %d/4...\r\n", p.step + 1);
      return;
    }
    if (busy) {
      std::printf("[Step %d] Motors %d & %d load timeout\n", p.step + 1, a, b);
      ROBOTKIT_LOG(robotkit::LOG_WARN, "Motor %d load status=%d, Motor %d load status=%d", a, st_load[0], b,
                   st_load[1]);
      p.any_failure = true;
      load_result[a - 1] = load_result[b - 1] = 0;
    } else {
      std::printf("[Step %d] Motors %d & %d loaded successfully\n", p.step + 1, a, b);
      for (int j : {a, b})
        ROBOTKIT_LOG(robotkit::LOG_INFO, "Motor %d load params: tau_ratio=%d, offset=%d, comp=%d", j,
                     tau_ratio_read[j - 1], joint_offset_read[j - 1], joint_comp_read[j - 1]);
      load_result[a - 1] = load_result[b - 1] = 1;
    }
    p.times = 0;
    st_load[0] = st_load[1] = 4;
    ++p.step;
    std::printf("Processing calibration step %d/4...\r\n", p.step + 1);
    return;
  }
  hold(atomic_robot_cmd_);
  if (p.any_failure) {
    std::printf("motor calibrate data load fail\r\n");
    ROBOTKIT_LOG(robotkit::LOG_WARN, "motor calibrate data load fail, jump to idle");
  } else {
    std::printf("motor calibrate data load success\r\n");
    ROBOTKIT_LOG(robotkit::LOG_INFO, "motor calibrate data load success, jump to update motor parameters");
  }
  calib_state = 3;
  waiting(-1, 1, "start to update parameter");
  p.step = 0;
  p.times = 0;
  p.any_failure = false;
  st_load[0] = st_load[1] = 4;
}

void putInForce() {
  setAcyclic(true);
  const int type = ROBOT_TYPE;
  {
    std::lock_guard<std::mutex> lock(g_joint_mutex);
    for (int i = 0; i < MOTOR_NUM && i < 8; ++i) {
      const uint16_t x = tau_ratio_read[i];
      bool ok = true;
      if (type == 8 || type == 9) ok = x >= 27000 && x <= 32000;
      else if (type == 7) ok = (i == 3 || i == 7) ? (x >= 11000 && x <= 13500) : (x >= 27000 && x <= 32000);
      if (!ok) load_result[i] = 0;
      if (load_result[i] != 1) continue;
      TAU_CURRENT_RATIO[i] = static_cast<float>(x) / 10000.0f;
      joint_offset_[i] = static_cast<double>(static_cast<float>(joint_offset_read[i]) / 10000.0f);
      joint_offset_compensation_[i] = joint_comp_read[i];
      load_result[i] = 0;
      std::printf("motor %d update tau_ratio = %f; joint_offset_ = %f, joint_comp = %d\r\n", i + 1, TAU_CURRENT_RATIO[i],
                  joint_offset_[i], joint_offset_compensation_[i]);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "motor %d update tau_ratio = %f; joint_offset_ = %f, joint_comp = %d", i + 1,
                   TAU_CURRENT_RATIO[i], joint_offset_[i], joint_offset_compensation_[i]);
    }
  }
  atomic_calibration_done = 1;
  {
    // The initial code (1) must not start a calibration once the read values
    // are in force. A code heard since the start is the calibration programs'
    // newest state and stays: a run that began during the read (code 1) is
    // followed from the next call on, not left driving joints that hold.
    std::lock_guard<std::mutex> lock(g_calibration_code_mutex);
    if (!calibration_heard) atomic_calibration_initialized = 0;
  }
  atomic_calibration_initialized_bck = 0;
  atomic_motion_sync = true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  valuesInForce();
  waiting(0, 0, "");
  calib_state = 0;
}

void savePass() {
  setAcyclic(false);
  Pass& p = save_pass;
  buildPairs(p);
  const int type = ROBOT_TYPE;
  if (p.step < p.Pairs) {
    const int a = p.motorPairs[p.step][0], b = p.motorPairs[p.step][1];
    float ra = 0, rb = 0;
    double oa = 0, ob = 0;
    int ca = 0, cb = 0;
    {
      std::lock_guard<std::mutex> lock(g_joint_mutex);
      const auto& k = KEST_TAU_CURRENT_RATIO;
      if (k.size() == 10) {
        if (type == 7 || type == 9) {
          if (a <= 3) TAU_CURRENT_RATIO[a - 1] = k[a - 1];
          else if (a == 4) TAU_CURRENT_RATIO[a - 1] = k[type == 9 ? 4 : 3];
          if (b <= 7) TAU_CURRENT_RATIO[b - 1] = k[b];
          else if (b == 8) TAU_CURRENT_RATIO[b - 1] = k[type == 9 ? 9 : 8];
        } else if (type == 8) {
          if (a <= 3) TAU_CURRENT_RATIO[a - 1] = k[a - 1];
          if (b < 7) TAU_CURRENT_RATIO[b - 1] = k[b + 1];
        }
      }
      if (joint(a)) {
        ra = TAU_CURRENT_RATIO[a - 1];
        oa = joint_offset_[a - 1];
        ca = joint_offset_compensation_[a - 1];
      }
      if (joint(b)) {
        rb = TAU_CURRENT_RATIO[b - 1];
        ob = joint_offset_[b - 1];
        cb = joint_offset_compensation_[b - 1];
      }
    }
    UDP_ROBOT_JOINTSTATE st[kRecords];
    snapshotState(st);
    {
      std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
      auto save = [&](int j, float r, double o, int c, uint8_t* s) {
        if (!joint(j)) {
          *s = 0;
          return;
        }
        ecat_relay_calib_save(UdpJointCommandMsg, st, static_cast<uint16_t>(r * 10000.0f),
                              static_cast<int32_t>(o * 10000.0), static_cast<uint16_t>(c), recordOf(j), s);
      };
      save(a, ra, oa, ca, &st_save[0]);
      save(b, rb, ob, cb, &st_save[1]);
    }
    ++p.times;
    const bool busy = st_save[0] != 0 || st_save[1] != 0;
    if (busy && p.times <= 1000) {
      std::printf("Processing save step %d/4...\r\n", p.step + 1);
      return;
    }
    if (busy) {
      std::printf("[Save Step %d] Motors %d & %d save timeout\n", p.step + 1, a, b);
      ROBOTKIT_LOG(robotkit::LOG_WARN, "Motor %d status=%d, Motor %d status=%d", a, st_save[0], b, st_save[1]);
      p.any_failure = true;
    } else {
      std::printf("[Save Step %d] Motors %d & %d saved\n", p.step + 1, a, b);
      std::printf("Motor %d & %d saved: tau_ratio=%f & %f, offset=%f & %f, com=%d & %d\r\n", a, b, ra, rb, oa, ob, ca, cb);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "Motor %d & %d saved: tau_ratio=%f & %f, offset=%f & %f, com=%d & %d", a, b, ra,
                   rb, oa, ob, ca, cb);
    }
    p.times = 0;
    st_save[0] = st_save[1] = 5;
    ++p.step;
    std::printf("Processing save step %d/4...\r\n", p.step + 1);
    return;
  }
  if (p.any_failure) {
    std::printf("motor calibrate data save fail\r\n");
    ROBOTKIT_LOG(robotkit::LOG_WARN, "motor calibrate data save fail, jump to idle");
    robotkit::Diagnostics::publish("ethercat", 0xE143, 1, "calibrate data save fail");
  } else {
    std::printf("motor calibrate data save success\r\n");
    ROBOTKIT_LOG(robotkit::LOG_INFO, "motor calibrate data save success, jump to idle");
  }
  waiting(0, 0, "");
  calib_state = 0;
  p.step = 0;
  p.times = 0;
  p.any_failure = false;
  st_save[0] = st_save[1] = 5;
}

}  // namespace

int ecat_relay_calib_read(UDP_ROBOT_JOINTCMD* cmd, const UDP_ROBOT_JOINTSTATE* state, uint16_t* ratio, int32_t* offset,
                          uint16_t* comp, int record, uint8_t* step) {
  const uint8_t s = *step;
  if (s == 0 || record < 0 || record >= kRecords) return 0;
  if (s > 4) return s;
  static const uint8_t ids[5] = {0, kParamCompRead, kParamRatioRead, kParamOffsetHighRead, kParamOffsetLowRead};
  const uint8_t q = ids[s];
  UDP_ROBOT_JOINTCMD& c = cmd[record];
  const UDP_ROBOT_JOINTSTATE& r = state[record];
  if (r.param_echo == q) {
    const uint16_t v = r.param_value;
    c.param_id = 0;
    c.param_value = 0;
    *step = static_cast<uint8_t>(s - 1);
    switch (q) {
      case kParamOffsetLowRead:
        joint_offset_l[record] = v;
        std::printf("m:%d, joint_offset_l = %d\r\n", record, v);
        break;
      case kParamOffsetHighRead:
        joint_offset_h[record] = v;
        *offset = static_cast<int32_t>((static_cast<uint32_t>(v) << 16) + joint_offset_l[record]);
        std::printf("m:%d, joint_offset_h = %d\r\n", record, v);
        break;
      case kParamRatioRead:
        *ratio = v;
        std::printf("m:%d, tau_ratio = %d\r\n", record, v);
        break;
      default:
        *comp = v;
        std::printf("m:%d, joint_compensation = %d\r\n", record, v);
        break;
    }
  } else {
    c.param_id = q;
    c.param_value = 0;
  }
  return s;
}

int ecat_relay_calib_save(UDP_ROBOT_JOINTCMD* cmd, const UDP_ROBOT_JOINTSTATE* state, uint16_t ratio, int32_t offset,
                          uint16_t comp, int record, uint8_t* step) {
  const uint8_t s = *step;
  if (s == 0 || record < 0 || record >= kRecords) return 0;
  if (s > 5) return s;
  uint8_t id;
  uint16_t value;
  switch (s) {
    case 5: id = kParamCalibClear; value = 0; break;
    case 4: id = kParamOffsetLowWrite; value = static_cast<uint16_t>(offset & 0xFFFF); break;
    case 3: id = kParamOffsetHighWrite; value = static_cast<uint16_t>(offset >> 16); break;
    case 2: id = kParamRatioWrite; value = ratio; break;
    default: id = kParamCompWrite; value = comp; break;
  }
  UDP_ROBOT_JOINTCMD& c = cmd[record];
  if (state[record].param_echo == id) {
    c.param_id = 0;
    c.param_value = 0;
    *step = static_cast<uint8_t>(s - 1);
    if (s == 5) std::printf("state to 4\r\n");
    else std::printf("state to %d : %d\r\n", s - 1, static_cast<int16_t>(value));
  } else {
    c.param_id = id;
    c.param_value = value;
  }
  return s;
}

void ecat_relay_calib_remote_clear(UDP_ROBOT_JOINTCMD* cmd, int count) {
  if (!cmd || count <= 0) return;
  for (int k = 0; k < count && k < kRecords; ++k) cmd[k].param_id = kParamCalibClear;
}

int ecat_relay_calibration() {
  const uint8_t state = calib_state;
  switch (state) {
    case 0: {
      setAcyclic(true);
      const int c = atomic_calibration_initialized;
      int& b = atomic_calibration_initialized_bck;
      if (c == 1 && b != 1) {
        b = 1;
        std::printf("calibrating\r\n");
        ROBOTKIT_LOG(robotkit::LOG_INFO, "Calibration state change, calibration state = 1");
        hold(atomic_calibration_cmd_);
        {
          std::lock_guard<std::mutex> lock(g_joint_mutex);
          for (auto& v : joint_offset_) v = 0.0;
          for (auto& v : joint_limit_) v = 0.0;
        }
        atomic_calibration_done = 0;
        atomic_motion_sync = false;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        calib_state = 4;
        waiting(-1, 1, "start calibrating");
      } else if (c == 0 && b != 0) {
        b = 0;
        calib_state = 4;
        waiting(-1, 1, "start calibrating");
      }
      break;
    }
    case 1:
      setAcyclic(true);
      if (ENCODER_TYPE != 0) {
        calib_state = 0;
        waiting(0, 0, "");
        valuesInForce();
      } else if (LoadJointParam() == -1) {
        ROBOTKIT_LOG(robotkit::LOG_WARN, "Calibration fail, joint offset value invalid, need to calibration");
        robotkit::Diagnostics::publish("ethercat", 0xE140, 1,
                                       "Dual driver calibration fail, joint offset value invalid, need to calibration");
        calib_state = 0;
        waiting(0, 0, "");
      } else {
        calib_state = 2;
        waiting(-1, 1, "start to load parameter");
        std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
        for (int k = 0; k < kRecords; ++k)
          EcZelkPdParmsClearCommand(&UdpJointCommandMsg[k].param_id, &UdpJointStateMsg[k].param_echo);
      }
      break;
    case 2:
      readPass();
      break;
    case 3:
      putInForce();
      break;
    case 4: {
      setAcyclic(true);
      const int c = atomic_calibration_initialized;
      if (c == 0) {
        atomic_calibration_initialized_bck = 0;
        std::printf("calibration done\r\n");
        ROBOTKIT_LOG(robotkit::LOG_INFO, "Calibration state change, calibration state = 0");
        calib_state = 5;
        waiting(-1, 1, "start save param");
        if (LoadJointParam() == 0) {
          ROBOTKIT_LOG(robotkit::LOG_INFO, "Calibration success");
          atomic_calibration_done = 1;
        } else {
          ROBOTKIT_LOG(robotkit::LOG_WARN, "Calibration fail, joint offset value invalid");
          robotkit::Diagnostics::publish("ethercat", 0xE140, 1, "Calibration fail, joint offset value invalid");
          atomic_calibration_done = 0;
          calib_state = 0;
          waiting(0, 0, "");
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
      } else if (c == -1) {
        // Remember the failure, so that the next code 1 starts a calibration
        // afresh (hold, offsets and limits zeroed) instead of being ignored.
        atomic_calibration_initialized_bck = -1;
        calib_state = 0;
        ROBOTKIT_LOG(robotkit::LOG_INFO, "Calibration state change, calibration state = -1");
        ROBOTKIT_LOG(robotkit::LOG_WARN, "Calibration fail, calibration state = -1");
        robotkit::Diagnostics::publish("ethercat", 0xE141, 1, "Calibration fail, calibration state = -1");
        waiting(0, 0, "");
        atomic_calibration_done = 0;
        std::atomic_thread_fence(std::memory_order_seq_cst);
      }
      break;
    }
    case 5:
      savePass();
      break;
    default:
      break;
  }
  reportFollowedAgain();
  return 0;
}

// Robot commands that arrive while the joints are not calibrated are not
// followed: said as a diagnostic (kept for late listeners) and once a second
// in the log while they keep coming, so that nobody takes the controllers'
// commands for what the joints do. Not while a calibration program runs one
// (the joints follow it on purpose), nor while the start-up reads the
// motors' stored values. Called by the robot command callbacks.
void ecat_relay_report_hold() {
  static std::mutex mutex;
  static int64_t last_log_ns = 0;
  static uint64_t since_log = 0;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (atomic_calibration_done == 1) {
    reportFollowedAgain();
    return;
  }
  if (calibration_heard && atomic_calibration_initialized == 1) return;
  const uint8_t state = calib_state;
  if (ENCODER_TYPE == 0 && state >= 1 && state <= 3) return;
  ++since_log;
  if (!hold_reported.exchange(true))
    robotkit::Diagnostics::publish("ethercat", robotkit::kEthercatUncalibrated, 1, robotkit::kEthercatUncalibratedText);
  const int64_t now = quor::Time::monotonic().toNSec();
  if (last_log_ns == 0 || now - last_log_ns >= 1000000000LL) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "%s (%llu robot commands since the last line)",
                 robotkit::kEthercatUncalibratedText, static_cast<unsigned long long>(since_log));
    last_log_ns = now;
    since_log = 0;
  }
}
