// pointfoot_plant_sim: the six leg joints of the point-foot robot as a plant
// for controller tests. Each joint has a constant inertia and viscous
// damping and is driven the way the drives apply a joint command:
//   tau = kp (q* - q) + kd (v* - v) + tau*.
// Both feet carry the body's static weight, tau_load = J_foot^T (0, 0, m g / 2)
// with the body held level and fixed; the plant models no balancing, no
// falling and no foot slip. Joints rest (held where they are) until the
// first usable command arrives, as on a stand, and stop at their limits.
//
//   pointfoot_plant_sim --urdf FILE [--height H] [--mass M] [--inertia I]
//                       [--damping B] [--rate HZ]
// --height: start with each foot H metres below the base, under its hip.
// Publishes "RobotStatePointFoot" and "/ImuData" (level, at rest); reads
// "RobotCmdPointFoot" (a command with na != 6, short arrays or a non-finite
// value is ignored and counted). Prints "READY" once publishing.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

#include "quor/os/quor.h"
#include "rigidbody/rigidbody.h"

namespace {

const char* const kJoints[6] = {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint",
                                "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"};
const char* const kFeet[2] = {"foot_L_Link", "foot_R_Link"};

std::atomic<bool> g_stop{false};

struct Command {
  double q[6] = {}, v[6] = {}, tau[6] = {}, kp[6] = {}, kd[6] = {};
  bool valid = false;
};

std::mutex g_cmd_mutex;
Command g_cmd;
std::atomic<long> g_ignored{0};

bool usable(const quor::controller_msgs::JointCmd& c) {
  if (c.na != 6 || c.q.size() < 6 || c.v.size() < 6 || c.tau.size() < 6 || c.kp.size() < 6 || c.kd.size() < 6)
    return false;
  for (int j = 0; j < 6; ++j)
    if (!std::isfinite(c.q[j]) || !std::isfinite(c.v[j]) || !std::isfinite(c.tau[j]) || !std::isfinite(c.kp[j]) ||
        !std::isfinite(c.kd[j]))
      return false;
  return true;
}

struct Plant {
  rbd::Model model;
  rbd::Data data;
  int iq[6] = {}, iv[6] = {};
  rbd::FrameIndex feet[2] = {};
  double mass = 0;

