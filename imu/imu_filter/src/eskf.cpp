#include "imu/imu_filter/src/eskf.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int N = 15;
constexpr float kGravity = 9.806552f;
constexpr float kPi = 3.14159265358979f;
// Below this the accelerometer gives no direction: alignment waits and the
// accelerometer angles keep their previous values.
constexpr float kMinAccNorm = 1e-3f;

estimator_state_s make_initial_state() {
  estimator_state_s s{};
  s.q[0] = 1.0f;
  s.R[0] = s.R[4] = s.R[8] = 1.0f;
  return s;
}

estimator_state_s estimator_state = make_initial_state();
estimator_status_s estimator_status{};
float P[N][N];
float parameters[14];

float square(float x) { return x * x; }

float clampf(float x, float lo, float hi) {
  // NaN compares false both ways and passes unchanged.
  return x < lo ? lo : (x > hi ? hi : x);
}

float norm3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Hamilton product a (x) b.
void quat_mul(const float a[4], const float b[4], float out[4]) {
  const float w = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
  const float x = a[0] * b[1] + b[0] * a[1] + (a[2] * b[3] - a[3] * b[2]);
  const float y = a[0] * b[2] + b[0] * a[2] + (a[3] * b[1] - a[1] * b[3]);
  const float z = a[0] * b[3] + b[0] * a[3] + (a[1] * b[2] - a[2] * b[1]);
  out[0] = w;
  out[1] = x;
  out[2] = y;
  out[3] = z;
}

void quat_normalize(float q[4]) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n > 0.0f) {
    for (int i = 0; i < 4; ++i) q[i] /= n;
  }
}

