#pragma once
// The transform lists that the broadcaster peer sends, for checking what a
// listener stored.
#include <cmath>
#include <vector>

#include <geometry_msgs/TransformStamped.h>

#include "quor/os/time.h"

namespace tf_test {

inline quor::Time sentStamp(int i) {
  return quor::Time(1000 + i / 1000, static_cast<uint32_t>(i % 1000) * 1000000u);
}

inline std::vector<quor::geometry_msgs::TransformStamped> sentTransforms(int i) {
  std::vector<quor::geometry_msgs::TransformStamped> out(2);
  const double yaw = 0.001 * i;
  out[0].header.stamp = sentStamp(i);
  out[0].header.frame_id = "odom";
  out[0].child_frame_id = "base";
  out[0].transform.translation.x = 0.001 * i;
  out[0].transform.translation.y = -0.002 * i;
  out[0].transform.translation.z = 0.5;
  out[0].transform.rotation.z = std::sin(yaw / 2);
  out[0].transform.rotation.w = std::cos(yaw / 2);
  out[1].header.stamp = sentStamp(i);
  out[1].header.frame_id = "/base";
  out[1].child_frame_id = "/arm";
  out[1].transform.translation.z = 0.3;
  out[1].transform.rotation.w = 1;
  return out;
}

}  // namespace tf_test
