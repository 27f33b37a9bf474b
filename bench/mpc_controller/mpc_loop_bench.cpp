// Cycle period and loop body time of mpc_controller's 1 kHz loop, the
// program itself run in this process with a measuring hook.
//
//   QUOR_ROOT=<src>/config QUOR_IMPTDATA=<src>/config/imptdata
//   build/bin/bench_mpc_controller [--seconds 30] [--flood]
//
// (libOrvelLib reads the parameter file while the program loads, so the
// two variables must be set on the command line.) A feeder process (this
// program again, with --feed RATE) publishes joint states, IMU samples,
// high-level commands, odometry and joystick messages: at 1 kHz (joint
// state and IMU only) normally, at 10 kHz on all five with --flood.
// Prints p50, p99 and max of the cycle period and of the loop body, and the
// cycles whose period exceeded 2 ms, and the time from the exit request
// (what SIGTERM raises) to the program's return: goal within 200 ms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <controller_msgs/HighLevelCmdPointFoot.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointState.h>
#include <nav_msgs/Odometry.h>
#include <sensor_msgs/Joy.h>

#include "program.h"
#include "quor/os/quor.h"
#include "topics.h"

namespace {

std::atomic<bool> g_feed_stop{false};

int feed(double rate, bool all) {
  quor::init("mpc_bench_feeder", [] { g_feed_stop = true; quor::shutdown(); }, 0, "127.0.0.1", true);
  quor::Publisher js_pub("RobotStatePointFoot", quor::controller_msgs::JointState());
  quor::Publisher imu_pub("/ImuData", quor::controller_msgs::IMUData());
  quor::Publisher hl_pub("HighLevelCmdPointFoot", quor::controller_msgs::HighLevelCmdPointFoot());
  quor::Publisher odom_pub("/Odometry", quor::nav_msgs::Odometry());
  quor::Publisher joy_pub("/joystick", quor::sensor_msgs::Joy());
  for (auto* p : {&js_pub, &imu_pub, &hl_pub, &odom_pub, &joy_pub}) quor::nh()->advertise(*p, false, 50);
  quor::controller_msgs::JointState js;
  js.na = 6;
  js.q = {0.0f, 0.16f, 0.42f, 0.0f, 0.16f, 0.42f};
  js.v.assign(6, 0.f);
  js.vd.assign(6, 0.f);
  js.tau.assign(6, 0.f);
  quor::controller_msgs::IMUData imu;
  imu.quat = {1, 0, 0, 0};
  quor::controller_msgs::HighLevelCmdPointFoot hl;
  quor::nav_msgs::Odometry odom;
  odom.pose.pose.orientation.w = 1;
  quor::sensor_msgs::Joy joy;
  joy.axes.assign(4, 0.f);
  joy.buttons.assign(18, 0);
  const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 / rate));
  auto next = std::chrono::steady_clock::now();
  while (!g_feed_stop) {
    js.header.stamp = quor::Time::now();
    js_pub.publish(js);
    imu_pub.publish(imu);
    if (all) {
      hl_pub.publish(hl);
      odom_pub.publish(odom);
      joy_pub.publish(joy);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

double pct(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  bool flood = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--feed") && i + 2 < argc) return feed(std::atof(argv[i + 1]), !std::strcmp(argv[i + 2], "all"));
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--flood")) flood = true;
  }
  const pid_t feeder = fork();
  if (feeder == 0) {
    execl("/proc/self/exe", argv[0], "--feed", flood ? "10000" : "1000", flood ? "all" : "state", (char*)nullptr);
    _exit(127);
  }

  std::vector<std::int64_t> body, period;
  body.reserve(static_cast<size_t>(seconds * 1100));
  period.reserve(static_cast<size_t>(seconds * 1100));
  const std::int64_t warmup = 500;  // cycles left out: start-up
  std::int64_t cycles = 0;
  const std::int64_t total = warmup + static_cast<std::int64_t>(seconds * 1000);
  LoopHooks hooks;
  std::chrono::steady_clock::time_point asked;
  hooks.onCycle = [&](std::int64_t b, std::int64_t p) {
    if (++cycles > warmup) {
      body.push_back(b);
      period.push_back(p);
    }
    if (cycles == total) asked = std::chrono::steady_clock::now();
    if (cycles >= total) exitrequest = true;
  };
  const int rc = runController(&hooks);
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  kill(feeder, SIGTERM);
  waitpid(feeder, nullptr, 0);
  if (rc != 0) return rc;

  long over = 0;
  for (auto p : period) over += p > 2000000;
  std::printf("mpc_controller loop, %s, %zu cycles\n", flood ? "10 kHz flood on every input topic" : "1 kHz joint state and IMU",
              period.size());
  std::printf("  period us: p50 %.1f  p99 %.1f  max %.1f  overruns (> 2 ms) %ld\n", pct(period, 0.5) / 1e3,
              pct(period, 0.99) / 1e3, pct(period, 1.0) / 1e3, over);
  std::printf("  body   us: p50 %.1f  p99 %.1f  max %.1f\n", pct(body, 0.5) / 1e3, pct(body, 0.99) / 1e3,
              pct(body, 1.0) / 1e3);
  std::printf("  stop after the exit request: %.1f ms (goal: within 200 ms)\n", stop_ms);
  return 0;
}