// q <- normalise(q (x) rotation vector), identity for a tiny angle.
void rotate_by(float q[4], const float th[3]) {
  const float n = norm3(th);
  float dq[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  if (n >= 1e-10f) {
    const float s = std::sin(0.5f * n) / n;
    dq[0] = std::cos(0.5f * n);
    dq[1] = s * th[0];
    dq[2] = s * th[1];
    dq[3] = s * th[2];
  }
  float out[4];
  quat_mul(q, dq, out);
  quat_normalize(out);
  std::memcpy(q, out, sizeof out);
}

void mirror_upper() {
  for (int i = 0; i < N; ++i)
    for (int j = i + 1; j < N; ++j) P[j][i] = P[i][j];
}

void fuse(matrix::Vector<float, 15> K, float innovation) {
  estimator_state_s& s = estimator_state;
  for (int i = 0; i < N; ++i) s.dx[i] = K(i) * innovation;
  rotate_by(s.q, s.dx);
  for (int i = 0; i < 3; ++i) {
    s.vel[i] = clampf(s.vel[i] + s.dx[3 + i], -100.0f, 100.0f);
    s.pos[i] = clampf(s.pos[i] + s.dx[6 + i], -1e6f, 1e6f);
    s.gb[i] = clampf(s.gb[i] + clampf(s.dx[9 + i], -5e-5f, 5e-5f), -0.3f, 0.3f);
    s.ab[i] = clampf(s.ab[i] + clampf(s.dx[12 + i], -0.01f, 0.01f), -0.4f, 0.4f);
  }
}

// Scalar measurement of error index j (H = e_j) with variance r, Joseph form;
// gain entries [zero_from, 15) and, unless keep_gb_z, entry 11 are forced to 0.
void scalar_update(int j, float r, float innovation, bool zero_gb_z) {
  const float S = P[j][j] + r;
  matrix::Vector<float, 15> K;
  for (int i = 0; i < N; ++i) K(i) = P[i][j] / S;
  for (int i = 12; i < 15; ++i) K(i) = 0.0f;
  if (zero_gb_z) K(11) = 0.0f;

  float pj[N];  // row j of P (= column j, P is symmetric)
  for (int k = 0; k < N; ++k) pj[k] = P[j][k];
  for (int i = 0; i < N; ++i) {
    const float p1ij = pj[i] - K(i) * pj[j];  // column j of P - K * row j
    for (int k = i; k < N; ++k) {
      const float p1 = P[i][k] - K(i) * pj[k];
      P[i][k] = p1 - p1ij * K(k) + r * K(i) * K(k);
    }
  }
  mirror_upper();
  fuse(K, innovation);
}

// P <- F P F^T + Q with F the identity except for its five blocks.
void predict_covariance(const float th[3], const float a[3], const float Rp[9], float dt) {
  // A = F(dtheta, dtheta) = (1 - |th|^2/4) I + 1/2 th th^T - [th]x
  const float t2 = th[0] * th[0] + th[1] * th[1] + th[2] * th[2];
  float A[3][3];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) A[i][k] = 0.5f * th[i] * th[k] + (i == k ? 1.0f - 0.25f * t2 : 0.0f);
  A[0][1] += th[2];
  A[0][2] -= th[1];
  A[1][0] -= th[2];
  A[1][2] += th[0];
  A[2][0] += th[1];
  A[2][1] -= th[0];
  // B = F(dv, dtheta) = -R+ [a]x dt, C = F(dv, dba) = -R+ dt
  const float S[3][3] = {{0.0f, -a[2], a[1]}, {a[2], 0.0f, -a[0]}, {-a[1], a[0], 0.0f}};
  float B[3][3], C[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      B[i][k] = -(Rp[3 * i] * S[0][k] + Rp[3 * i + 1] * S[1][k] + Rp[3 * i + 2] * S[2][k]) * dt;
      C[i][k] = -Rp[3 * i + k] * dt;
    }
  }

  static float FP[N][N];
  for (int c = 0; c < N; ++c) {
    for (int i = 0; i < 3; ++i) {
      FP[i][c] = A[i][0] * P[0][c] + A[i][1] * P[1][c] + A[i][2] * P[2][c] - dt * P[9 + i][c];
      FP[3 + i][c] = B[i][0] * P[0][c] + B[i][1] * P[1][c] + B[i][2] * P[2][c] + P[3 + i][c] +
                     C[i][0] * P[12][c] + C[i][1] * P[13][c] + C[i][2] * P[14][c];
      FP[6 + i][c] = dt * P[3 + i][c] + P[6 + i][c];
      FP[9 + i][c] = P[9 + i][c];
      FP[12 + i][c] = P[12 + i][c];
    }
  }
  for (int r = 0; r < N; ++r) {
    const float* f = FP[r];
    for (int jj = 0; jj < 3; ++jj) {
      if (jj >= r)
        P[r][jj] = f[0] * A[jj][0] + f[1] * A[jj][1] + f[2] * A[jj][2] - dt * f[9 + jj];
      if (3 + jj >= r)
        P[r][3 + jj] = f[0] * B[jj][0] + f[1] * B[jj][1] + f[2] * B[jj][2] + f[3 + jj] +
                       f[12] * C[jj][0] + f[13] * C[jj][1] + f[14] * C[jj][2];
      if (6 + jj >= r) P[r][6 + jj] = dt * f[3 + jj] + f[6 + jj];
      if (9 + jj >= r) P[r][9 + jj] = f[9 + jj];
      if (12 + jj >= r) P[r][12 + jj] = f[12 + jj];
    }
  }
  const float q_att = square(parameters[0] * dt);
  const float q_vel = square(parameters[1] * dt);
  const float q_gb = square(parameters[2]) * dt;
  const float q_ab = square(parameters[3]) * dt * 0.0f;
  for (int i = 0; i < 3; ++i) {
    P[i][i] += q_att;
    P[3 + i][3 + i] += q_vel;
    P[9 + i][9 + i] += q_gb;
    P[12 + i][12 + i] += q_ab;
  }
  mirror_upper();
}

