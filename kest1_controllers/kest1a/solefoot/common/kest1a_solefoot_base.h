#pragma once
// Base of the sole-foot controllers (recover, prepare, damping): the foot
// base (topics, operator-input hooks, tilt test) with the in-air test; and the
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

#include "kest1_controllers/common/foot_base.h"
#include "kest1_controllers/common/recover_support.h"
#include "kest1_controllers/common/robot_cfg.h"
#include "kest1_controllers/common/runtime_env.h"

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

class SolefootBase : public pointfoot::FootBase<solefoot::RuntimeEnv> {
 public:
  virtual bool startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, double a, double b, float c,
                                                  float limitAB, float minimumC, float rollLimit, float pitchLimit);

  // Rounded mean of the last min(n, size) samples (0 below 0.01 in magnitude).
  static double slidingWindow(std::vector<double>& history, int n);
};

}  // namespace kest1a
