#include "quor/tools/quorjointstate/joint_state_listener.h"

#include <algorithm>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"

namespace quor {
namespace robot_state_publisher {

MimicMap mimicTable(const quorurdf::Model& model) {
  MimicMap mimic;
  for (const auto& joint : model.joints_)
    if (joint.second && joint.second->mimic) mimic[joint.first] = joint.second->mimic;
  return mimic;
}

JointStateListener::JointStateListener(const KDL::Tree& tree, const MimicMap& mimic, double publish_frequency,
                                       bool use_static, const std::string& topic, const quorurdf::Model& model,
                                       Hooks hooks)
    : topic_(topic),
      publish_interval_(1.0 / std::max(publish_frequency, 1.0)),
      state_publisher_(std::make_shared<RobotStatePublisher>(tree, model, true)),
      mimic_(mimic),
      use_tf_static_(use_static),
      hooks_(std::move(hooks)) {
  joint_state_sub_ = std::make_unique<quor::Subscriber<quor::sensor_msgs::JointState>>(
      topic_, [this](const std::shared_ptr<const quor::sensor_msgs::JointState>& m) { callbackJointState(m); });
  quor::nh()->subscribe(*joint_state_sub_, false, false, -1);
  // The timer may fire while the listener goes away: it holds the
  // publisher only while it uses it.
  std::weak_ptr<RobotStatePublisher> weak = state_publisher_;
  std::string prefix = tf_prefix_;
  bool use_tf_static = use_tf_static_;
  timer_ = quor::tf::createTimer(
      publish_interval_,
      [weak, prefix, use_tf_static](const quor::tf::TimerEvent&) {
        if (auto rsp = weak.lock()) {
          rsp->publishFixedTransforms(prefix, use_tf_static);
          rsp->publishMovingTransforms(prefix, use_tf_static);
        }
      },
      use_tf_static_, true);
}

JointStateListener::~JointStateListener() {
  joint_state_sub_.reset();
  if (timer_) timer_->stop();
}

void JointStateListener::callbackFixedJoint(const quor::tf::TimerEvent&) {
  state_publisher_->publishFixedTransforms(tf_prefix_, use_tf_static_);
  state_publisher_->publishMovingTransforms(tf_prefix_, use_tf_static_);
}

void JointStateListener::callbackJointState(const std::shared_ptr<const quor::sensor_msgs::JointState>& state) {
  if (!state) return;
  if (state->name.size() != state->position.size()) {
    QUOR_TRACE(quor::TRACE_ERROR, "Robot state publisher received an invalid joint state vector");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  quor::Time now = hooks_.now ? hooks_.now() : quor::Time::now();
  if (last_callback_time_ > now) {
    QUOR_TRACE(quor::TRACE_WARN,
               "Moved backwards in time (probably because the clock was reset), re-publishing joint transforms!");
    last_publish_time_.clear();
  }
  last_callback_time_ = now;

  quor::Time last_published = now;
  for (const auto& name : state->name) {
    quor::Time t = last_publish_time_[name];  // a new joint starts at zero
    if (t < last_published) last_published = t;
  }
  // In nanoseconds, so last_published + interval cannot overflow a time.
  const quor::Time& stamp = state->header.stamp;
  bool due = stamp.toNSec() >= last_published.toNSec() + static_cast<uint64_t>(publish_interval_.toNSec());
  if (!due) return;

  std::map<std::string, double> positions;
  for (size_t i = 0; i < state->name.size(); ++i) positions.emplace(state->name[i], state->position[i]);
  for (const auto& m : mimic_) {
    if (!m.second) continue;
    auto source = positions.find(m.second->joint_name);
    if (source == positions.end()) continue;
    double value = source->second * m.second->multiplier + m.second->offset;
    positions.emplace(m.first, value);  // a joint present in the message keeps its own value
  }
  if (hooks_.publish)
    hooks_.publish(positions, stamp);
  else
    state_publisher_->publishTransforms(positions, stamp, tf_prefix_);
  for (const auto& name : state->name) last_publish_time_[name] = stamp;
}

}  // namespace robot_state_publisher
}  // namespace quor
