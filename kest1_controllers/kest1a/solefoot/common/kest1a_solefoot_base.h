#pragma once
// Base of the sole-foot controllers (recover, prepare, damping): the four
// policy topics, the operator-input hooks and the attitude tests; and the
// configuration and run-time records of the sole-foot recover policy.
// The classes live in the library kest1_solefoot and their records in
// kest1a::solefoot, apart from the wheel-foot ones, so every foot type can
// share one controller host. Parameter file and model: etc folder,
// kest1a_solefoot_recover/policy_recover/.
#include <Eigen/Core>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <controller_msgs/RobotObserver.h>

#include "kest1_controllers/common/attitude.h"
#include "kest1_controllers/common/policy_topics.h"
#include "kest1_controllers/common/recover_support.h"
#include "kest1_controllers/common/robot_cfg.h"
#include "kest1_controllers/common/runtime_env.h"
#include "kest1_controllers/common/tick_guard.h"
#include "quor/robot_common/robot_controller.h"

namespace kest1a {

using JointCmd = quor::controller_msgs::JointCmd;
using JointState = quor::controller_msgs::JointState;
using IMUData = quor::controller_msgs::IMUData;

// The sole-foot records live in their own namespace: the point-foot
// controllers, loaded into the same host, have records of the same names.
namespace solefoot {

using Vector8d = Eigen::Matrix<double, 8, 1>;

class RobotCfg {
 public:
  struct RlCfg {
    struct ObsScales {
      double linVel = 0, angVel = 0, dofPos = 0, dofVel = 0, heightMeasurements = 0;
      virtual ~ObsScales() = default;
      virtual void print(const char* prefix) const;
    };
  };
  using UserCmdCfg = pointfoot::RobotCfg::UserCmdCfg;
  struct ControlCfg {
    Vector8d stiffness = Vector8d::Zero();
    Vector8d damping = Vector8d::Zero();
    float action_scale_pos = 0;
    float action_scale_vel = 0;
    int decimation = 0;
    Vector8d user_torque_limits = Vector8d::Zero();
    bool lpf_enable = false;
    double heigh_command = 0.58;
    void print(const char* prefix) const;
  };
  struct GaitCfg {
    float frequencies = 0, swing_height = 0;
  };
  struct EstimationCfg {
    int open_estimation = 0;
    float start_threshold = 0, start_threshold_backup = 0, end_threshold = 0, threshold_count = 0,
          start_estimate_count = 0;
    int no_command_count = 0, imu_data_history_len = 0;
    float imu_acc_xy_threshold = 0, imu_x_threshold = 0, imu_y_threshold = 0, imu_acc_z_threshold = 0,
          linear_vel_z_threshold = 0, safety_start_threshold = 0;
  };

  virtual ~RobotCfg() = default;
  virtual void print(const char* prefix) const;

  bool encoder_normalize = false;
  double clipActions = 0;
  double clipObs = 0;
  RlCfg::ObsScales obsScales;
  UserCmdCfg userCmdCfg;
  std::map<std::string, double> default_joint_angle;
  std::map<std::string, double> init_recover_joint_angle;
  ControlCfg controlCfg;
  GaitCfg gaitCfg;
  EstimationCfg estimationCfg;
};

struct LowPassFilter {
  double coefficient = 0;
  double lastOutput = 0;
};

class RuntimeEnv : public pointfoot::RecoverBuffers {
 public:
  RuntimeEnv() = default;
  virtual ~RuntimeEnv() = default;
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;

  // Clears the per-run policy state (commands, histories, gait phase, last
  // actions) and the fallen flag; the next observation seeds the history.
  virtual void reset();
  virtual void print(const char* prefix) const;

  RobotCfg cfg;
  std::vector<LowPassFilter> lowPassFilters;
  Eigen::VectorXd defaultJointAngles;
  double extraCommand = 0;
  std::array<double, 3> userCommand{};
  std::array<double, 5> commands{};
  std::array<double, 3> scaledCommand{};
  std::vector<double> commandHistoryX{0.0}, commandHistoryY{0.0}, commandHistoryYaw{0.0};
  double gaitPhase = 0;
  int commandWindow = 50;
  double lpfSampleTime = 0.1;
};

}  // namespace solefoot

class SolefootBase : public quor::robot_common::RobotController {
 public:
  using RuntimeEnv = solefoot::RuntimeEnv;

  using quor::robot_common::RobotController::init;
  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override;

  virtual void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>& msg) {}
  virtual void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {}

  // Fallen: |pitch| or |roll| above 0.7 rad (NaN counts as upright).
  virtual bool fallOverCheck(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                             std::shared_ptr<const IMUData>& imu);
  virtual bool startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, double a, double b, float c,
                                                  float limitAB, float minimumC, float rollLimit, float pitchLimit);
  virtual bool ifAbletToSwitchContact(std::shared_ptr<const IMUData>& imu);

  // Rounded mean of the last min(n, size) samples (0 below 0.01 in magnitude).
  static double slidingWindow(std::vector<double>& history, int n);

  bool hasTopics() const { return topics_.obs_data_pub_ != nullptr; }

 protected:
  void report(const char* frame_id, int code, int level = 0) const;
  // False (and a rate-limited ERROR) for operator or offset values that are
  // not finite; the message is then ignored.
  bool inputFinite(std::initializer_list<double> values, const char* topic) {
    return inputGuard_.accept(values, controller_name, topic);
  }

  // Finite rule of the control path (see tick_guard.h).
  pointfoot::TickGuard guard_;
  bool forceStep_ = false;
  pointfoot::InputGuard inputGuard_;

  pointfoot::PolicyTopics<SolefootBase> topics_;
};

}  // namespace kest1a
