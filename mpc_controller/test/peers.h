#pragma once
// The robot's side of mpc_controller for process tests: joint states and
// IMU samples at 1 kHz, odometry, joystick and high-level commands at
// 100 Hz when set, diagnostics on demand.
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <controller_msgs/HighLevelCmdPointFoot.h>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <nav_msgs/Odometry.h>
#include <sensor_msgs/Joy.h>

#include "quor/os/quor.h"

namespace mpctest {

class Peers {
 public:
  Peers()
      : state_pub_("RobotStatePointFoot", quor::controller_msgs::JointState()),
        imu_pub_("/ImuData", quor::controller_msgs::IMUData()),
        odom_pub_("/Odometry", quor::nav_msgs::Odometry()),
        joy_pub_("/joystick", quor::sensor_msgs::Joy()),
        high_pub_("HighLevelCmdPointFoot", quor::controller_msgs::HighLevelCmdPointFoot()),
        diag_pub_("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue()) {
    for (auto* p : {&state_pub_, &imu_pub_, &odom_pub_, &joy_pub_, &high_pub_}) quor::nh()->advertise(*p, false, 50);
    quor::nh()->advertise(diag_pub_, false, 10);
    state_.na = 6;
    state_.q.assign(6, 0.f);
    state_.v.assign(6, 0.f);
    state_.vd.assign(6, 0.f);
    state_.tau.assign(6, 0.f);
    imu_.quat = {1, 0, 0, 0};
    imu_.acc = {0, 0, 9.81};
    thread_ = std::thread([this] { run(); });
  }
  ~Peers() {
    stop_ = true;
    thread_.join();
  }

  void setJoints(const std::vector<float>& q) {
    std::lock_guard<std::mutex> l(m_);
    state_.q = q;
    state_.v.assign(q.size(), 0.f);
    state_.tau.assign(q.size(), 0.f);
    state_.vd.assign(q.size(), 0.f);
  }
  void setImuQuat(double w, double x, double y, double z) {
    std::lock_guard<std::mutex> l(m_);
    imu_.quat = {w, x, y, z};
  }
  void setOdometry(double x, double y) {
    std::lock_guard<std::mutex> l(m_);
    quor::nav_msgs::Odometry o;
    o.pose.pose.position.x = x;
    o.pose.pose.position.y = y;
    o.pose.pose.orientation.w = 1;
    odom_ = o;
  }
  void setJoy(const std::vector<float>& axes) {
    std::lock_guard<std::mutex> l(m_);
    quor::sensor_msgs::Joy j;
    j.axes = axes;
    j.buttons.assign(18, 0);
    joy_ = j;
  }
  void setHighLevel(float vx, float vy, float vyaw) {
    std::lock_guard<std::mutex> l(m_);
    quor::controller_msgs::HighLevelCmdPointFoot h;
    h.vxCmd = vx;
    h.vyCmd = vy;
    h.vyawCmd = vyaw;
    high_ = h;
  }
  void diag(const std::string& name, int code, int level) {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.header.stamp = quor::Time::now();
    d.name = name;
    d.code = code;
    d.level = level;
    d.message = "test";
    diag_pub_.publish(d);
  }
  // True once a program listens to the diagnostics.
  bool diagnosticsWatched(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (diag_pub_.getNumSubscribers() < 1) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (long k = 0; !stop_; ++k) {
      {
        std::lock_guard<std::mutex> l(m_);
        state_.header.stamp = quor::Time::now();
        state_pub_.publish(state_);
        imu_pub_.publish(imu_);
        if (k % 10 == 0) {
          if (odom_) odom_pub_.publish(*odom_);
          if (joy_) joy_pub_.publish(*joy_);
          if (high_) high_pub_.publish(*high_);
        }
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }

  quor::Publisher state_pub_, imu_pub_, odom_pub_, joy_pub_, high_pub_, diag_pub_;
  std::mutex m_;
  quor::controller_msgs::JointState state_;
  quor::controller_msgs::IMUData imu_;
  std::optional<quor::nav_msgs::Odometry> odom_;
  std::optional<quor::sensor_msgs::Joy> joy_;
  std::optional<quor::controller_msgs::HighLevelCmdPointFoot> high_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mpctest
