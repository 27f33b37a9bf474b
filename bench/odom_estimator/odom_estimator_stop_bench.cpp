// Time from SIGTERM to the exit of odom_estimator while it is fed at 200 Hz,
// over several starts. Goal: every stop within 1 s.
//   bench_odom_estimator_stop [runs]   (default 10; run from the build tree)
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointState.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/testing/proc.h"
#include "platform/rigidbody/test/test_models.h"
#include "quor/os/quor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  quortest::TempDir root;
  const fs::path dir = root.path();
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "install" / "etc");
  fs::create_directories(dir / "imptdata");
  std::ofstream(dir / "install" / "etc" / "robot.urdf") << rbd_test::wheelLegUrdf();
  std::ofstream(dir / "install" / "etc" / "odometry_configure.yaml")
      << "running_model: false\nopen_rolling_contact: true\nwheelRadius: 0.127\n";
  std::ofstream(dir / "imptdata" / "sn.yaml") << "sn: \"WF_KEST1A_0001\"\n";
  setenv("QUOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("QUOR_ROOT", (dir / "install").c_str(), 1);
  setenv("QUOR_IMPTDATA", (dir / "imptdata").c_str(), 1);
  if (!std::getenv("QUOR_BUILD_DIR")) setenv("QUOR_BUILD_DIR", ".", 1);
  if (!quor::init("odom_estimator_stop_bench", {}, 0, "127.0.0.1", true)) return 1;

  quor::controller_msgs::IMUData imu;
  imu.quat[0] = 1.0;
  imu.acc[2] = 9.81;
  quor::controller_msgs::JointState joints;
  joints.q = {0.0f, 0.4f, 0.8f, 1.0f, 0.0f, -0.4f, -0.8f, -2.0f};
  joints.v.assign(8, 0.0f);
  joints.na = 8;
  quor::Publisher imu_pub("/ImuData", imu), joint_pub("RobotStatePointFoot", joints);
  quor::nh()->advertise(imu_pub, false, 50);
  quor::nh()->advertise(joint_pub, false, 50);
  std::atomic<bool> run{true};
  std::thread feeder([&] {
    auto next = Clock::now();
    while (run) {
      imu.header.stamp = quor::Time::now();
      imu_pub.publish(imu);
      joint_pub.publish(joints);
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    quortest::Proc node({quortest::buildBin("odom_estimator")}, {"QUOR_LOG_SCREEN=1"});
    const auto up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < up && (imu_pub.getNumSubscribers() == 0 || joint_pub.getNumSubscribers() == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // running and publishing
    const auto t0 = Clock::now();
    node.kill(SIGTERM);
    if (!node.waitExit(30)) {
      std::fprintf(stderr, "run %d: no exit within 30 s\n%s", i, node.text().c_str());
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The next node must not see this one's subscriptions.
    while (imu_pub.getNumSubscribers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run = false;
  feeder.join();
  quor::shutdown();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("odom_estimator stop after SIGTERM, %zu runs: p50 %.1f ms  max %.1f ms (goal: within 1000 ms)\n",
              ms.size(), ms[ms.size() / 2], ms.back());
  return ms.back() <= 1000.0 ? 0 : 1;
}
