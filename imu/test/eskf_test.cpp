// Filter against an independent numpy computation of the same equations, and
// the filter's own edge cases. The filter is one module-level instance, so
// every case runs in a forked child that starts from the static state.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imu/imu_filter/src/eskf.h"

namespace {

using V3 = matrix::Vector3<float>;
constexpr float kG = 9.806552f;

// Runs fn in a child process with a pristine filter; the child's failures are
// printed there and turn into its exit status.
void run_fresh(const std::function<void()>& fn) {
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fn();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

void step(const V3& w, const V3& a, const V3& m, float dt = 0.005f) { eskf_update(w, a, m, dt); }

const V3 kZero(0, 0, 0);
const V3 kLevel(0, 0, kG);
const V3 kMag(0.25f, 0.0f, -0.4f);

bool state_finite() {
  const estimator_state_s* s = eskf_get_state();
  const float* f = reinterpret_cast<const float*>(s);
  for (size_t i = 0; i < offsetof(estimator_state_s, mag_test_flag) / sizeof(float); ++i)
    if (!std::isfinite(f[i])) return false;
  const float* P = eskf_get_covariance();
  for (int i = 0; i < 225; ++i)
    if (!std::isfinite(P[i])) return false;
  return std::isfinite(s->mag_test_ratio) && std::isfinite(s->time_since_zupt);
}

float yaw_of_q() {
  float R[9], e[3];
  eskf_quat_to_dcm(eskf_get_state()->q, R);
  eskf_dcm_to_euler(R, e);
  return e[2];
}

// ---------------------------------------------------------------- reference

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/imu_eskf_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    if (path_.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/rm", "rm", "-rf", path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <typename T>
std::vector<T> read_all(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::vector<T> v(in ? static_cast<size_t>(in.tellg()) / sizeof(T) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

void compare_sequence(const std::string& dir, const std::string& name) {
  const std::vector<float> in = read_all<float>(dir + "/" + name + ".in");
  const std::vector<double> ref = read_all<double>(dir + "/" + name + ".ref");
  const size_t n = in.size() / 10;
  ASSERT_EQ(n, 10000u) << name;
  ASSERT_EQ(ref.size(), n * 20) << name;
  eskf_init();
  const char* labels[] = {"q", "vel", "pos", "gb"};
  const int offsets[] = {0, 4, 7, 10};
  const int sizes[] = {4, 3, 3, 3};
  double worst[4] = {};
  size_t first_bad = n;
  int flag_mismatches = 0;
  for (size_t k = 0; k < n; ++k) {
    const float* r = &in[10 * k];
    eskf_update(V3(r[0], r[1], r[2]), V3(r[3], r[4], r[5]), V3(r[6], r[7], r[8]), r[9]);
    const estimator_state_s* s = eskf_get_state();
    const estimator_status_s* st = eskf_get_status();
    const float* mine[] = {s->q, s->vel, s->pos, s->gb};
    const double* e = &ref[20 * k];
    for (int g = 0; g < 4; ++g) {
      for (int i = 0; i < sizes[g]; ++i) {
        const double d = std::fabs(mine[g][i] - e[offsets[g] + i]);
        if (d > worst[g]) worst[g] = d;
        if (!(d <= 1e-4) && first_bad == n) first_bad = k;
      }
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s->ab[i], 0.0f) << name << " step " << k;
    if (st->in_reset != e[16] || st->in_mag_disturb != e[17] || s->mag_test_flag != e[18] ||
        st->in_hign_motion != e[19])
      ++flag_mismatches;
  }
  for (int g = 0; g < 4; ++g) EXPECT_LE(worst[g], 1e-4) << name << ": " << labels[g];
  EXPECT_EQ(first_bad, n) << name << ": first step beyond 1e-4";
  EXPECT_EQ(flag_mismatches, 0) << name << ": detector flags differ";
  printf("%-22s max |dq| %.2e |dv| %.2e |dp| %.2e |dbg| %.2e\n", name.c_str(), worst[0], worst[1], worst[2],
         worst[3]);
}

// Runs the numpy script into dir; true on success.
bool compute_reference(const std::string& dir) {
  const char* src = std::getenv("QUOR_SOURCE_DIR");
  if (!src) return false;
  const std::string script = std::string(src) + "/imu/test/eskf_reference.py";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EskfReference, AgreesWithNumpyOverTenThousandSteps) {
  // The build computes the reference once; without it, compute it here.
  TempDir tmp;
  const char* built = std::getenv("IMU_ESKF_REFERENCE_DIR");
  std::string dir = built ? built : "";
  if (dir.empty() || !std::ifstream(dir + "/magnetic_disturbance.ref")) {
    dir = tmp.path();
    ASSERT_TRUE(compute_reference(dir)) << "reference script failed";
  }
  for (const char* name :
       {"static_level", "static_tilt", "constant_yaw_rate", "vibration_bursts", "magnetic_disturbance"})
    run_fresh([&] { compare_sequence(dir, name); });
}

// ---------------------------------------------------------------- edge cases

TEST(EskfAlign, LevelGivesIdentity) {
  run_fresh([] {
    eskf_init();
    step(kZero, V3(0, 0, 9.8f), kMag);
    const estimator_state_s* s = eskf_get_state();
    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(s->R[i], I[i]);
    EXPECT_FLOAT_EQ(s->q[0], 1.0f);
    EXPECT_EQ(eskf_get_status()->aligned, 1);
  });
}

TEST(EskfAlign, UpsideDownIsHalfTurnAboutX) {
  run_fresh([] {
    eskf_init();
    step(kZero, V3(0, 0, -9.8f), kMag);
    const float* R = eskf_get_state()->R;
    const float X[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], X[i], 1e-6) << i;
    EXPECT_NEAR(std::fabs(eskf_get_state()->q[1]), 1.0f, 1e-6);
  });
}

TEST(EskfAlign, TiltedGivesRollFromGravity) {
  run_fresh([] {
    eskf_init();
    step(kZero, V3(0, kG * std::sin(0.5f), kG * std::cos(0.5f)), kMag);
    EXPECT_NEAR(eskf_get_state()->euler[0], 0.5f, 1e-5);
    EXPECT_NEAR(eskf_get_state()->roll_acc, 0.5f, 1e-5);
  });
}

TEST(EskfAlign, WaitsWhileAccelerationIsZero) {
  run_fresh([] {
    eskf_init();
    for (int i = 0; i < 50; ++i) step(kZero, kZero, kZero);
    EXPECT_EQ(eskf_get_status()->aligned, 0);
    EXPECT_TRUE(state_finite());
    step(kZero, V3(0, kG * std::sin(0.3f), kG * std::cos(0.3f)), kMag);
    EXPECT_EQ(eskf_get_status()->aligned, 1);
    EXPECT_NEAR(eskf_get_state()->euler[0], 0.3f, 1e-5);
    EXPECT_TRUE(state_finite());
  });
}

TEST(EskfUpdate, RejectsNonFiniteSamples) {
  run_fresh([] {
    eskf_init();
    for (int i = 0; i < 20; ++i) step(kZero, kLevel, kMag);
    const float nan = std::nanf(""), inf = INFINITY;
    estimator_state_s before = *eskf_get_state();
    estimator_status_s sbefore = *eskf_get_status();
    std::vector<float> Pbefore(eskf_get_covariance(), eskf_get_covariance() + 225);
    step(V3(nan, 0, 0), kLevel, kMag);
    step(kZero, V3(0, inf, kG), kMag);
    step(kZero, kLevel, kMag, nan);
    step(V3(3e30f, 3e30f, 0), kLevel, kMag);  // norm overflows
    EXPECT_EQ(std::memcmp(&before, eskf_get_state(), sizeof before), 0);
    EXPECT_EQ(std::memcmp(&sbefore, eskf_get_status(), sizeof sbefore), 0);
    EXPECT_EQ(std::memcmp(Pbefore.data(), eskf_get_covariance(), sizeof(float) * 225), 0);
    step(kZero, kLevel, V3(nan, 0, 0));  // no usable field: the detector just holds
    EXPECT_TRUE(state_finite());
    EXPECT_TRUE(std::isfinite(eskf_get_status()->mag_disturb_metric[1]));
  });
}

TEST(EskfUpdate, ZeroMagneticFieldKeepsDetector) {
  run_fresh([] {
    eskf_init();
    for (int i = 0; i < 200; ++i) step(kZero, kLevel, kMag);
    const estimator_status_s before = *eskf_get_status();
    for (int i = 0; i < 200; ++i) step(kZero, kLevel, kZero);
    const estimator_status_s* st = eskf_get_status();
    EXPECT_EQ(st->mag_norm, 0.0f);
    EXPECT_EQ(st->mag_disturb_metric[0], before.mag_disturb_metric[0]);
    EXPECT_EQ(st->mag_disturb_metric[1], before.mag_disturb_metric[1]);
    EXPECT_EQ(st->ref_new_count, before.ref_new_count);
    EXPECT_TRUE(state_finite());
  });
}

TEST(EskfUpdate, LevelStillKeepsVelocityNearZero) {
  run_fresh([] {
    eskf_init();
    float worst = 0.0f;
    for (int i = 0; i < 2000; ++i) {
      step(kZero, kLevel, kMag);  // exactly the filter's gravity
      for (int k = 0; k < 3; ++k) worst = std::fmax(worst, std::fabs(eskf_get_state()->vel[k]));
    }
    EXPECT_LT(worst, 1e-5f);
  });
  run_fresh([] {
    eskf_init();
    // 6.5 mm/s^2 short of gravity: the zero-velocity update holds the
    // velocity at a small steady value instead of letting it grow.
    float at4000 = 0.0f;
    for (int i = 0; i < 8000; ++i) {
      step(kZero, V3(0, 0, 9.8f), kMag);
      if (i == 3999) at4000 = eskf_get_state()->vel[2];
    }
    const float v = eskf_get_state()->vel[2];
    EXPECT_LT(std::fabs(v), 0.05f);
    EXPECT_LT(std::fabs(v - at4000), 0.003f);
    EXPECT_LT(std::fabs(eskf_get_state()->pos[2]), 0.02f);
  });
}

TEST(EskfUpdate, StillnessAfterThreeHundredCallsAndClearedByVibration) {
  run_fresh([] {
    eskf_init();
    for (int i = 1; i <= 299; ++i) step(kZero, kLevel, kMag);
    EXPECT_EQ(eskf_get_status()->still_count, 299);
    EXPECT_EQ(eskf_get_status()->in_reset, 0);
    step(kZero, kLevel, kMag);
    EXPECT_EQ(eskf_get_status()->still_count, 300);
    EXPECT_EQ(eskf_get_status()->in_reset, 1);
    step(V3(0.5f, 0, 0), kLevel, kMag);  // vibration metric 0.025
    EXPECT_EQ(eskf_get_status()->in_reset, 0);
    EXPECT_EQ(eskf_get_status()->still_count, 0);
  });
}

TEST(EskfHeadingHold, SmallDriftIsPulledBack) {
  run_fresh([] {
    eskf_init();
    // An uncompensated 0.02 rad/s yaw rate: 0.3 rad in 15 s without the hold.
    for (int i = 0; i < 3000; ++i) step(V3(0, 0, 0.02f), kLevel, kMag);
    const estimator_state_s* s = eskf_get_state();
    EXPECT_EQ(eskf_get_status()->in_reset, 1);
    EXPECT_EQ(s->mag_test_flag, 0);
    EXPECT_LT(s->mag_test_ratio, 0.3f);
    EXPECT_LT(std::fabs(yaw_of_q()), 0.05f);
    EXPECT_GT(s->gb[2], 0.0f);  // the hold also learns the rate as gyro bias
  });
}

TEST(EskfHeadingHold, LargeDriftAdaptsUntilGatePassesThreeThousandTimes) {
  run_fresh([] {
    eskf_init();
    const estimator_state_s* s = eskf_get_state();
    // A fast turn from the start; still after the first calls, so the hold
    // sees a growing drift and suspends itself.
    for (int i = 0; i < 400; ++i) step(V3(0, 0, 0.5f), kLevel, kMag);
    ASSERT_EQ(eskf_get_status()->in_reset, 1);
    EXPECT_EQ(s->mag_test_flag, 1);
    EXPECT_GT(s->mag_test_ratio, 0.3f);
    EXPECT_GT(s->hold_adapt_count, 0.0f);
    const float yaw0 = yaw_of_q();
    for (int i = 0; i < 20; ++i) step(V3(0, 0, 0.5f), kLevel, kMag);
    EXPECT_NEAR(yaw_of_q() - yaw0, 20 * 0.5f * 0.005f, 1e-3);  // not pulled back

    // Stop turning: the jump clears stillness and takes a new hold yaw.
    step(kZero, kLevel, kMag);
    ASSERT_EQ(eskf_get_status()->in_reset, 0);
    int calls = 0;
    while (eskf_get_status()->in_reset == 0 && calls < 1000) step(kZero, kLevel, kMag), ++calls;
    ASSERT_EQ(eskf_get_status()->in_reset, 1);
    // Now the gate passes, but the hold only adapts for 3000 passes.
    for (int pass = 1; pass <= 3000; ++pass) {
      ASSERT_EQ(s->hold_pass_count, static_cast<float>(pass)) << pass;
      ASSERT_EQ(s->mag_test_flag, 1) << pass;
      step(kZero, kLevel, kMag);
    }
    EXPECT_EQ(s->hold_pass_count, 3001.0f);
    EXPECT_EQ(s->mag_test_flag, 0);
    EXPECT_EQ(s->hold_adapt_count, 0.0f);
  });
}

TEST(EskfUpdate, BiasCorrectionsAreLimited) {
  run_fresh([] {
    eskf_init();
    const estimator_state_s* s = eskf_get_state();
    float prev[3] = {};
    for (int i = 0; i < 20000; ++i) {
      const float w = (i / 500) % 2 ? 0.9f : -0.9f;  // large, switching rates
      step(V3(w, -w, w), kLevel, kMag, 0.02f);
      for (int k = 0; k < 3; ++k) {
        ASSERT_LE(std::fabs(s->gb[k] - prev[k]), 4 * 5e-5f + 1e-7f) << i;  // at most 4 updates a call
        ASSERT_LE(std::fabs(s->gb[k]), 0.3f);
        prev[k] = s->gb[k];
      }
    }
  });
}

TEST(EskfUpdate, AccelerometerBiasStaysZero) {
  run_fresh([] {
    eskf_init();
    unsigned seed = 7;
    auto rnd = [&] { return static_cast<float>(rand_r(&seed)) / RAND_MAX * 2.0f - 1.0f; };
    for (int i = 0; i < 5000; ++i) {
      step(V3(3 * rnd(), 3 * rnd(), 3 * rnd()), V3(30 * rnd(), 30 * rnd(), 30 * rnd()),
           V3(rnd(), rnd(), rnd()), 0.001f + 0.019f * (rnd() + 1) / 2);
      const float* ab = eskf_get_state()->ab;
      ASSERT_TRUE(ab[0] == 0.0f && ab[1] == 0.0f && ab[2] == 0.0f) << i;
    }
    EXPECT_TRUE(state_finite());
  });
}

TEST(EskfUpdate, StateEulerLagsQuaternionByOneStep) {
  run_fresh([] {
    eskf_init();
    step(kZero, kLevel, kMag);
    for (int i = 0; i < 10; ++i) {
      float before[4];
      std::memcpy(before, eskf_get_state()->q, sizeof before);
      step(V3(1.0f, 0, 0), kLevel, kMag, 0.01f);
      float R[9], e[3];
      eskf_quat_to_dcm(before, R);
      eskf_dcm_to_euler(R, e);
      for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(eskf_get_state()->euler[k], e[k]);
    }
    // The roll grows 0.01 rad a step; the attitude after the step is ahead.
    float R[9], e[3];
    eskf_quat_to_dcm(eskf_get_state()->q, R);
    eskf_dcm_to_euler(R, e);
    EXPECT_NEAR(e[0] - eskf_get_state()->euler[0], 0.01f, 1e-4);
  });
}

TEST(EskfEuler, NinetyDegreePitchIsFinite) {
  // Rounding leaves R20 a hair past -1; the angles must stay finite.
  const float h = std::sqrt(0.5f);
  const float q[4] = {h, 0.0f, h, 0.0f};
  float R[9], e[3];
  eskf_quat_to_dcm(q, R);
  eskf_dcm_to_euler(R, e);
  EXPECT_NEAR(e[1], 1.5707963f, 1e-3);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_TRUE(std::isfinite(e[2]));
}

}  // namespace
