// Cross-check of the whole estimator step against an independent numpy
// reference (golden_reference.py): each scenario runs the estimator over
// synthetic steps and dumps, per step, its inputs, the per-leg kinematic
// quantities of the rigid-body model (wheel position, velocity and angular
// velocity, abad rotation) and everything it produced; the reference
// recomputes the filter, the conditioning, the status and the odometry from
// the inputs and the kinematics and compares to 1e-9.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "odom_estimator/src/estimator.h"
#include "platform/rigidbody/test/test_models.h"
#include "robotkit/attitude.h"

using odom_estimator::DataSets;
using odom_estimator::Estimator;

namespace {

std::string sourceDir() {
  const char* s = std::getenv("QUOR_SOURCE_DIR");
  return s ? s : ".";
}

struct Scenario {
  const char* name;
  int steps;
  bool rolling;
  bool staticAnalysis;
  bool compare;
  bool quiet;          // a still IMU with tiny changes: the bias adaptation engages
  bool customParams;   // noise parameters unlike the defaults
};

class Json {
 public:
  Json& key(const char* k) {
    sep();
    s_ << '"' << k << "\":";
    first_ = true;
    return *this;
  }
  template <class V>
  Json& arr(const V& v, int n) {
    s_ << '[';
    for (int i = 0; i < n; ++i) {
      if (i) s_ << ',';
      num(static_cast<double>(v[i]));
    }
    s_ << ']';
    first_ = false;
    return *this;
  }
  Json& mat(const Eigen::MatrixXd& m) {  // row by row
    s_ << '[';
    for (int r = 0; r < m.rows(); ++r)
      for (int c = 0; c < m.cols(); ++c) {
        if (r || c) s_ << ',';
        num(m(r, c));
      }
    s_ << ']';
    first_ = false;
    return *this;
  }
  Json& val(double v) {
    num(v);
    first_ = false;
    return *this;
  }
  Json& open() {
    sep();
    s_ << '{';
    first_ = true;
    return *this;
  }
  Json& close() {
    s_ << '}';
    first_ = false;
    return *this;
  }
  std::string str() const { return s_.str(); }

 private:
  void sep() {
    if (!first_) s_ << ',';
  }
  void num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    s_ << buf;
  }
  std::ostringstream s_;
  bool first_ = true;
};

