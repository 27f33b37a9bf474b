// joint_probe [--topic T] SECONDS: listens to the joint states of the running
// robot for SECONDS (or until SIGTERM / SIGINT) and then prints one line per
// joint, "<index> <min q> <max q> <max |v|>", after a first line "states
// <count>". For the walk-through test: do the joints move under the
// commands? Exit status 1 when no state came.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <controller_msgs/JointState.h>

#include "quor/os/quor.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string topic = "RobotStatePointFoot";
  double seconds = -1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--topic" && i + 1 < argc) {
      topic = argv[++i];
    } else {
      char* end = nullptr;
      seconds = std::strtod(argv[i], &end);
      if (!end || *end || !(seconds > 0.0) || seconds > 3600.0) seconds = -1.0;
    }
  }
  if (seconds <= 0.0) {
    std::fprintf(stderr, "usage: joint_probe [--topic T] SECONDS (0 < SECONDS <= 3600)\n");
    return 2;
  }
  if (!quor::init("joint_probe_" + std::to_string(getpid()), [] {}, 0, "127.0.0.1", true)) {
    std::fprintf(stderr, "joint_probe: cannot join the robot's graph\n");
    return 1;
  }
  std::mutex mu;
  std::vector<double> lo, hi, vmax;
  long count = 0;
  quor::Subscriber<quor::controller_msgs::JointState> sub(
      topic, [&](const std::shared_ptr<const quor::controller_msgs::JointState>& m) {
        std::lock_guard<std::mutex> lock(mu);
        const size_t n = std::min(m->q.size(), m->v.size());
        if (lo.size() < n) {
          lo.resize(n, INFINITY);
          hi.resize(n, -INFINITY);
          vmax.resize(n, 0.0);
        }
        for (size_t j = 0; j < n; ++j) {
          const double q = m->q[j], v = m->v[j];
          if (!std::isfinite(q) || !std::isfinite(v)) continue;
          lo[j] = std::min(lo[j], q);
          hi[j] = std::max(hi[j], q);
          vmax[j] = std::max(vmax[j], std::fabs(v));
        }
        ++count;
      });
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  quor::nh()->subscribe(sub, false, false, -1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quor::shutdown();
  std::lock_guard<std::mutex> lock(mu);
  std::printf("states %ld\n", count);
  for (size_t j = 0; j < lo.size(); ++j) std::printf("%zu %.4f %.4f %.4f\n", j, lo[j], hi[j], vmax[j]);
  return count > 0 ? 0 : 1;
}
