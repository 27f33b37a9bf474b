// eskf_update cost (goal: under 10 us) and the latency from a measurement
// frame written to the simulated IMU's line to its "/ImuData" message.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "imu/imu_filter/src/eskf.h"

namespace {

using V3 = matrix::Vector3<float>;

struct Input {
  V3 w, a, m;
};

std::vector<Input> noisyStill(size_t n, float gyro_sigma, float acc_sigma) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, gyro_sigma), f(0.0f, acc_sigma);
  std::vector<Input> v(n);
  for (auto& s : v) {
    s.w = V3(0.002f + g(rng), -0.001f + g(rng), g(rng));
    s.a = V3(f(rng), f(rng), 9.80665f + f(rng));
    s.m = V3(0.25f, 0.0f, -0.4f);
  }
  return v;
}

// One filter step on a stream of noisy samples, after a warm-up.
void eskfUpdate(benchmark::State& state, float gyro_sigma, float acc_sigma, float dt) {
  const auto in = noisyStill(4096, gyro_sigma, acc_sigma);
  eskf_init();
  for (size_t i = 0; i < 1000; ++i) eskf_update(in[i].w, in[i].a, in[i].m, dt);
  size_t k = 0;
  for (auto _ : state) {
    const Input& s = in[k++ & 4095];
    eskf_update(s.w, s.a, s.m, dt);
    benchmark::DoNotOptimize(eskf_get_state()->q[0]);
  }
}

// Still IMU: every call runs the prediction and the heading hold, every
// 10th also the three zero-velocity updates (dt 5 ms).
BENCHMARK_CAPTURE(eskfUpdate, still, 0.001f, 0.02f, 0.005f);
// Worst case: dt 20 ms, so the zero-velocity update (three scalar updates)
// runs on most calls while the heading hold also fuses.
BENCHMARK_CAPTURE(eskfUpdate, zupt_most_calls, 0.001f, 0.02f, 0.02f);
// Moving IMU: prediction and the detectors, no heading hold.
BENCHMARK_CAPTURE(eskfUpdate, moving, 0.5f, 3.0f, 0.005f);

}  // namespace

#ifdef IMU_BENCH_LATENCY
#include <controller_msgs/IMUData.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "quor/os/quor.h"
#include "sim/imu_sim/frame.h"
#include "sim/imu_sim/motion.h"
#include "sim/imu_sim/pty_device.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::mutex g_m;
std::condition_variable g_cv;
uint64_t g_received = 0;

// imu_filter on a simulated IMU line, in a private runtime folder.
class LatencyRig {
 public:
  bool start() {
    char tmpl[] = "/tmp/bench_imu_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root_ = tmpl;
    fs::create_directories(root_ / "run");
    setenv("QUOR_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("QUOR_ROOT", (root_ / "install").c_str(), 1);
    // PATH holds only an empty folder: no setserial of the machine runs.
    fs::create_directories(root_ / "stubbin");
    setenv("PATH", (root_ / "stubbin").c_str(), 1);
    if (!quor::init("bench_imu", {}, 0, "127.0.0.1", true)) return false;
    sub_ = std::make_unique<quor::Subscriber<quor::controller_msgs::IMUData>>(
        "/ImuData", [](const std::shared_ptr<const quor::controller_msgs::IMUData>&) {
          std::lock_guard<std::mutex> lock(g_m);
          ++g_received;
          g_cv.notify_all();
        });
    quor::nh()->subscribe(*sub_, false, true, -1);
    dev_ = std::make_unique<imusim::PtyDevice>((root_ / "imu").string());

    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    const std::string prog = (fs::path(self).parent_path() / "imu_filter").string();
    const std::string link = (root_ / "imu").string();
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("-d"), const_cast<char*>(link.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!dev_->readerPresent() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Warm up until frames come through (publishers exist and are linked).
    for (int i = 0; i < 200 && received() < 20; ++i) sendAndWait();
    return received() >= 20;
  }

  ~LatencyRig() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    sub_.reset();
    dev_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static uint64_t received() {
    std::lock_guard<std::mutex> lock(g_m);
    return g_received;
  }

  // Writes one frame and waits for its "/ImuData"; seconds, or -1 on timeout.
  double sendAndWait() {
    motion_.fill(seq_ * 0.005, sample_);
    sample_.counter = static_cast<uint16_t>(seq_);
    sample_.time = static_cast<uint32_t>(seq_ * 50);
    ++seq_;
    const std::vector<uint8_t> frame = imusim::measurement_frame(sample_);
    std::unique_lock<std::mutex> lock(g_m);
    const uint64_t before = g_received;
    const auto t0 = Clock::now();
    if (!dev_->writeAll(frame.data(), frame.size())) return -1.0;
    if (!g_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return g_received > before; })) return -1.0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  std::unique_ptr<imusim::PtyDevice> dev_;
  std::unique_ptr<quor::Subscriber<quor::controller_msgs::IMUData>> sub_;
  imusim::Motion motion_;
  imusim::Sample sample_;
  uint64_t seq_ = 1;
};

// One frame at a time, 5 ms apart (a 200 Hz IMU): write to the line, then
// the node's read, filter step and three publications, then delivery here.
std::unique_ptr<LatencyRig> g_rig;

void BM_FrameToImuData(benchmark::State& state) {
  if (!g_rig) {
    g_rig = std::make_unique<LatencyRig>();
    if (!g_rig->start()) {
      state.SkipWithError("imu_filter did not come up on the simulated line");
      return;
    }
  }
  std::vector<double> lat;
  for (auto _ : state) {
    const double s = g_rig->sendAndWait();
    if (s < 0) {
      state.SkipWithError("frame lost");
      break;
    }
    state.SetIterationTime(s);
    lat.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2] * 1e6;
    state.counters["p99_us"] = lat[lat.size() * 99 / 100] * 1e6;
    state.counters["max_us"] = lat.back() * 1e6;
  }
}
BENCHMARK(BM_FrameToImuData)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Stops imu_filter and removes the temp folder while the node still runs.
void stopLatencyRig() { g_rig.reset(); }
#else
void stopLatencyRig() {}
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  stopLatencyRig();
  benchmark::Shutdown();
  return 0;
}