  Eigen::VectorXd full(const double q[6]) const {
    Eigen::VectorXd qf = Eigen::VectorXd::Zero(model.nq);
    for (int j = 0; j < 6; ++j) qf[iq[j]] = q[j];
    return qf;
  }
  // Foot positions in the base frame and their linear Jacobians over the six joints.
  void feetAt(const double q[6], Eigen::Vector3d p[2], Eigen::Matrix<double, 3, 6> J[2]) {
    const Eigen::VectorXd qf = full(q);
    rbd::forwardKinematics(model, data, qf);
    rbd::computeJointJacobians(model, data);
    rbd::Matrix6x Jf;
    for (int leg = 0; leg < 2; ++leg) {
      p[leg] = rbd::updateFramePlacement(model, data, feet[leg]).translation();
      rbd::getFrameJacobian(model, data, feet[leg], rbd::LOCAL_WORLD_ALIGNED, Jf);
      for (int j = 0; j < 6; ++j) J[leg].col(j) = Jf.block<3, 1>(0, iv[j]);
    }
  }
};

double arg(int argc, char** argv, const char* name, double def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  return def;
}
std::string sarg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string urdf = sarg(argc, argv, "--urdf");
  if (urdf.empty()) {
    std::fprintf(stderr, "usage: pointfoot_plant_sim --urdf FILE [--height H] [--mass M] [--inertia I] "
                         "[--damping B] [--rate HZ]\n");
    return 2;
  }
  Plant plant;
  try {
    rbd::buildModel(urdf, rbd::RootJoint::None, plant.model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pointfoot_plant_sim: %s\n", e.what());
    return 1;
  }
  plant.data = rbd::Data(plant.model);
  for (int j = 0; j < 6; ++j) {
    const auto id = plant.model.getJointId(kJoints[j]);
    if (id >= static_cast<std::size_t>(plant.model.njoints)) {
      std::fprintf(stderr, "pointfoot_plant_sim: no joint %s\n", kJoints[j]);
      return 1;
    }
    plant.iq[j] = plant.model.idx_qs[id];
    plant.iv[j] = plant.model.idx_vs[id];
  }
  for (int leg = 0; leg < 2; ++leg) {
    plant.feet[leg] = plant.model.getBodyId(kFeet[leg]);
    if (plant.feet[leg] >= static_cast<std::size_t>(plant.model.nframes)) {
      std::fprintf(stderr, "pointfoot_plant_sim: no body %s\n", kFeet[leg]);
      return 1;
    }
  }
  // The whole robot's mass (a fixed-base model leaves the base link out).
  double total = 0;
  {
    rbd::Model whole;
    rbd::buildModel(urdf, rbd::RootJoint::FreeFlyer, whole);
    total = rbd::computeTotalMass(whole);
  }
  plant.mass = arg(argc, argv, "--mass", total);
  const double inertia = arg(argc, argv, "--inertia", 0.05);
  const double damping = arg(argc, argv, "--damping", 0.05);
  const double rate = arg(argc, argv, "--rate", 1000.0);
  const double height = arg(argc, argv, "--height", 0.0);
  const double g = 9.81;

  double q[6] = {0, 0, 0, 0, 0, 0}, v[6] = {0, 0, 0, 0, 0, 0}, tauMotor[6] = {0, 0, 0, 0, 0, 0};
  Eigen::Vector3d p[2];
  Eigen::Matrix<double, 3, 6> J[2];
  if (height > 0) {
    // Start posture: each foot `height` below the base, under where it hangs
    // at zero (Gauss-Newton from a bent knee).
    plant.feetAt(q, p, J);
    Eigen::Vector3d target[2] = {p[0], p[1]};
    for (int leg = 0; leg < 2; ++leg) target[leg].z() = -height;
    q[1] = q[4] = 0.6;
    q[2] = q[5] = 1.2;
    for (int it = 0; it < 100; ++it) {
      plant.feetAt(q, p, J);
      for (int leg = 0; leg < 2; ++leg) {
        Eigen::Matrix3d Jl = J[leg].block<3, 3>(0, 3 * leg);
        Eigen::Vector3d dq = Jl.colPivHouseholderQr().solve(target[leg] - p[leg]);
        for (int k = 0; k < 3; ++k) q[3 * leg + k] += dq[k];
      }
    }
    plant.feetAt(q, p, J);
    std::fprintf(stderr, "pointfoot_plant_sim: start height %.4f m\n", -0.5 * (p[0].z() + p[1].z()));
  }

  std::signal(SIGPIPE, SIG_IGN);
  if (!quor::init("pointfoot_plant_sim", [] { g_stop = true; quor::shutdown(); }, 0, "127.0.0.1", true)) {
    std::fprintf(stderr, "pointfoot_plant_sim: cannot join the middleware\n");
    return 1;
  }
  quor::Publisher state_pub("RobotStatePointFoot", quor::controller_msgs::JointState());
  quor::Publisher imu_pub("/ImuData", quor::controller_msgs::IMUData());
  quor::Subscriber<quor::controller_msgs::JointCmd> cmd_sub(
      "RobotCmdPointFoot", [](const quor::controller_msgs::JointCmd& c) {
        if (!usable(c)) {
          ++g_ignored;
          return;
        }
        std::lock_guard<std::mutex> lock(g_cmd_mutex);
        for (int j = 0; j < 6; ++j) {
          g_cmd.q[j] = c.q[j];
          g_cmd.v[j] = c.v[j];
          g_cmd.tau[j] = c.tau[j];
          g_cmd.kp[j] = c.kp[j];
          g_cmd.kd[j] = c.kd[j];
        }
        g_cmd.valid = true;
      });
  quor::nh()->advertise(state_pub, false, 50);
  quor::nh()->advertise(imu_pub, false, 50);
  quor::nh()->subscribe(cmd_sub, false, false, -1);
  std::cout << "pointfoot_plant_sim: joints only; the body is held level and models no balancing" << std::endl;
  std::cout << "READY" << std::endl;

  quor::controller_msgs::JointState js;
  js.na = 6;
  js.names.assign(kJoints, kJoints + 6);
  js.q.assign(6, 0.f);
  js.v.assign(6, 0.f);
  js.vd.assign(6, 0.f);
  js.tau.assign(6, 0.f);
  quor::controller_msgs::IMUData imu;
  imu.quat = {1.0, 0.0, 0.0, 0.0};
  imu.acc = {0.0, 0.0, g};

  const long period_ns = static_cast<long>(1e9 / (rate > 0 ? rate : 1000.0));
  const int substeps = 10;
  const double h = period_ns * 1e-9 / substeps;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_stop) {
    Command c;
    {
      std::lock_guard<std::mutex> lock(g_cmd_mutex);
      c = g_cmd;
    }
    if (c.valid) {
      for (int s = 0; s < substeps; ++s) {
        plant.feetAt(q, p, J);
        Eigen::Matrix<double, 6, 1> load = Eigen::Matrix<double, 6, 1>::Zero();
        for (int leg = 0; leg < 2; ++leg) load += J[leg].transpose() * Eigen::Vector3d(0, 0, 0.5 * plant.mass * g);
        for (int j = 0; j < 6; ++j) {
          tauMotor[j] = c.kp[j] * (c.q[j] - q[j]) + c.kd[j] * (c.v[j] - v[j]) + c.tau[j];
          const double acc = (tauMotor[j] + load[j] - damping * v[j]) / inertia;
          v[j] += h * acc;
          q[j] += h * v[j];
          const int i = plant.iq[j];
          if (q[j] < plant.model.lowerPositionLimit[i] || q[j] > plant.model.upperPositionLimit[i]) {
            q[j] = std::max(plant.model.lowerPositionLimit[i], std::min(plant.model.upperPositionLimit[i], q[j]));
            v[j] = 0;
          }
        }
      }
    }
    for (int j = 0; j < 6; ++j) {
      js.q[j] = static_cast<float>(q[j]);
      js.v[j] = static_cast<float>(v[j]);
      js.tau[j] = static_cast<float>(tauMotor[j]);
    }
    js.header.stamp = quor::Time::now();
    imu.header.stamp = js.header.stamp;
    state_pub.publish(js);
    imu_pub.publish(imu);

    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  if (g_ignored > 0) std::fprintf(stderr, "pointfoot_plant_sim: %ld unusable commands ignored\n", g_ignored.load());
  return 0;
}