void align(const float a[3], float anorm, const float m[3]) {
  estimator_state_s& s = estimator_state;
  const float c[3] = {a[1], -a[0], 0.0f};
  const float d = a[2];
  const float cn = std::sqrt(c[0] * c[0] + c[1] * c[1]);
  float q[4];
  if (cn < 1e-5f && d < 0.0f) {
    // a points straight down: turn half a circle about an axis normal to a.
    const float ax = std::fabs(a[0]), ay = std::fabs(a[1]), az = std::fabs(a[2]);
    float e[3] = {0.0f, 0.0f, 1.0f};
    if (ax < ay && ax < az) {
      e[0] = 1.0f, e[2] = 0.0f;
    } else if (ax >= ay && ay < az) {
      e[1] = 1.0f, e[2] = 0.0f;
    }
    q[0] = 0.0f;
    q[1] = a[1] * e[2] - a[2] * e[1];
    q[2] = a[2] * e[0] - a[0] * e[2];
    q[3] = a[0] * e[1] - a[1] * e[0];
  } else {
    q[0] = d + anorm;
    q[1] = c[0];
    q[2] = c[1];
    q[3] = c[2];
  }
  quat_normalize(q);
  std::memcpy(s.q, q, sizeof q);

  float R[9], e[3];
  eskf_quat_to_dcm(s.q, R);
  eskf_dcm_to_euler(R, e);
  const float sphi = std::sin(e[0]), cphi = std::cos(e[0]);
  const float sth = std::sin(e[1]), cth = std::cos(e[1]);
  const float h = std::atan2(m[2] * sphi - m[1] * cphi, m[0] * cth + (m[1] * sphi + m[2] * cphi) * sth);
  s.yaw_mag_offset = h;
  s.yaw_offset_sin = std::sin(h);
  s.yaw_offset_cos = std::cos(h);
  std::memcpy(s.R, R, sizeof R);
  estimator_status.aligned = 1;
}

bool ref_matches(const float metric[2], const float r[2]) {
  return 0.1f * r[0] > std::fabs(metric[0] - r[0]) &&
         std::fabs(std::asin(metric[1]) - std::asin(r[1])) < 0.2f;
}

void move_ref(const float metric[2], float r[2]) {
  r[1] += 0.001f * (std::asin(metric[1]) - std::asin(r[1]));
  r[0] += 0.001f * (metric[0] - r[0]);
}

void mag_detector(const float m[3], float mnorm) {
  estimator_status_s& st = estimator_status;
  const float* R = estimator_state.R;
  st.mag_norm = mnorm;
  if (!(mnorm > 0.0f)) return;  // no field: the detector keeps its values
  st.mag_disturb_metric[0] += 0.05f * (mnorm - st.mag_disturb_metric[0]);
  st.mag_disturb_metric[1] +=
      0.05f * (-(R[6] * m[0] + R[7] * m[1] + R[8] * m[2]) / mnorm - st.mag_disturb_metric[1]);

  if (ref_matches(st.mag_disturb_metric, st.mag_disturb_ref)) {
    st.ref_count += 1;
    if (st.ref_count > 100) {
      st.in_mag_disturb = 0;
      move_ref(st.mag_disturb_metric, st.mag_disturb_ref);
    }
  } else {
    st.in_mag_disturb = 1;
    st.ref_count = 0;
  }

  if (ref_matches(st.mag_disturb_metric, st.mag_disturb_ref_new)) {
    st.ref_new_count += 1;
    move_ref(st.mag_disturb_metric, st.mag_disturb_ref_new);
    if (st.in_mag_disturb == 1 && st.ref_new_count > 3000) {
      st.mag_disturb_ref[0] = st.mag_disturb_ref_new[0];
      st.mag_disturb_ref[1] = st.mag_disturb_ref_new[1];
    }
  } else {
    st.ref_new_count = 0;
    st.mag_disturb_ref_new[0] = st.mag_disturb_metric[0];
    st.mag_disturb_ref_new[1] = st.mag_disturb_metric[1];
  }
}

void hold_adapt(float y) {
  estimator_state_s& s = estimator_state;
  s.yaw_offset_sin = 0.8f * s.yaw_offset_sin + 0.2f * std::sin(y + s.yaw_mag_offset);
  s.yaw_offset_cos = 0.8f * s.yaw_offset_cos + 0.2f * std::cos(y + s.yaw_mag_offset);
  s.yaw_mag_offset = std::atan2(s.yaw_offset_sin, s.yaw_offset_cos);
  s.hold_adapt_count += 1.0f;
}

void hold_fuse(float y) {
  estimator_state.hold_adapt_count = 0.0f;
  scalar_update(2, 0.1f, y, false);
}

