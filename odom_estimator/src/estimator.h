#pragma once
// Wheel-foot odometry: a linear Kalman filter over the base position and
// velocity and the two wheel contact points, fed by the IMU orientation,
// rate and acceleration and by the leg kinematics of the 8 joints (abad, hip,
// knee, wheel of the left leg, then of the right leg). The orientation is
// taken from the IMU, not filtered. The odometry frame has the IMU
// reference's axes (gravity along -z) and its origin where the base stood
// at the first step.
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <estimator_msgs/odometryStatus.h>
#include <geometry_msgs/TransformStamped.h>
#include <nav_msgs/Odometry.h>

#include <Eigen/Dense>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RobotModelData.h"
#include "quor/os/time.h"

namespace quor {
namespace tf {
class TransformBroadcaster;
}
}  // namespace quor

namespace odom_estimator {

// Copy of the IMU quaternion of the current step, message order (w, x, y, z).
struct EstimatedState {
  std::array<double, 4> quat{{1.0, 0.0, 0.0, 0.0}};
};

// The node's data hub: inputs of the current step and the odometry output.
struct DataSets {
  DataSets();
  quor::controller_msgs::JointState jointState;
  quor::controller_msgs::IMUData imuData;
  quor::nav_msgs::Odometry odometry;
  EstimatedState estimatedState;
  RobotModelData robotModelData;
  quor::controller_msgs::JointCmd jointCmd;  // kept for the shared layout; unused here
};
using MeasuredState = DataSets;

// The estimator's own IMU record; the quaternion is Eigen's, whose
// coefficients are ordered (x, y, z, w).
struct IMUData {
  Eigen::Quaterniond quaternion = Eigen::Quaterniond::Identity();
  Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d angularRateCovariance = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d accelerationCovariance = Eigen::Matrix3d::Identity();
};

// Checks the model for the layout the estimator assumes (nv = 14, the joints
// of the left leg then of the right leg in abad, hip, knee, wheel order) and
// stores the frame and joint ids. Returns "" or a text naming what is wrong.
std::string lookupModelIds(RobotModelData& data);

class Estimator {
 public:
  using Vector12 = Eigen::Matrix<double, 12, 1>;
  using Matrix12 = Eigen::Matrix<double, 12, 12>;
  using Vector14 = Eigen::Matrix<double, 14, 1>;
  using Matrix14 = Eigen::Matrix<double, 14, 14>;
  using Vector15 = Eigen::Matrix<double, 15, 1>;
  using Matrix12x15 = Eigen::Matrix<double, 12, 15>;
  using Matrix14x12 = Eigen::Matrix<double, 14, 12>;
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  using TransformSink = std::function<void(const quor::geometry_msgs::TransformStamped&)>;

  Estimator(RobotModelData* model, EstimatedState* state, MeasuredState* data);
  ~Estimator();
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  void setup();
  // One step from the inputs in DataSets. False when the inputs hold a
  // non-finite value or one no sensor could measure (an angular rate, an
  // acceleration or a joint speed beyond its range): nothing is changed
  // then. A step that leaves the filter diverged resets it from the current
  // readings (with a WARN).
  bool estimate(double& t, int rate, bool rollingContact);
  // The first input of DataSets beyond the sensors' ranges, empty if none.
  std::string implausibleInput() const;
  // Resets the filter when its state is not finite or beyond what the robot
  // can do; counted in `resets`.
  void resetIfDiverged();
  unsigned resets = 0;
  Eigen::VectorXd Update(double& t, const quor::Duration& dt, bool rollingContact);

  // Input conditioning.
  void orientationEstimator();
  void UpdateImu(const IMUData& imu);
  void in_reset_detect(const IMUData& imu);
  void UpdateJointStates(const Eigen::Matrix<double, 8, 1>& q, const Eigen::Matrix<double, 8, 1>& v);
  void UpdateOdometryData();

  // Motion-capture pose (from a delivery thread): the first sets the IMU's
  // pose in the motion-capture world; every one sets the ground-truth
  // rotation. Returns the pose's (roll, pitch, yaw) in radians.
  Eigen::Vector3d motionCapture(const Eigen::Quaterniond& orientation, const Eigen::Vector3d& position,
                                bool* first = nullptr);
  // (roll, pitch, yaw) of a unit quaternion, with the gimbal rule at +-90 deg.
  static Eigen::Vector3d groundTruthEuler(const Eigen::Quaterniond& q);

  // Where the "world" to "body" transform goes; by default a broadcaster
  // created on first use.
  void setTransformSink(TransformSink sink) { transform_sink_ = std::move(sink); }

