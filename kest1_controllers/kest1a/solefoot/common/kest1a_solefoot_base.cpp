#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"

#include <cmath>
#include <sstream>

#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/os/core.h"
#include "quor/os/log.h"

namespace kest1a {

namespace {

std::string rowText(const solefoot::Vector8d& v) {
  std::ostringstream s;
  s << v.transpose();
  return s.str();
}

}  // namespace

namespace solefoot {

void RobotCfg::RlCfg::ObsScales::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ObsScales========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s linVel: %f", prefix, linVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s angVel: %f", prefix, angVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofPos: %f", prefix, dofPos);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s dofVel: %f", prefix, dofVel);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s heightMeasurements: %f", prefix, heightMeasurements);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ObsScales========", prefix);
}

void RobotCfg::ControlCfg::print(const char* prefix) const {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start ControlCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s stiffness: %s", prefix, rowText(stiffness).c_str());
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s damping: %s", prefix, rowText(damping).c_str());
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_pos: %f", prefix, static_cast<double>(action_scale_pos));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s action_scale_vel: %f", prefix, static_cast<double>(action_scale_vel));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s decimation: %d", prefix, decimation);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s user_torque_limits: %s", prefix, rowText(user_torque_limits).c_str());
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s lpf_enable: %d", prefix, static_cast<int>(lpf_enable));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s heigh_command: %f", prefix, heigh_command);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end ControlCfg========", prefix);
}

void RobotCfg::print(const char* prefix) const {
  obsScales.print(prefix);
  controlCfg.print(prefix);
  userCmdCfg.print(prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start GaitCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s frequencies: %f", prefix, static_cast<double>(gaitCfg.frequencies));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s swing_height: %f", prefix, static_cast<double>(gaitCfg.swing_height));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end GaitCfg========", prefix);
  const EstimationCfg& e = estimationCfg;
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======start EstimationCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s open_estimation: %d", prefix, e.open_estimation);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_threshold: %f", prefix, static_cast<double>(e.start_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_threshold_backup: %f", prefix,
                static_cast<double>(e.start_threshold_backup));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s end_threshold: %f", prefix, static_cast<double>(e.end_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s threshold_count: %f", prefix, static_cast<double>(e.threshold_count));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s start_estimate_count: %f", prefix,
                static_cast<double>(e.start_estimate_count));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s no_command_count: %d", prefix, e.no_command_count);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_data_history_len: %d", prefix, e.imu_data_history_len);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_acc_xy_threshold: %f", prefix,
                static_cast<double>(e.imu_acc_xy_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_x_threshold: %f", prefix, static_cast<double>(e.imu_x_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_y_threshold: %f", prefix, static_cast<double>(e.imu_y_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s imu_acc_z_threshold: %f", prefix,
                static_cast<double>(e.imu_acc_z_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s linear_vel_z_threshold: %f", prefix,
                static_cast<double>(e.linear_vel_z_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s safety_start_threshold: %f", prefix,
                static_cast<double>(e.safety_start_threshold));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s =======end EstimationCfg========", prefix);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s encoder_normalize: %d", prefix, static_cast<int>(encoder_normalize));
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipActions: %f", prefix, clipActions);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s clipObs: %f", prefix, clipObs);
}

void RuntimeEnv::print(const char* prefix) const {
  cfg.print(prefix);
  printSizes(prefix);
}

void RuntimeEnv::reset() {
  std::fill(lastActions.begin(), lastActions.end(), 0.0);
  extraCommand = 0;
  userCommand.fill(0.0);
  commands.fill(0.0);
  scaledCommand.fill(0.0);
  commandHistoryX.assign(1, 0.0);
  commandHistoryY.assign(1, 0.0);
  commandHistoryYaw.assign(1, 0.0);
  gaitPhase = 0;
  firstObservation = true;
  fallen = false;
}

}  // namespace solefoot

bool SolefootBase::startContactEstimationIMUCondition(std::shared_ptr<const IMUData>& imu, double a, double b, float c,
                                                      float limitAB, float minimumC, float rollLimit,
                                                      float pitchLimit) {
  const Eigen::Vector3d zyx = pointfoot::imuZyx(imu->quat);
  if (!(std::abs(zyx(1)) < static_cast<double>(pitchLimit))) return false;
  if (!(std::abs(zyx(2)) < static_cast<double>(rollLimit))) return false;
  if (!(std::abs(a) < static_cast<double>(limitAB))) return false;
  if (!(std::abs(b) < static_cast<double>(limitAB))) return false;
  return c >= minimumC;
}

double SolefootBase::slidingWindow(std::vector<double>& history, int n) {
  // Callers pass n >= 1 and a non-empty history; anything else gives 0.
  if (n < 1 || history.empty()) return 0.0;
  const size_t size = history.size();
  const size_t window = std::min(static_cast<size_t>(n), size);
  double sum = 0;
  for (size_t i = size - window; i < size; ++i) sum += history[i] * (size < static_cast<size_t>(n) ? 1.0 : 1.0 / n);
  const double mean = size < static_cast<size_t>(n) ? sum / static_cast<double>(size) : sum;
  return std::abs(mean) < 0.01 ? 0.0 : std::round(mean * 100.0) / 100.0;
}

}  // namespace kest1a
