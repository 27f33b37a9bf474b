// Period error of the controller host's control loop with a controller
// loaded and running, joint states arriving at 500 Hz and the command
// published to a listener; plus the cost of the real-time buffer.
//
//   bench_controllerhost [--duration=<s>] [--rate=<hz>] [--cpu=<n>] [benchmark flags]
// --duration (default 30 s), --rate (default 500 Hz), --cpu (default -1: no
// pinning). Counters p50_us, p99_us, max_us: |measured period - 1/rate|.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/class_loader/register_macro.h"
#include "quor/os/quor.h"
#include "quor/robot_common/robot_controller.h"
#include "quor/tools/controllerhost/control_loop.h"
#include "quor/tools/controllerhost/robot_hardware.h"

namespace {

double g_duration = 30.0;
int g_rate = 500;
int g_cpu = -1;

// Update times of the probe controller, sized before the loop starts.
std::vector<int64_t> g_stamps;
std::atomic<size_t> g_count{0};

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

namespace quorbench {

// Writes every joint like a policy controller and stamps each update.
class LoopProbe : public quor::robot_common::RobotController {
 public:
  void update(const quor::Time&, const quor::Duration&) override {
    const size_t n = g_count.load(std::memory_order_relaxed);
    if (n < g_stamps.size()) {
      g_stamps[n] = monotonicNs();
      g_count.store(n + 1, std::memory_order_release);
    }
    auto state = robot_hw_->joint_state_buffer.readFromRT();
    auto imu = robot_hw_->imu_buffer.readFromRT();
    quor::controller_msgs::JointCmd& cmd = *robot_hw_->joint_cmd;
    for (uint32_t i = 0; i < cmd.na && i < state->na; ++i) {
      cmd.q[i] = state->q[i];
      cmd.kp[i] = 40.f;
      cmd.kd[i] = 1.f;
    }
  }
};

}  // namespace quorbench

QUOR_CLASS_LOADER_REGISTER_CLASS(quorbench::LoopProbe, quor::controller_interface::ControllerBase)

namespace {

namespace fs = std::filesystem;
namespace cm = quor::controller_manager_msgs;

// A listener for the command and a joint-state source at 500 Hz.
class Peers {
 public:
  Peers()
      : state_pub_("RobotStatePointFoot", quor::controller_msgs::JointState()),
        cmd_sub_("RobotCmdPointFoot", [this](const quor::controller_msgs::JointCmd&) { ++received; }) {
    quor::nh()->advertise(state_pub_, false, 50);
    quor::nh()->subscribe(cmd_sub_, false, false, -1);
    thread_ = std::thread([this] {
      quor::controller_msgs::JointState js;
      js.na = 8;
      js.q.assign(8, 0.1f);
      js.v.assign(8, 0.f);
      js.vd.assign(8, 0.f);
      js.tau.assign(8, 0.f);
      quor::Rate rate(500);
      while (!stop_) {
        state_pub_.publish(js);
        rate.sleep();
      }
    });
  }
  ~Peers() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<long> received{0};

 private:
  quor::Publisher state_pub_;
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_sub_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ControlLoopPeriodError(benchmark::State& st) {
  const fs::path dir = fs::temp_directory_path() / ("controllerhost_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "controllers.yaml").string();
  std::ofstream(file) << "quorcontrollers:\n  probe:\n    type: quorbench::LoopProbe\n";

  Peers peers;
  quor::controllerhost::RobotHardware hw("", "RobotStatePointFoot", "RobotCmdPointFoot");
  auto manager = std::make_unique<quor::controller_manager::ControllerManager>("/bench", &hw, file);
  if (!manager->loadController("probe")) {
    st.SkipWithError("cannot load the probe controller");
    return;
  }

  for (auto _ : st) {
    g_stamps.assign(static_cast<size_t>(g_duration * g_rate * 1.2) + 1000, 0);
    g_count = 0;
    std::atomic<bool> exited{false};
    std::thread loop([&] { quor::controllerhost::controlLoop(hw, *manager, g_rate, g_cpu, exited); });
    cm::SwitchControllerRequest req;
    cm::SwitchControllerResponse resp;
    req.start_controllers = {"probe"};
    req.strictness = cm::SwitchControllerRequest::STRICT;
    req.timeout = 3.0;
    manager->switchControllerSrv(req, resp);
    std::this_thread::sleep_for(std::chrono::duration<double>(g_duration));
    exited = true;
    loop.join();
    if (!resp.ok) {
      st.SkipWithError("the probe controller did not start");
      break;
    }
  }

  const size_t n = g_count.load(std::memory_order_acquire);
  const double expected_us = 1e6 / g_rate;
  std::vector<double> err;
  for (size_t i = 1; i < n; ++i) {
    const double period_us = (g_stamps[i] - g_stamps[i - 1]) / 1000.0;
    err.push_back(std::abs(period_us - expected_us));
  }
  st.counters["cycles"] = static_cast<double>(n);
  st.counters["p50_us"] = percentile(err, 0.50);
  st.counters["p99_us"] = percentile(err, 0.99);
  st.counters["max_us"] = err.empty() ? 0.0 : *std::max_element(err.begin(), err.end());
  st.counters["commands_received"] = static_cast<double>(peers.received.load());
  manager.reset();
  fs::remove_all(dir);
}

BENCHMARK(BM_ControlLoopPeriodError)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RealtimeBufferRead(benchmark::State& st) {
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::JointState> buf;
  auto msg = std::make_shared<const quor::controller_msgs::JointState>();
  for (auto _ : st) {
    buf.writeNonRT(msg);
    benchmark::DoNotOptimize(buf.readFromRT());
  }
}
BENCHMARK(BM_RealtimeBufferRead);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--duration=", 0) == 0) {
      g_duration = std::atof(a.c_str() + 11);
    } else if (a.rfind("--rate=", 0) == 0) {
      g_rate = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--cpu=", 0) == 0) {
      g_cpu = std::atoi(a.c_str() + 6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!(g_duration > 0.0) || g_rate < 1) {
    std::fprintf(stderr, "bench_controllerhost: --duration must be > 0 and --rate >= 1\n");
    return 1;
  }
  // A private graph and install root.
  const fs::path dir = fs::temp_directory_path() / ("controllerhost_bench_env_" + std::to_string(getpid()));
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "root" / "etc");
  setenv("QUOR_RUNTIME_DIR", (dir / "run").c_str(), 0);
  setenv("QUOR_ROOT", (dir / "root").c_str(), 0);
  if (!quor::init("controllerhost_bench", [] {}, 0, "127.0.0.1", true)) return 1;

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quor::shutdown();
  fs::remove_all(dir);
  return 0;
}
