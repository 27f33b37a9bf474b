#pragma once
// Configuration record of one learned policy, filled from its "params.yaml".
#include <map>
#include <string>

#include "kest1_controllers/common/model_traits.h"

namespace pointfoot {

class RobotCfg {
 public:
  struct UserCmdCfg {
    double lin_vel_x = 0, lin_vel_y = 0, ang_vel_yaw = 0;
    virtual ~UserCmdCfg() = default;
    virtual void print(const char* prefix) const;
  };
  struct UserCmdPosZCfg {
    double lin_vel_x = 0, lin_vel_y = 0, base_pos_z = 0, ang_vel_yaw = 0;
  };
  struct UserCmdHeightCfg {
    double lin_vel_x = 0, lin_vel_y = 0, ang_vel_yaw = 0, base_pos_z = 0, nominal_height = 0,
           height_change_scale = 0;
  };
  struct ObsScales {
    double linVel = 0, angVel = 0, dofPos = 0, dofVel = 0, dofTor = 0, heightMeasurements = 0;
  };
  struct InitState {
    std::map<std::string, double> defaultJointAngle;
  };
  struct ControlCfg {
    float stiffness = 0, damping = 0, action_scale_pos = 0, action_scale_vel = 0;
    int decimation = 0;
    float user_torque_limit = 0;
  };
  struct EstimationCfg {
    int open_estimation = 0;
    float start_threshold = 0, end_threshold = 0, threshold_count = 0, start_estimate_count = 0;
    int no_command_count = 0, imu_data_history_len = 0;
    float start_imu_acc_xy_threshold = 0, imu_acc_xy_threshold = 0, imu_acc_z_threshold = 0,
          imu_x_threshold = 0, imu_y_threshold = 0;
    int knee_tor_history_len = 0;
    float start_knee_tor_threshold = 0, knee_tor_threshold = 0;
    float threshold = 0;  // reduced form only; no key fills it
  };

  explicit RobotCfg(CfgForm f = CfgForm::Full) : form(f) {}
  virtual ~RobotCfg() = default;
  // Logs the record at INFO, one line per value, each beginning with prefix.
  virtual void print(const char* prefix) const;

  CfgForm form;
  bool encoder_normalize = false;
  double clipActions = 0;
  double clipObs = 0;
  ObsScales obsScales;
  UserCmdCfg userCmdCfg;
  UserCmdPosZCfg userCmdPosZCfg;
  UserCmdHeightCfg userCmdHeightCfg;
  InitState initState;
  ControlCfg control;
  EstimationCfg estimation;
};

}  // namespace pointfoot
