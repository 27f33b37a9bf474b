#include "kest1_controllers/common/robot_cfg.h"

#include "quor/os/core.h"

namespace pointfoot {

#define CFG_LOG(...) quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, __VA_ARGS__)

void RobotCfg::UserCmdCfg::print(const char* prefix) const {
  CFG_LOG("%s =======User Cmd Scales========", prefix);
  CFG_LOG("%s lin_vel_x: %f", prefix, lin_vel_x);
  CFG_LOG("%s lin_vel_y: %f", prefix, lin_vel_y);
  CFG_LOG("%s ang_vel_yaw: %f", prefix, ang_vel_yaw);
  CFG_LOG("%s =======end User Cmd Scales========", prefix);
}

void RobotCfg::print(const char* prefix) const {
  CFG_LOG("%s =======start ObsScales========", prefix);
  CFG_LOG("%s linVel: %f", prefix, obsScales.linVel);
  CFG_LOG("%s angVel: %f", prefix, obsScales.angVel);
  CFG_LOG("%s dofPos: %f", prefix, obsScales.dofPos);
  CFG_LOG("%s dofVel: %f", prefix, obsScales.dofVel);
  if (form != CfgForm::Reduced) CFG_LOG("%s dofTor: %f", prefix, obsScales.dofTor);
  CFG_LOG("%s heightMeasurements: %f", prefix, obsScales.heightMeasurements);
  CFG_LOG("%s =======end ObsScales========", prefix);
  CFG_LOG("%s =======start ControlCfg========", prefix);
  CFG_LOG("%s stiffness: %f", prefix, static_cast<double>(control.stiffness));
  CFG_LOG("%s damping: %f", prefix, static_cast<double>(control.damping));
  CFG_LOG("%s action_scale_pos: %f", prefix, static_cast<double>(control.action_scale_pos));
  CFG_LOG("%s action_scale_vel: %f", prefix, static_cast<double>(control.action_scale_vel));
  CFG_LOG("%s decimation: %d", prefix, control.decimation);
  CFG_LOG("%s user_torque_limit: %f", prefix, static_cast<double>(control.user_torque_limit));
  CFG_LOG("%s =======end ControlCfg========", prefix);
  userCmdCfg.print(prefix);
  CFG_LOG("%s =======start EstimationCfg========", prefix);
  const EstimationCfg& e = estimation;
  if (form == CfgForm::Reduced) {
    CFG_LOG("%s threshold: %f", prefix, static_cast<double>(e.threshold));
    CFG_LOG("%s threshold_count: %f", prefix, static_cast<double>(e.threshold_count));
  } else {
    CFG_LOG("%s open_estimation: %d", prefix, e.open_estimation);
    CFG_LOG("%s start_threshold: %f", prefix, static_cast<double>(e.start_threshold));
    CFG_LOG("%s end_threshold: %f", prefix, static_cast<double>(e.end_threshold));
    CFG_LOG("%s threshold_count: %f", prefix, static_cast<double>(e.threshold_count));
    CFG_LOG("%s start_estimate_count: %f", prefix, static_cast<double>(e.start_estimate_count));
    CFG_LOG("%s no_command_count: %d", prefix, e.no_command_count);
    CFG_LOG("%s imu_data_history_len: %d", prefix, e.imu_data_history_len);
    CFG_LOG("%s start_imu_acc_xy_threshold: %f", prefix, static_cast<double>(e.start_imu_acc_xy_threshold));
    CFG_LOG("%s imu_acc_xy_threshold: %f", prefix, static_cast<double>(e.imu_acc_xy_threshold));
    if (form == CfgForm::Full)
      CFG_LOG("%s imu_acc_z_threshold: %f", prefix, static_cast<double>(e.imu_acc_z_threshold));
    CFG_LOG("%s imu_x_threshold: %f", prefix, static_cast<double>(e.imu_x_threshold));
    CFG_LOG("%s imu_y_threshold: %f", prefix, static_cast<double>(e.imu_y_threshold));
    CFG_LOG("%s knee_tor_history_len: %d", prefix, e.knee_tor_history_len);
    CFG_LOG("%s start_knee_tor_threshold: %f", prefix, static_cast<double>(e.start_knee_tor_threshold));
    CFG_LOG("%s knee_tor_threshold: %f", prefix, static_cast<double>(e.knee_tor_threshold));
  }
  CFG_LOG("%s =======end EstimationCfg========", prefix);
  CFG_LOG("%s encoder_normalize: %d", prefix, encoder_normalize ? 1 : 0);
  CFG_LOG("%s clipActions: %f", prefix, clipActions);
  CFG_LOG("%s clipObs: %f", prefix, clipObs);
}

}  // namespace pointfoot
