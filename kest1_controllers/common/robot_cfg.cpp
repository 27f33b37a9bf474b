#include "kest1_controllers/common/robot_cfg.h"

#include "quor/os/core.h"
#include "quor/os/log.h"

namespace pointfoot {

void RobotCfg::UserCmdCfg::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======User Cmd Scales========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s lin_vel_x: %f", prefix, lin_vel_x);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s lin_vel_y: %f", prefix, lin_vel_y);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s ang_vel_yaw: %f", prefix, ang_vel_yaw);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end User Cmd Scales========", prefix);
}

void RobotCfg::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ObsScales========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s linVel: %f", prefix, obsScales.linVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s angVel: %f", prefix, obsScales.angVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofPos: %f", prefix, obsScales.dofPos);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofVel: %f", prefix, obsScales.dofVel);
  if (form != CfgForm::Reduced) QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofTor: %f", prefix, obsScales.dofTor);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s heightMeasurements: %f", prefix, obsScales.heightMeasurements);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ObsScales========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ControlCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s stiffness: %f", prefix, static_cast<double>(control.stiffness));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s damping: %f", prefix, static_cast<double>(control.damping));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_pos: %f", prefix,
                static_cast<double>(control.action_scale_pos));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_vel: %f", prefix,
                static_cast<double>(control.action_scale_vel));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s decimation: %d", prefix, control.decimation);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s user_torque_limit: %f", prefix,
                static_cast<double>(control.user_torque_limit));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ControlCfg========", prefix);
  userCmdCfg.print(prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start EstimationCfg========", prefix);
  const EstimationCfg& e = estimation;
  if (form == CfgForm::Reduced) {
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold: %f", prefix, static_cast<double>(e.threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold_count: %f", prefix, static_cast<double>(e.threshold_count));
  } else {
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s open_estimation: %d", prefix, e.open_estimation);
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_threshold: %f", prefix, static_cast<double>(e.start_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s end_threshold: %f", prefix, static_cast<double>(e.end_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold_count: %f", prefix, static_cast<double>(e.threshold_count));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_estimate_count: %f", prefix,
                  static_cast<double>(e.start_estimate_count));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s no_command_count: %d", prefix, e.no_command_count);
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_data_history_len: %d", prefix, e.imu_data_history_len);
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_imu_acc_xy_threshold: %f", prefix,
                  static_cast<double>(e.start_imu_acc_xy_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_acc_xy_threshold: %f", prefix,
                  static_cast<double>(e.imu_acc_xy_threshold));
    if (form == CfgForm::Full)
      QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_acc_z_threshold: %f", prefix,
                    static_cast<double>(e.imu_acc_z_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_x_threshold: %f", prefix, static_cast<double>(e.imu_x_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_y_threshold: %f", prefix, static_cast<double>(e.imu_y_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s knee_tor_history_len: %d", prefix, e.knee_tor_history_len);
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_knee_tor_threshold: %f", prefix,
                  static_cast<double>(e.start_knee_tor_threshold));
    QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s knee_tor_threshold: %f", prefix,
                  static_cast<double>(e.knee_tor_threshold));
  }
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end EstimationCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s encoder_normalize: %d", prefix, encoder_normalize ? 1 : 0);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipActions: %f", prefix, clipActions);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipObs: %f", prefix, clipObs);
}

}  // namespace pointfoot
