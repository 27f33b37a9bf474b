#pragma once
// Conversions between stamped transforms and geometry_msgs/TransformStamped.
#include <geometry_msgs/TransformStamped.h>

#include "quor/tf/stamped_transform.h"

namespace quor {
namespace tf {

// The rotation goes out as the basis's quaternion; one whose squared norm is
// off 1 by more than 0.1 is normalised, with a warning.
void transformStampedTFToMsg(const StampedTransform& in, quor::geometry_msgs::TransformStamped& out);

// The basis is the rotation matrix of the message's quaternion (which need
// not be normalised).
void transformStampedMsgToTF(const quor::geometry_msgs::TransformStamped& in, StampedTransform& out);

}  // namespace tf
}  // namespace quor
