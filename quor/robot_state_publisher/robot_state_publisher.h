#pragma once
// Publishes the transforms of a robot's links from joint positions.
//
// Built from a kinematic tree (and its URDF model); keeps its own copy of
// every segment, so tree and model may go away afterwards. Moving joints go
// out on "/tf" through a transform broadcaster, one tf/tfMessage per call;
// fixed joints on "/tf_static" (latched, so late listeners still get them)
// when use_tf_static is set, else on "/tf". Frame names are the segment
// names resolved under the tf prefix ("/base_Link" with an empty prefix).
// All calls may come from several threads.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <kdl/frames.hpp>
#include <kdl/segment.hpp>
#include <kdl/tree.hpp>

#include "platform/urdf/model.h"
#include "quor/os/publisher.h"
#include "quor/os/time.h"
#include "quor/tf/transform_broadcaster.h"

namespace quor {
namespace robot_state_publisher {

class SegmentPair {
 public:
  SegmentPair(const KDL::Segment& p_segment, const std::string& p_root, const std::string& p_tip)
      : segment(p_segment), root(p_root), tip(p_tip) {}
  KDL::Segment segment;
  std::string root, tip;
};

class RobotStatePublisher {
 public:
  RobotStatePublisher(const KDL::Tree& tree, const quorurdf::Model& model, bool use_tf_static = true);
  ~RobotStatePublisher();
  RobotStatePublisher(const RobotStatePublisher&) = delete;
  RobotStatePublisher& operator=(const RobotStatePublisher&) = delete;

  // Transforms of the moving joints named in joint_positions, stamped
  // `time`. Unknown joint names are ignored; a non-finite position skips its
  // joint (logged). Positions are remembered for publishMovingTransforms.
  void publishTransforms(const std::map<std::string, double>& joint_positions, const quor::Time& time,
                         const std::string& tf_prefix = "");
  // Transforms of all fixed joints, stamped now.
  void publishFixedTransforms(const std::string& tf_prefix, bool use_tf_static = false);
  // Transforms of all moving joints at their last given positions (zero
  // before any), stamped now, on "/tf".
  void publishMovingTransforms(const std::string& tf_prefix, bool use_tf_static = false);

  // The joints the publisher knows, by kind.
  std::vector<std::string> movingJoints() const;
  std::vector<std::string> fixedJoints() const;

 private:
  void addChildren(const KDL::SegmentMap::const_iterator segment);
  static quor::geometry_msgs::TransformStamped toMsg(const KDL::Frame& frame, const quor::Time& stamp,
                                                    const std::string& parent, const std::string& child,
                                                    const std::string& tf_prefix);

  mutable std::mutex mutex_;
  std::map<std::string, SegmentPair> segments_;        // moving, by joint name
  std::map<std::string, SegmentPair> segments_fixed_;  // fixed, by joint name
  std::map<std::string, double> last_positions_;
  bool use_tf_static_;
  quor::tf::TransformBroadcaster tf_broadcaster_;
  std::unique_ptr<quor::Publisher> static_publisher_;
};

}  // namespace robot_state_publisher
}  // namespace quor
