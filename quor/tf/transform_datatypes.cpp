#include "quor/tf/transform_datatypes.h"

#include <cmath>

#include "quor/os/core.h"

namespace quor {
namespace tf {

void transformStampedTFToMsg(const StampedTransform& in, quor::geometry_msgs::TransformStamped& out) {
  Quaternion q = in.getRotation();
  if (std::fabs(q.length2() - 1.0) > 0.1) {
    quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, __func__, true, "TF to MSG: Quaternion Not Properly Normalized");
    q.normalize();
  }
  out.header.stamp = in.stamp;
  out.header.frame_id = in.frame_id;
  out.child_frame_id = in.child_frame_id;
  const Vector3& o = in.getOrigin();
  out.transform.translation.x = o.x;
  out.transform.translation.y = o.y;
  out.transform.translation.z = o.z;
  out.transform.rotation.x = q.x;
  out.transform.rotation.y = q.y;
  out.transform.rotation.z = q.z;
  out.transform.rotation.w = q.w;
}

void transformStampedMsgToTF(const quor::geometry_msgs::TransformStamped& in, StampedTransform& out) {
  const auto& r = in.transform.rotation;
  const auto& t = in.transform.translation;
  out.setRotation(Quaternion(r.x, r.y, r.z, r.w));
  out.setOrigin(Vector3(t.x, t.y, t.z));
  out.stamp = in.header.stamp;
  out.frame_id = in.header.frame_id;
  out.child_frame_id = in.child_frame_id;
}

}  // namespace tf
}  // namespace quor
