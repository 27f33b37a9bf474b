#pragma once
// Error-state Kalman filter of the IMU: attitude, velocity, position and gyro
// bias from rate of turn and specific force, single precision, one instance
// per process. Not thread-safe: one thread calls it.
#include <cstdint>

#include "imu/imu_filter/src/matrix.h"

struct estimator_state_s {
  float q[4];    // w, x, y, z: body to navigation (z up)
  float vel[3];
  float pos[3];
  float gb[3];   // gyro bias
  float ab[3];   // accelerometer bias
  float euler[3];  // roll, pitch, yaw at the start of the last prediction
  float R[9];      // rotation of that attitude, row-major
  float dx[15];    // last correction applied by fuse
  float gyr[3];
  float acc[3];
  float mag[3];
  float yaw_hold;
  float roll_acc;
  float pitch_acc;
  float yaw_mag;      // reserved
  float yaw_mag_raw;  // reserved
  float yaw_mag_offset;
  float yaw_offset_sin;
  float yaw_offset_cos;
  uint8_t mag_test_flag;
  float mag_test_ratio;
  float hold_adapt_count;
  float hold_pass_count;
  float time_since_zupt;
};

struct estimator_status_s {
  float gyr_vibration_metric;
  float acc_vibration_metric;
  float gyr_mag_filt;
  float acc_mag_filt;
  float mag_norm;
  float mag_disturb_metric[2];
  float mag_disturb_ref[2];
  float mag_disturb_ref_new[2];
  uint8_t in_reset;
  uint8_t in_hign_motion;
  int32_t still_count;
  uint8_t in_mag_disturb;
  int32_t ref_new_count;
  int32_t ref_count;
  int32_t aligned;
};

void eskf_init();
// One step. A sample with a non-finite rate, acceleration or time step is
// rejected and leaves the filter untouched.
void eskf_update(matrix::Vector3<float> gyro, matrix::Vector3<float> accel,
                 matrix::Vector3<float> mag, float dt);
const estimator_state_s* eskf_get_state();
const estimator_status_s* eskf_get_status();
const float* eskf_get_covariance();  // 15 x 15, row-major

// Roll, pitch, yaw of a row-major rotation matrix.
void eskf_dcm_to_euler(const float R[9], float euler[3]);
// Row-major rotation matrix of a unit quaternion w, x, y, z.
void eskf_quat_to_dcm(const float q[4], float R[9]);