  // Parameters (configuration file).
  double wheel_radius_ = 0.127;
  double imuProcessNoisePosition = 0.02;
  double imuProcessNoiseVelocity = 0.01;
  double footProcessNoisePosition = 0.002;
  double footSensorNoisePosition = 0.05;
  double footSensorNoiseVelocity = 0.1;
  double foot_height_sensor_noise = 0.005;
  double Right_Wheel_scale_weight = 1.0;
  double Left_Wheel_scale_weight = 1.0;
  int drop_start_frame_count = 5;
  bool compare_estimate_tajectory = false;
  bool open_static_observation_analysis = false;
  Eigen::Matrix4d T_extern_markset_to_imu;

  // Filter.
  Vector12 x;
  Matrix12 A, P, Q0;
  Matrix12x15 B;
  Matrix14x12 H;
  Matrix14 R0;
  Vector6 ps, vs;
  Eigen::Vector2d pz;
  Vector6 d, e, vr;
  Vector15 u;
  Vector14 y;
  Vector12 k;           // correction of the last step
  Matrix12 Q;           // of the last step
  Matrix14 R;           // of the last step
  Eigen::Vector3d a;    // world acceleration input of the last step
  Eigen::VectorXd g;    // generalized state, 2 nv

  // Input conditioning.
  Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();   // bias corrected, body
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();  // bias corrected, body
  Eigen::Quaterniond quaternion = Eigen::Quaterniond::Identity();
  Eigen::Matrix3d imuMatrices[3];
  Eigen::Vector3d lastAngularRate = Eigen::Vector3d::Zero();
  Eigen::Vector3d lastAcceleration = Eigen::Vector3d::Zero();
  double L_w = 0.0, L_a = 0.0;
  double accQuietThreshold = 0.01;
  double gyroQuietThreshold = 0.03;
  unsigned quietCounter = 0;
  Eigen::Vector3d angularRateBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerationBias = Eigen::Vector3d::Zero();
  bool resetFlag = false;

  // Kinematics of the last step (per leg, left then right).
  struct Leg {
    Eigen::Vector3d p_W = Eigen::Vector3d::Zero(), v_W = Eigen::Vector3d::Zero(), w_W = Eigen::Vector3d::Zero();
    Eigen::Matrix3d R_A = Eigen::Matrix3d::Identity();
    double gamma = 0.0, gamma_dot = 0.0, delta = 0.0;
  };
  Leg legs[2];
  double prevKneeGroundAngle[2] = {0.0, 0.0};
  bool firstStep = true;

  // Comparison with a motion-capture ground truth.
  Eigen::Matrix4d T_exterin_motionCaptureWorld_imu = Eigen::Matrix4d::Identity();
  Eigen::Matrix3d groundTruthRotation = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d last_groundtruth_rotation = Eigen::Matrix3d::Identity();
  bool first_motionCapture_coming = true;
  bool waitingForReference = true;
  int referenceCounter = 0;
  Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
  Eigen::Matrix3d referenceRotation = Eigen::Matrix3d::Identity();
  bool referenceTaken() const { return !waitingForReference; }

  quor::estimator_msgs::odometryStatus status;
  double sampleTime = 0.0;

  static Eigen::Matrix4d defaultMarksetToImu();
  // Caps the horizontal position covariance: when det P[0:2, 0:2] > 1e-6
  // the rows and columns 0-1 are decoupled and that block divided by 10.
  static void limitHorizontalCovariance(Matrix12& P);
  // Configuration and velocity of the kinematics from g (wheel joints at 0)
  // and the two wheel rates taken out of it.
  void kinematicsState(Eigen::VectorXd& q, Eigen::VectorXd& v, double& omegaL, double& omegaR);

 private:
  void broadcastWorldBody();
  bool warnAllowed(int which);

  RobotModelData* model_;
  EstimatedState* state_;
  MeasuredState* data_;
  int nv_ = 14;
  rbd::Data kin_;
  Eigen::Vector3d imuEulerRates_ = Eigen::Vector3d::Zero();  // (psi, theta, phi) rates, last good
  Eigen::Vector3d kinEulerRates_ = Eigen::Vector3d::Zero();  // same, for the kinematics
  std::mutex capture_mutex_;  // motion-capture records, written by a delivery thread
  TransformSink transform_sink_;
  std::unique_ptr<quor::tf::TransformBroadcaster> broadcaster_;
  double last_warn_[2] = {-1e9, -1e9};
};

}  // namespace odom_estimator
