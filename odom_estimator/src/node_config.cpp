#include "odom_estimator/src/node_config.h"

#include <cmath>
#include <vector>

#include "quor/os/param.h"
#include "robotkit/mtrace.h"

namespace odom_estimator {

namespace {

void readNumber(const quor::Param& p, const char* key, double& out) {
  double v = out;
  if (!p.get(key, v)) return;
  if (!std::isfinite(v) || v < 0.0) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "%s = %g is not a finite non-negative number: %g kept", key, v, out);
    return;
  }
  out = v;
}

}  // namespace

void readYamlFile(const std::string& path, Estimator& estimate, bool& open_rolling_contact) {
  const quor::Param p(path);
  p.get("running_model", estimate.compare_estimate_tajectory);
  p.get("open_rolling_contact", open_rolling_contact);
  p.get("open_static_observation_analysis", estimate.open_static_observation_analysis);
  readNumber(p, "wheelRadius", estimate.wheel_radius_);
  readNumber(p, "imuProcessNoisePosition", estimate.imuProcessNoisePosition);
  readNumber(p, "imuProcessNoiseVelocity", estimate.imuProcessNoiseVelocity);
  readNumber(p, "footProcessNoisePosition", estimate.footProcessNoisePosition);
  readNumber(p, "footSensorNoisePosition", estimate.footSensorNoisePosition);
  readNumber(p, "footSensorNoiseVelocity", estimate.footSensorNoiseVelocity);
  readNumber(p, "foot_height_sensor_noise", estimate.foot_height_sensor_noise);
  readNumber(p, "Right_Wheel_scale_weight", estimate.Right_Wheel_scale_weight);
  estimate.Left_Wheel_scale_weight = 0.01;  // the file's default differs from the estimator's own
  readNumber(p, "Left_Wheel_scale_weight", estimate.Left_Wheel_scale_weight);
  p.get("drop_start_frame_count", estimate.drop_start_frame_count);
  std::vector<double> t;
  if (p.get("T_extern_markset_to_imu", t) && t.size() >= 16) {
    bool finite = true;
    for (std::size_t i = 0; i < 16; ++i) finite = finite && std::isfinite(t[i]);
    if (finite) {
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) estimate.T_extern_markset_to_imu(r, c) = t[4 * r + c];
    } else {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "T_extern_markset_to_imu holds a non-finite number: built-in transform kept");
    }
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.compare_estimate_tajectory  = %d",
               estimate.compare_estimate_tajectory ? 1 : 0);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.openning_rolling_contact  = %d", open_rolling_contact ? 1 : 0);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.open_static_observation_analysis  = %d",
               estimate.open_static_observation_analysis ? 1 : 0);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.wheel_radius_  = %.6f", estimate.wheel_radius_);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.imuProcessNoisePosition  = %.6f", estimate.imuProcessNoisePosition);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.imuProcessNoiseVelocity  = %.6f", estimate.imuProcessNoiseVelocity);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.footProcessNoisePosition  = %.6f", estimate.footProcessNoisePosition);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.footSensorNoisePosition  = %.6f", estimate.footSensorNoisePosition);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.footSensorNoiseVelocity  = %.6f", estimate.footSensorNoiseVelocity);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.foot_height_sensor_noise  = %.6f", estimate.foot_height_sensor_noise);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.Right_Wheel_scale_weight  = %.6f", estimate.Right_Wheel_scale_weight);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.Left_Wheel_scale_weight  = %.6f", estimate.Left_Wheel_scale_weight);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "estimate.drop_start_frame_count  = %d", estimate.drop_start_frame_count);
}

}  // namespace odom_estimator
