#pragma once
// What the sole-foot and wheel-foot controller bases share: their four
// topics, the clock of the recover time budget and the once-a-second warning.
#include <functional>
#include <memory>

#include <controller_msgs/RobotObserver.h>
#include <geometry_msgs/Twist.h>
#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Float64Array.h>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "quor/os/publisher.h"
#include "quor/os/subscriber.h"

namespace pointfoot {

// The endpoints of a policy controller C, bound to C's virtual
// cmdVelCallback and imuOffsetCallback; members in the order they are made.
template <class C>
struct PolicyTopics {
  std::shared_ptr<quor::Subscriber<quor::geometry_msgs::Twist, C>> cmd_vel_sub_;
  std::shared_ptr<quor::Publisher> obs_debug_pub_;
  std::shared_ptr<quor::Publisher> obs_data_pub_;
  std::shared_ptr<quor::Subscriber<quor::std_msgs::Float64Array, C>> imu_offset_sub_;

  // "/obs_debug_info" and "/obs_data" (not latched, queue 1), "/cmd_vel"
  // (false, false, -1) and "/imu_offset" (latched, not reliable, -1).
  void open(C* self) {
    obs_debug_pub_ = quor::nh::advertise<quor::std_msgs::Float32MultiArray>("/obs_debug_info", false, 1);
    obs_data_pub_ = quor::nh::advertise<quor::controller_msgs::RobotObserver>("/obs_data", false, 1);
    cmd_vel_sub_ = std::make_shared<quor::Subscriber<quor::geometry_msgs::Twist, C>>("/cmd_vel", &C::cmdVelCallback,
                                                                                     self);
    quor::nh()->subscribe(*cmd_vel_sub_, false, false, -1);
    imu_offset_sub_ = std::make_shared<quor::Subscriber<quor::std_msgs::Float64Array, C>>(
        "/imu_offset", &C::imuOffsetCallback, self);
    quor::nh()->subscribe(*imu_offset_sub_, true, false, -1);
  }
  // Ends both subscriptions so that no callback reaches a controller that is
  // being destroyed.
  void closeSubscriptions() {
    imu_offset_sub_.reset();
    cmd_vel_sub_.reset();
  }
  ~PolicyTopics() { closeSubscriptions(); }

  template <class M>
  static void publish(const std::shared_ptr<quor::Publisher>& pub, const M& msg) {
    if (pub && pub->getNumSubscribers() > 0) pub->publish(msg);
  }
};

// Monotonic clock of the recover time budgets; tests replace it.
using MonotonicClock = std::function<quor::Time()>;
void setMonotonicClock(MonotonicClock clock);
quor::Time monotonicNow();

// Logs "No joint states available" at WARN when the wall clock has moved more
// than 1 s past `last`, or back; `last` < 0 lets the first one through.
void warnNoJointStates(double& last, bool flag = true);

}  // namespace pointfoot