void heading_hold() {
  estimator_state_s& s = estimator_state;
  float R[9], e[3];
  eskf_quat_to_dcm(s.q, R);
  eskf_dcm_to_euler(R, e);
  float d = s.yaw_hold - e[2];
  if (d < -kPi || d >= kPi) d -= 2.0f * kPi * std::floor((d + kPi) / (2.0f * kPi));
  const float y = d * std::cos(e[0]) * std::cos(e[1]);
  s.mag_test_ratio = square(y) / square(P[2][2] + 0.1f);
  if (s.mag_test_ratio > 0.3f) {
    s.mag_test_flag = 1;
    s.hold_pass_count = 0.0f;
    hold_adapt(y);
    return;
  }
  s.hold_pass_count += 1.0f;
  if (s.hold_pass_count > 3000.0f) {
    s.mag_test_flag = 0;
    hold_fuse(y);
  } else if (s.mag_test_flag == 1) {
    hold_adapt(y);
  } else {
    hold_fuse(y);
  }
}

}  // namespace

void eskf_quat_to_dcm(const float q[4], float R[9]) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  R[0] = 1.0f - 2.0f * (y * y + z * z);
  R[1] = 2.0f * (x * y - w * z);
  R[2] = 2.0f * (w * y + x * z);
  R[3] = 2.0f * (x * y + w * z);
  R[4] = 1.0f - 2.0f * (x * x + z * z);
  R[5] = 2.0f * (y * z - w * x);
  R[6] = 2.0f * (x * z - w * y);
  R[7] = 2.0f * (y * z + w * x);
  R[8] = 1.0f - 2.0f * (x * x + y * y);
}

void eskf_dcm_to_euler(const float R[9], float euler[3]) {
  // Rounding can push |R20| a hair past 1 at +-90 deg pitch.
  const float theta = std::asin(clampf(-R[6], -1.0f, 1.0f));
  const float half_pi = 0.5f * kPi;
  float phi, psi;
  if (std::fabs(theta - half_pi) < 0.001f) {
    phi = 0.0f;
    psi = std::atan2(R[5], R[2]);
  } else if (std::fabs(theta + half_pi) < 0.001f) {
    phi = 0.0f;
    psi = std::atan2(-R[5], -R[2]);
  } else {
    phi = std::atan2(R[7], R[8]);
    psi = std::atan2(R[3], R[0]);
  }
  euler[0] = phi;
  euler[1] = theta;
  euler[2] = psi;
}

void eskf_init() {
  const float p[14] = {0.003f, 0.3f, 0.0005f, 0.35f, 0.5f, 1.0f, 1.0f,
                       0.3f,   0.03f, 0.01f, 0.02f, 0.02f, 25.0f, 3.0f};
  std::memcpy(parameters, p, sizeof p);
  std::memset(P, 0, sizeof P);
  for (int i = 0; i < 3; ++i) {
    P[i][i] = 0.1f;
    P[3 + i][3 + i] = 0.1f;
    P[6 + i][6 + i] = 0.3f;
    P[9 + i][9 + i] = 0.01f;
    P[12 + i][12 + i] = 0.0f;
  }
  estimator_state_s& s = estimator_state;
  s.q[0] = 1.0f;
  s.q[1] = s.q[2] = s.q[3] = 0.0f;
  for (int i = 0; i < 3; ++i) s.vel[i] = s.pos[i] = s.gb[i] = s.ab[i] = 0.0f;
  s.hold_adapt_count = 0.0f;
  s.hold_pass_count = 0.0f;
  s.time_since_zupt = 0.0f;
  estimator_status_s& st = estimator_status;
  st.still_count = 0;
  st.gyr_mag_filt = 0.0f;
  st.acc_mag_filt = 0.0f;
  for (int i = 0; i < 2; ++i)
    st.mag_disturb_metric[i] = st.mag_disturb_ref[i] = st.mag_disturb_ref_new[i] = 0.0f;
  st.in_reset = 0;
  st.in_hign_motion = 0;
  st.ref_new_count = 0;
  st.ref_count = 0;
  st.aligned = 0;
}