std::string runScenario(const Scenario& sc, const std::string& path) {
  DataSets ds;
  rbd::buildModelFromXML(rbd_test::wheelLegUrdf(), rbd::RootJoint::TranslationZYX, ds.robotModelData.model);
  ds.robotModelData.data = rbd::Data(ds.robotModelData.model);
  if (!odom_estimator::lookupModelIds(ds.robotModelData).empty()) return "model";
  Estimator est(&ds.robotModelData, &ds.estimatedState, &ds);
  est.setTransformSink([](const quor::geometry_msgs::TransformStamped&) {});
  est.Left_Wheel_scale_weight = 0.01;  // as the configuration reader leaves it
  est.open_static_observation_analysis = sc.staticAnalysis;
  est.compare_estimate_tajectory = sc.compare;
  if (sc.customParams) {
    est.wheel_radius_ = 0.11;
    est.imuProcessNoisePosition = 0.03;
    est.imuProcessNoiseVelocity = 0.02;
    est.footProcessNoisePosition = 0.004;
    est.footSensorNoisePosition = 0.07;
    est.footSensorNoiseVelocity = 0.2;
    est.foot_height_sensor_noise = 0.009;
    est.Right_Wheel_scale_weight = 0.7;
    est.Left_Wheel_scale_weight = 0.3;
    est.drop_start_frame_count = 9;
  }

  std::ofstream out(path);
  Json head;
  head.open()
      .key("rolling").val(sc.rolling)
      .key("static").val(sc.staticAnalysis)
      .key("compare").val(sc.compare)
      .key("r").val(est.wheel_radius_)
      .key("imuProcessNoisePosition").val(est.imuProcessNoisePosition)
      .key("imuProcessNoiseVelocity").val(est.imuProcessNoiseVelocity)
      .key("footProcessNoisePosition").val(est.footProcessNoisePosition)
      .key("footSensorNoisePosition").val(est.footSensorNoisePosition)
      .key("footSensorNoiseVelocity").val(est.footSensorNoiseVelocity)
      .key("foot_height_sensor_noise").val(est.foot_height_sensor_noise)
      .key("Right_Wheel_scale_weight").val(est.Right_Wheel_scale_weight)
      .key("Left_Wheel_scale_weight").val(est.Left_Wheel_scale_weight)
      .key("drop").val(est.drop_start_frame_count)
      .key("T_e").mat(est.T_extern_markset_to_imu)
      .close();
  out << head.str() << "\n";

  std::mt19937 rng(sc.name[0] * 131 + sc.steps);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double base[8] = {0.05, 0.4, 0.8, 0.0, -0.05, -0.4, -0.8, 0.0};
  for (int s = 0; s < sc.steps; ++s) {
    const double t = 0.01 * s;
    Eigen::Vector3d zyx, gyro, acc;
    double q[8], v[8];
    if (sc.quiet) {
      zyx << 0.3, 0.02, -0.01;
      gyro << 0.001 + 1e-4 * noise(rng), -0.002 + 1e-4 * noise(rng), 1e-4 * noise(rng);
      acc = robotkit::getRotationMatrixFromZyxEulerAngles(zyx).transpose() * Eigen::Vector3d(0, 0, 9.81);
      for (int i = 0; i < 3; ++i) acc(i) += 1e-4 * noise(rng);
      for (int j = 0; j < 8; ++j) {
        q[j] = base[j] + 1e-4 * noise(rng);
        v[j] = 1e-3 * noise(rng);
      }
    } else {
      zyx << 0.8 * std::sin(0.7 * t) + 0.2, 0.25 * std::sin(1.3 * t + 0.4), 0.2 * std::cos(0.9 * t);
      gyro << 0.3 * std::sin(2.1 * t) + 0.05 * noise(rng), 0.4 * std::cos(1.7 * t) + 0.05 * noise(rng),
          0.2 + 0.05 * noise(rng);
      acc << 0.8 * std::sin(3 * t) + 0.1 * noise(rng), 0.5 * std::cos(2 * t) + 0.1 * noise(rng),
          9.81 + 0.3 * std::sin(5 * t) + 0.1 * noise(rng);
      for (int j = 0; j < 8; ++j) {
        const double amp = (j % 4 == 3) ? 0.0 : 0.2;
        q[j] = base[j] + amp * std::sin((1.0 + 0.3 * j) * t) + 0.01 * noise(rng);
        v[j] = (j % 4 == 3) ? (j == 3 ? 8.0 : -7.5) * std::sin(0.5 * t) + 0.2 * noise(rng)
                            : amp * (1.0 + 0.3 * j) * std::cos((1.0 + 0.3 * j) * t) + 0.05 * noise(rng);
      }
    }
    const Eigen::Quaterniond quat = Eigen::AngleAxisd(zyx(0), Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(zyx(1), Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(zyx(2), Eigen::Vector3d::UnitX());
    ds.imuData.quat = {quat.w(), quat.x(), quat.y(), quat.z()};
    ds.imuData.gyro = {gyro(0), gyro(1), gyro(2)};
    ds.imuData.acc = {acc(0), acc(1), acc(2)};
    for (int j = 0; j < 8; ++j) {
      ds.jointState.q[j] = static_cast<float>(q[j]);
      ds.jointState.v[j] = static_cast<float>(v[j]);
    }
    Json line;
    line.open();
    // Motion-capture poses: a few before and during the reference steps.
    if (sc.compare && (s % 3 == 0 || s < 3)) {
      const Eigen::Quaterniond gq = Eigen::AngleAxisd(0.5 + 0.1 * std::sin(t), Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(0.1 * std::cos(t), Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX());
      const Eigen::Vector3d gp(1.0 + 0.2 * t, -0.5 + 0.1 * std::sin(t), 0.8);
      est.motionCapture(gq, gp);
      const double g7[7] = {gq.x(), gq.y(), gq.z(), gq.w(), gp.x(), gp.y(), gp.z()};
      line.key("gt").arr(g7, 7);
    }
    double stamp = 1000.0 + t;
    if (!est.estimate(stamp, 100, sc.rolling)) return "step refused";
    std::vector<double> jq(8), jv(8);
    for (int j = 0; j < 8; ++j) jq[j] = ds.jointState.q[j], jv[j] = ds.jointState.v[j];
    line.key("quat").arr(ds.imuData.quat, 4).key("gyro").arr(ds.imuData.gyro, 3).key("acc").arr(ds.imuData.acc, 3);
    line.key("q").arr(jq, 8).key("v").arr(jv, 8);
    for (int leg = 0; leg < 2; ++leg) {
      const auto& L = est.legs[leg];
      line.key(leg == 0 ? "kinL" : "kinR").open();
      line.key("p_W").arr(L.p_W, 3).key("v_W").arr(L.v_W, 3).key("w_W").arr(L.w_W, 3).key("R_A").mat(L.R_A);
      line.close();
    }
    line.key("x").arr(est.x, 12).key("P").mat(est.P).key("g").arr(est.g, 28);
    line.key("reset").val(est.resetFlag).key("counter").val(est.quietCounter);
    const auto& st = est.status;
    line.key("status").open();
    line.key("position").arr(st.position, 3).key("velocity").arr(st.velocity, 3);
    line.key("left_leg_position").arr(st.left_leg_position, 3).key("right_leg_position").arr(st.right_leg_position, 3);
    line.key("d_position").arr(st.d_position, 3).key("d_velocity").arr(st.d_velocity, 3);
    line.key("d_left_leg_position").arr(st.d_left_leg_position, 3);
    line.key("d_right_leg_position").arr(st.d_right_leg_position, 3);
    line.key("knee_ground_angle").arr(st.knee_ground_angle, 2);
    line.key("knee_ground_angle_vel").arr(st.knee_ground_angle_vel, 2);
    line.key("left_obs_position").arr(st.left_obs_position, 3).key("right_obs_position").arr(st.right_obs_position, 3);
    line.key("left_obs_vel").arr(st.left_obs_vel, 3).key("right_obs_vel").arr(st.right_obs_vel, 3);
    line.key("wheel_frame_roll").val(st.wheel_frame_roll).key("wheel_frame_yaw").val(st.wheel_frame_yaw);
    line.close();
    const auto& o = ds.odometry;
    const double pos[3] = {o.pose.pose.position.x, o.pose.pose.position.y, o.pose.pose.position.z};
    const double ori[4] = {o.pose.pose.orientation.x, o.pose.pose.orientation.y, o.pose.pose.orientation.z,
                           o.pose.pose.orientation.w};
    const double lin[3] = {o.twist.twist.linear.x, o.twist.twist.linear.y, o.twist.twist.linear.z};
    const double ang[3] = {o.twist.twist.angular.x, o.twist.twist.angular.y, o.twist.twist.angular.z};
    line.key("odom").open();
    line.key("published").val(!sc.compare || est.referenceTaken());
    line.key("position").arr(pos, 3).key("orientation").arr(ori, 4).key("pose_cov").arr(o.pose.covariance, 36);
    line.key("linear").arr(lin, 3).key("angular").arr(ang, 3).key("twist_cov").arr(o.twist.covariance, 36);
    line.close();
    line.close();
    out << line.str() << "\n";
  }
  return "";
}

class Golden : public ::testing::TestWithParam<Scenario> {};

TEST_P(Golden, AgreesWithTheNumpyReference) {
  rbd_test::TempDir dir;
  const std::string dump = dir.path() + "/" + GetParam().name + ".jsonl";
  ASSERT_EQ(runScenario(GetParam(), dump), "");
  const std::string cmd =
      "/usr/bin/python3 " + sourceDir() + "/odom_estimator/test/golden_reference.py " + dump + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) text += buf;
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("agree"), std::string::npos) << text;
  std::cout << text;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Golden,
    ::testing::Values(Scenario{"plain", 500, false, false, false, false, false},
                      Scenario{"rolling", 500, true, false, false, false, false},
                      Scenario{"rolling_static", 500, true, true, false, false, true},
                      Scenario{"static_only", 500, false, true, false, false, false},
                      Scenario{"comparison", 500, false, false, true, false, false},
                      Scenario{"comparison_rolling", 500, true, false, true, false, true},
                      Scenario{"quiet", 800, true, true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
