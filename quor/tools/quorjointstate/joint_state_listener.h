#pragma once
// Joint states in, link transforms out: thins the stream to one publication
// per interval of message time per joint, fills in mimic joints, and sends
// the fixed joints once, one interval after start.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <kdl/tree.hpp>
#include <sensor_msgs/JointState.h>

#include "quor/robot_state_publisher/robot_state_publisher.h"
#include "platform/urdf/model.h"
#include "quor/os/subscriber.h"
#include "quor/os/time.h"
#include "quor/tf/timer.h"

namespace quor {
namespace robot_state_publisher {

using MimicMap = std::map<std::string, std::shared_ptr<quorurdf::JointMimic>>;

// The mimic records of every joint of the model that has one.
MimicMap mimicTable(const quorurdf::Model& model);

class JointStateListener {
 public:
  // Replaceable clock and transform output (tests); empty members keep the
  // process clock and the robot-state publisher.
  struct Hooks {
    std::function<quor::Time()> now;
    std::function<void(const std::map<std::string, double>&, const quor::Time&)> publish;
  };

  JointStateListener(const KDL::Tree& tree, const MimicMap& mimic, double publish_frequency, bool use_static,
                     const std::string& topic, const quorurdf::Model& model, Hooks hooks = Hooks());
  ~JointStateListener();
  JointStateListener(const JointStateListener&) = delete;
  JointStateListener& operator=(const JointStateListener&) = delete;

  void callbackJointState(const std::shared_ptr<const quor::sensor_msgs::JointState>& state);
  void callbackFixedJoint(const quor::tf::TimerEvent& event);

 private:
  std::string tf_prefix_;
  std::string topic_;
  quor::Duration publish_interval_;
  std::shared_ptr<RobotStatePublisher> state_publisher_;
  std::unique_ptr<quor::Subscriber<quor::sensor_msgs::JointState>> joint_state_sub_;
  quor::tf::TimerPtr timer_;
  quor::Time last_callback_time_;
  std::map<std::string, quor::Time> last_publish_time_;
  MimicMap mimic_;
  bool use_tf_static_;
  Hooks hooks_;
  std::mutex mutex_;  // one joint state at a time
};

}  // namespace robot_state_publisher
}  // namespace quor