void eskf_update(matrix::Vector3<float> gyro, matrix::Vector3<float> accel, matrix::Vector3<float> mag,
                 float dt) {
  const float wn = gyro.norm();
  const float an = accel.norm();
  if (!std::isfinite(wn) || !std::isfinite(an) || !std::isfinite(dt)) return;
  if (!std::isfinite(mag.norm())) mag = matrix::Vector3<float>(0.0f, 0.0f, 0.0f);
  const float mn = mag.norm();

  estimator_state_s& s = estimator_state;
  estimator_status_s& st = estimator_status;
  const float* w = gyro.data();
  const float* a = accel.data();
  const float* m = mag.data();

  // 1. Motion and vibration metrics.
  st.gyr_mag_filt = std::fmax(wn, (1.0f - parameters[10]) * st.gyr_mag_filt);
  st.acc_mag_filt = std::fmax(an, (1.0f - parameters[11]) * st.acc_mag_filt);
  st.in_hign_motion = (st.gyr_mag_filt > parameters[13] && st.acc_mag_filt > parameters[12]) ? 1 : 0;
  double dg = 0.0, da = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double g = static_cast<double>(w[i]) - s.gyr[i];
    const double f = static_cast<double>(a[i]) - s.acc[i];
    dg += g * g;
    da += f * f;
  }
  st.gyr_vibration_metric = static_cast<float>(0.95 * st.gyr_vibration_metric + 0.05 * std::sqrt(dg));
  st.acc_vibration_metric = static_cast<float>(0.95 * st.acc_vibration_metric + 0.05 * std::sqrt(da));
  for (int i = 0; i < 3; ++i) {
    s.gyr[i] = w[i];
    s.acc[i] = a[i];
    s.mag[i] = m[i];
  }

  // 2. Stillness.
  if (st.gyr_vibration_metric < parameters[9]) {
    st.still_count += 1;
    if (st.still_count > 299) st.in_reset = 1;
  } else {
    st.in_reset = 0;
    st.still_count = 0;
    float R[9], e[3];
    eskf_quat_to_dcm(s.q, R);
    eskf_dcm_to_euler(R, e);
    s.yaw_hold = e[2];
  }

  // 3. Alignment on the first usable sample.
  if (st.aligned == 0 && an >= kMinAccNorm) align(a, an, m);

  // 4. Magnetic disturbance detector (reported only).
  mag_detector(m, mn);

  // 5. Prediction.
  float th[3], dv[3], ac[3];
  for (int i = 0; i < 3; ++i) {
    th[i] = (w[i] - s.gb[i]) * dt;
    ac[i] = a[i] - s.ab[i];
    dv[i] = ac[i] * dt;
  }
  eskf_quat_to_dcm(s.q, s.R);
  eskf_dcm_to_euler(s.R, s.euler);
  if (an >= kMinAccNorm) {
    s.roll_acc = std::atan2(a[1] / an, a[2] / an);
    s.pitch_acc = -std::asin(a[0] / an);
  }
  rotate_by(s.q, th);
  float v1[3];
  for (int i = 0; i < 3; ++i)
    v1[i] = s.vel[i] + s.R[3 * i] * dv[0] + s.R[3 * i + 1] * dv[1] + s.R[3 * i + 2] * dv[2];
  v1[2] -= kGravity * dt;
  for (int i = 0; i < 3; ++i) {
    s.pos[i] += 0.5f * (v1[i] + s.vel[i]) * dt;
    s.vel[i] = v1[i];
  }
  float Rp[9];
  eskf_quat_to_dcm(s.q, Rp);
  predict_covariance(th, ac, Rp, dt);
  s.time_since_zupt += dt;

  // 6. Heading hold while still.
  if (st.in_reset == 1) heading_hold();

  // 7. Zero-velocity pseudo-measurement every 0.05 s.
  if (s.time_since_zupt > 0.05f) {
    s.time_since_zupt = 0.0f;
    const float inn[3] = {-s.vel[0], -s.vel[1], -s.vel[2]};
    const float r = square(parameters[4]);
    for (int i = 0; i < 3; ++i) scalar_update(3 + i, r, inn[i], st.in_reset != 1);
  }
}

const estimator_state_s* eskf_get_state() { return &estimator_state; }
const estimator_status_s* eskf_get_status() { return &estimator_status; }
const float* eskf_get_covariance() { return &P[0][0]; }
