#include "quor/robot_state_publisher/robot_state_publisher.h"

#include <cmath>

#include <tf/tfMessage.h>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "quor/tf/resolve.h"

namespace quor {
namespace robot_state_publisher {

RobotStatePublisher::RobotStatePublisher(const KDL::Tree& tree, const quorurdf::Model& model, bool use_tf_static)
    : use_tf_static_(use_tf_static), tf_broadcaster_("") {
  (void)model;  // the tree carries every joint and frame that is published
  addChildren(tree.getRootSegment());
  if (use_tf_static_) {
    static_publisher_ = std::make_unique<quor::Publisher>("/tf_static", quor::tf::tfMessage());
    quor::nh()->advertise(*static_publisher_, true, 50);
  }
}

RobotStatePublisher::~RobotStatePublisher() = default;

void RobotStatePublisher::addChildren(const KDL::SegmentMap::const_iterator segment) {
  const std::string& root = GetTreeElementSegment(segment->second).getName();
  for (const auto& child_it : GetTreeElementChildren(segment->second)) {
    const KDL::Segment& child = GetTreeElementSegment(child_it->second);
    SegmentPair pair(child, root, child.getName());
    const std::string& joint = child.getJoint().getName();
    if (child.getJoint().getType() == KDL::Joint::Fixed)
      segments_fixed_.emplace(joint, pair);
    else
      segments_.emplace(joint, pair);
    addChildren(child_it);
  }
}

quor::geometry_msgs::TransformStamped RobotStatePublisher::toMsg(const KDL::Frame& frame, const quor::Time& stamp,
                                                                 const std::string& parent, const std::string& child,
                                                                 const std::string& tf_prefix) {
  quor::geometry_msgs::TransformStamped t;
  t.header.stamp = stamp;
  t.header.frame_id = quor::tf::resolve(tf_prefix, parent);
  t.child_frame_id = quor::tf::resolve(tf_prefix, child);
  t.transform.translation.x = frame.p.x();
  t.transform.translation.y = frame.p.y();
  t.transform.translation.z = frame.p.z();
  frame.M.GetQuaternion(t.transform.rotation.x, t.transform.rotation.y, t.transform.rotation.z,
                        t.transform.rotation.w);
  return t;
}

void RobotStatePublisher::publishTransforms(const std::map<std::string, double>& joint_positions,
                                            const quor::Time& time, const std::string& tf_prefix) {
  std::vector<quor::geometry_msgs::TransformStamped> transforms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& jp : joint_positions) {
      auto seg = segments_.find(jp.first);
      if (seg == segments_.end()) continue;
      if (!std::isfinite(jp.second)) {
        QUOR_TRACE(quor::TRACE_ERROR, "Joint '%s' has a non-finite position: its transform is skipped",
                   jp.first.c_str());
        continue;
      }
      last_positions_[jp.first] = jp.second;
      transforms.push_back(
          toMsg(seg->second.segment.pose(jp.second), time, seg->second.root, seg->second.tip, tf_prefix));
    }
  }
  if (!transforms.empty()) tf_broadcaster_.sendTransform(transforms);
}

void RobotStatePublisher::publishFixedTransforms(const std::string& tf_prefix, bool use_tf_static) {
  std::vector<quor::geometry_msgs::TransformStamped> transforms;
  quor::Time now = quor::Time::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seg : segments_fixed_)
      transforms.push_back(toMsg(seg.second.segment.pose(0), now, seg.second.root, seg.second.tip, tf_prefix));
  }
  if (transforms.empty()) return;
  if (use_tf_static && static_publisher_) {
    quor::tf::tfMessage msg;
    msg.transforms = std::move(transforms);
    static_publisher_->publish(msg);
  } else {
    tf_broadcaster_.sendTransform(transforms);
  }
}

void RobotStatePublisher::publishMovingTransforms(const std::string& tf_prefix, bool use_tf_static) {
  (void)use_tf_static;  // moving joints never go on "/tf_static"
  std::vector<quor::geometry_msgs::TransformStamped> transforms;
  quor::Time now = quor::Time::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seg : segments_) {
      auto last = last_positions_.find(seg.first);
      double q = last == last_positions_.end() ? 0.0 : last->second;
      transforms.push_back(toMsg(seg.second.segment.pose(q), now, seg.second.root, seg.second.tip, tf_prefix));
    }
  }
  if (!transforms.empty()) tf_broadcaster_.sendTransform(transforms);
}

std::vector<std::string> RobotStatePublisher::movingJoints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& s : segments_) names.push_back(s.first);
  return names;
}

std::vector<std::string> RobotStatePublisher::fixedJoints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& s : segments_fixed_) names.push_back(s.first);
  return names;
}

}  // namespace robot_state_publisher
}  // namespace quor
