#pragma once
// What the two filter nodes share: command line, shutdown callback and the
// mapping of the filter's records onto the three published messages.
#include <controller_msgs/IMUData.h>
#include <estimator_msgs/EstimatorState.h>
#include <estimator_msgs/EstimatorStatus.h>

#include <memory>
#include <string>

#include "quor/os/quor.h"

namespace imu_node {

// Parses -h/--help, -d/--dev, -t/--topic and makes the process the node
// "eskf_node". Returns -1 to go on, otherwise the exit status: 0 after
// printing the help, 2 after reporting a bad command line, 1 when the node
// cannot join the middleware.
int start(int argc, char** argv, std::string& device_name, std::string& topic_name);

// Shutdown callback of both nodes: diagnostic "ReceiveData error", 1 s pause,
// then the node is shut down.
void onShutdown();
void sendReceiveDataError();

// Fields from eskf_get_state() / eskf_get_status(); headers, xeuler and
// mcu_time_stamp are left to the caller.
void fillEstimatorState(quor::estimator_msgs::EstimatorState& msg);
void fillImuData(quor::controller_msgs::IMUData& msg);
void fillEstimatorStatus(quor::estimator_msgs::EstimatorStatus& msg);

// Creates and advertises the publisher (latch false, queue 50) on first use.
void ensurePublisher(std::shared_ptr<quor::Publisher>& pub, const char* topic, const quor::Msg& prototype);

// Stamps the header (seq + 1, frame id, now) and publishes.
template <class M>
void publishStamped(std::shared_ptr<quor::Publisher>& pub, const char* topic, const char* frame_id, M& msg) {
  ensurePublisher(pub, topic, msg);  // before the stamp is taken
  msg.header.seq += 1;
  msg.header.frame_id = frame_id;
  msg.header.stamp = quor::Time::now();
  pub->publish(msg);
}

}  // namespace imu_node
