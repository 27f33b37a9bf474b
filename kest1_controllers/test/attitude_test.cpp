#include "support.h"

using namespace testing_pf;
using pointfoot::ContactDetectionMode;

namespace {

Eigen::Quaterniond fromZyx(double yaw, double pitch, double roll) {
  Eigen::Matrix3d r = pointfoot::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(yaw, pitch, roll));
  return Eigen::Quaterniond(r);
}

std::shared_ptr<const quor::controller_msgs::IMUData> imuAt(double yaw, double pitch, double roll) {
  auto m = std::make_shared<quor::controller_msgs::IMUData>();
  Eigen::Quaterniond q = fromZyx(yaw, pitch, roll);
  m->quat = {q.w(), q.x(), q.y(), q.z()};
  return m;
}

}  // namespace

TEST(Attitude, IdentityAndRoundTrip) {
  EXPECT_TRUE(kest1a::quatToZyx(Eigen::Quaterniond(1, 0, 0, 0)).isZero());
  EXPECT_TRUE(kest1a::getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(0, 0, 0)).isIdentity());
  for (double pitch : {-1.5, -0.7, 0.0, 0.4, 1.56}) {
    Eigen::Vector3d zyx(0.8, pitch, -0.3);
    Eigen::Vector3d back = kest1a::quatToZyx(fromZyx(zyx(0), zyx(1), zyx(2)));
    EXPECT_TRUE(back.isApprox(zyx, 1e-9)) << pitch << ": " << back.transpose();
  }
}

TEST(Attitude, PitchLimits) {
  const double h = std::sqrt(0.5);
  // +90 deg pitch: s = 1 is held at 0.99999.
  EXPECT_DOUBLE_EQ(kest1a::quatToZyx(Eigen::Quaterniond(h, 0, h, 0))(1), std::asin(0.99999));
  EXPECT_DOUBLE_EQ(kest1a::quatToZyx(Eigen::Quaterniond(h, 0, -h, 0))(1), -M_PI / 2);
  // A slightly long quaternion must not give NaN.
  const double pitch = kest1a::quatToZyx(Eigen::Quaterniond(0.7072, 0, -0.7072, 0))(1);
  EXPECT_FALSE(std::isnan(pitch));
  EXPECT_DOUBLE_EQ(pitch, -M_PI / 2);
}

TEST(Attitude, FallOverAndLevelThresholds) {
  // On the boundaries, free of quaternion round-off.
  EXPECT_FALSE(pointfoot::fallenOver(Eigen::Vector3d(0, 0, 0.7854)));
  EXPECT_TRUE(pointfoot::fallenOver(Eigen::Vector3d(0, 0, 0.7855)));
  EXPECT_TRUE(pointfoot::fallenOver(Eigen::Vector3d(0, -2.0, 0)));
  EXPECT_FALSE(pointfoot::fallenOver(Eigen::Vector3d(0, NAN, NAN)));
  EXPECT_FALSE(pointfoot::levelForContact(Eigen::Vector3d(0, 0.5, 0)));
  EXPECT_TRUE(pointfoot::levelForContact(Eigen::Vector3d(0, 0.49, -0.49)));

  // Through the controller's virtual operations, from IMU samples.
  kest1a::PointfootPrepare c;
  pointfoot::RuntimeEnv env(pointfoot::CfgForm::Full, 4);
  std::shared_ptr<quor::controller_msgs::JointCmd> cmd;
  std::shared_ptr<const quor::controller_msgs::JointState> st;
  struct Case {
    double pitch, roll;
    bool fallen, level;
  };
  for (Case k : std::vector<Case>{{0, 0.78, false, false},
                                  {0, 0.79, true, false},
                                  {-0.9, 0, true, false},
                                  {0.45, -0.45, false, true},
                                  {0.6, 0, false, false}}) {
    auto imu = imuAt(0.2, k.pitch, k.roll);
    EXPECT_EQ(c.fallOverCheck(env, cmd, st, imu), k.fallen) << k.pitch << " " << k.roll;
    EXPECT_EQ(c.ifAbletToSwitchContact(imu), k.level) << k.pitch << " " << k.roll;
  }
}

TEST(Attitude, InAirConditionInOrder) {
  kest1a::PointfootPrepare c;
  auto level = imuAt(0, 0, 0);
  auto tilted = imuAt(0, 0.4, 0);
  const std::array<float, 2> tilt{0.3f, 0.35f};  // roll limit, pitch limit
  struct Case {
    const char* what;
    std::shared_ptr<const quor::controller_msgs::IMUData> imu;
    std::array<float, 3> acc;
    std::array<float, 2> knee;
    float kneeThreshold;
    bool withZ, withoutZ;
  };
  std::vector<Case> cases = {
      {"all satisfied", level, {1, -1, 6}, {1, 2}, 3, true, true},
      {"pitch too large", tilted, {1, -1, 6}, {1, 2}, 3, false, false},
      {"acc x at threshold", level, {2, 0, 6}, {1, 2}, 3, false, false},
      {"acc y beyond threshold", level, {0, -2.5, 6}, {1, 2}, 3, false, false},
      {"acc z equal to threshold", level, {0, 0, 5}, {1, 2}, 3, false, true},
      {"knee threshold equals larger torque", level, {0, 0, 6}, {1, 3}, 3, false, false},
  };
  for (auto& k : cases) {
    auto imu = k.imu;
    EXPECT_EQ(c.startContactEstimationIMUCondition(imu, k.acc, 2.0f, 5.0f, tilt, k.knee, k.kneeThreshold), k.withZ)
        << k.what;
    EXPECT_EQ(c.startContactEstimationIMUCondition(imu, std::array<float, 2>{k.acc[0], k.acc[1]}, 2.0f, tilt, k.knee,
                                                   k.kneeThreshold),
              k.withoutZ)
        << k.what;
  }
}

TEST(Attitude, ContactModeText) {
  EXPECT_EQ(kest1a::ContactDetectionModeToString(pointfoot::DONT_DETECT), "DONT_DETECT");
  EXPECT_EQ(kest1a::ContactDetectionModeToString(pointfoot::PRE_DETECT), "PRE_DETECT");
  EXPECT_EQ(kest1a::ContactDetectionModeToString(pointfoot::DETECT), "DETECT");
  EXPECT_EQ(kest1a::ContactDetectionModeToString(pointfoot::IN_AIR), "IN_AIR");
  EXPECT_EQ(kest1a::ContactDetectionModeToString(static_cast<ContactDetectionMode>(7)), "UNKNOWN");
}
