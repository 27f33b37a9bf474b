#include "kest1_controllers/kest1a/solefoot/common/kest1a_solefoot_base.h"

#include <cmath>
#include <sstream>

#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/os/core.h"

namespace kest1a {

namespace {

#define CFG_LOG(fmt, ...) quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, fmt, prefix, __VA_ARGS__)

std::string rowText(const solefoot::Vector8d& v) {
  std::ostringstream s;
  s << v.transpose();
  return s.str();
}

}  // namespace

namespace solefoot {

void RobotCfg::RlCfg::ObsScales::print(const char* prefix) const {
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======start ObsScales========", prefix);
  CFG_LOG("%s linVel: %f", linVel);
  CFG_LOG("%s angVel: %f", angVel);
  CFG_LOG("%s dofPos: %f", dofPos);
  CFG_LOG("%s dofVel: %f", dofVel);
  CFG_LOG("%s heightMeasurements: %f", heightMeasurements);
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======end ObsScales========", prefix);
}

void RobotCfg::ControlCfg::print(const char* prefix) const {
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======start ControlCfg========", prefix);
  CFG_LOG("%s stiffness: %s", rowText(stiffness).c_str());
  CFG_LOG("%s damping: %s", rowText(damping).c_str());
  CFG_LOG("%s action_scale_pos: %f", static_cast<double>(action_scale_pos));
  CFG_LOG("%s action_scale_vel: %f", static_cast<double>(action_scale_vel));
  CFG_LOG("%s decimation: %d", decimation);
  CFG_LOG("%s user_torque_limits: %s", rowText(user_torque_limits).c_str());
  CFG_LOG("%s lpf_enable: %d", static_cast<int>(lpf_enable));
  CFG_LOG("%s heigh_command: %f", heigh_command);
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======end ControlCfg========", prefix);
}

void RobotCfg::print(const char* prefix) const {
  obsScales.print(prefix);
  controlCfg.print(prefix);
  userCmdCfg.print(prefix);
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======start GaitCfg========", prefix);
  CFG_LOG("%s frequencies: %f", static_cast<double>(gaitCfg.frequencies));
  CFG_LOG("%s swing_height: %f", static_cast<double>(gaitCfg.swing_height));
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======end GaitCfg========", prefix);
  const EstimationCfg& e = estimationCfg;
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======start EstimationCfg========", prefix);
  CFG_LOG("%s open_estimation: %d", e.open_estimation);
  CFG_LOG("%s start_threshold: %f", static_cast<double>(e.start_threshold));
  CFG_LOG("%s start_threshold_backup: %f", static_cast<double>(e.start_threshold_backup));
  CFG_LOG("%s end_threshold: %f", static_cast<double>(e.end_threshold));
  CFG_LOG("%s threshold_count: %f", static_cast<double>(e.threshold_count));
  CFG_LOG("%s start_estimate_count: %f", static_cast<double>(e.start_estimate_count));
  CFG_LOG("%s no_command_count: %d", e.no_command_count);
  CFG_LOG("%s imu_data_history_len: %d", e.imu_data_history_len);
  CFG_LOG("%s imu_acc_xy_threshold: %f", static_cast<double>(e.imu_acc_xy_threshold));
  CFG_LOG("%s imu_x_threshold: %f", static_cast<double>(e.imu_x_threshold));
  CFG_LOG("%s imu_y_threshold: %f", static_cast<double>(e.imu_y_threshold));
  CFG_LOG("%s imu_acc_z_threshold: %f", static_cast<double>(e.imu_acc_z_threshold));
  CFG_LOG("%s linear_vel_z_threshold: %f", static_cast<double>(e.linear_vel_z_threshold));
  CFG_LOG("%s safety_start_threshold: %f", static_cast<double>(e.safety_start_threshold));
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, "print", true, "%s =======end EstimationCfg========", prefix);
  CFG_LOG("%s encoder_normalize: %d", static_cast<int>(encoder_normalize));
  CFG_LOG("%s clipActions: %f", clipActions);
  CFG_LOG("%s clipObs: %f", clipObs);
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

#undef CFG_LOG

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
