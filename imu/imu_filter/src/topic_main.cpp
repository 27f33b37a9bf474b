// Filter node fed from a topic: runs the IMU filter on the raw samples of
// "/EstimatorStateTemp" and publishes what the serial driver node publishes.
#include <cstdio>
#include <memory>
#include <string>

#include "imu/imu_filter/src/eskf.h"
#include "imu/imu_filter/src/node_common.h"
#include "quor/os/quor.h"

namespace {

using quor::estimator_msgs::EstimatorState;

std::string device_name_ = "/dev/ttyUSB0";  // accepted, not used
std::string topic_name_ = "/ImuData";       // accepted, not used
quor::controller_msgs::IMUData imu_data_;
EstimatorState estimator_state_msg_;
quor::estimator_msgs::EstimatorStatus estimator_status_msg_;
std::shared_ptr<quor::Publisher> estimator_state_pub_;
std::shared_ptr<quor::Publisher> imu_pub_;
std::shared_ptr<quor::Publisher> estimator_status_pub_;
quor::Subscriber<EstimatorState>* sub_imu_topic_ = nullptr;

void imu_cbk(const EstimatorState& msg) {
  static double last_time = 0.0;
  const matrix::Vector3<float> w(static_cast<float>(msg.gyr[0]), static_cast<float>(msg.gyr[1]),
                                 static_cast<float>(msg.gyr[2]));
  const matrix::Vector3<float> a(static_cast<float>(msg.acc[0]), static_cast<float>(msg.acc[1]),
                                 static_cast<float>(msg.acc[2]));
  const matrix::Vector3<float> m(static_cast<float>(msg.mag[0]), static_cast<float>(msg.mag[1]),
                                 static_cast<float>(msg.mag[2]));
  // Written so that a NaN stamp counts as a first message and gives 0.001.
  float dt = 0.001f;
  if (last_time >= 0.001) {
    const float h = static_cast<float>(msg.mcu_time_stamp - last_time);
    dt = h > 0.02f ? 0.02f : (h >= 0.001f ? h : 0.001f);
  }
  eskf_update(w, a, m, dt);

  imu_node::fillEstimatorState(estimator_state_msg_);
  imu_node::ensurePublisher(estimator_state_pub_, "/EstimatorState", estimator_state_msg_);
  estimator_state_pub_->publish(estimator_state_msg_);  // header as constructed
  imu_node::fillImuData(imu_data_);
  imu_node::publishStamped(imu_pub_, "/ImuData", "zelk", imu_data_);
  imu_node::fillEstimatorStatus(estimator_status_msg_);
  imu_node::publishStamped(estimator_status_pub_, "/EstimatorStatus", "eskf_status", estimator_status_msg_);
  last_time = msg.mcu_time_stamp;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = imu_node::start(argc, argv, device_name_, topic_name_);
  if (rc >= 0) return rc;
  // The filter is ready before the first message can reach imu_cbk on a
  // delivery thread.
  eskf_init();
  sub_imu_topic_ = new quor::Subscriber<EstimatorState>("/EstimatorStateTemp", imu_cbk);  // lives for the process
  quor::nh()->subscribe(*sub_imu_topic_, false, false, 1);

  while (quor::nh()->ok()) quor::Duration(0.002).wallSleep();
  imu_node::sendReceiveDataError();
  return 0;
}
