// quor_costmap_node: hosts the costmap with a transform listener that keeps
// 10 s of the robot's transforms.
#include <memory>

#include "quor/modules/costmap_2d/costmap_2d_quor.h"
#include "quor/os/quor.h"
#include "quor/tf/transform_listener.h"

int main() {
  quor::init("quor_costmap_node", std::function<void()>(), 0, "127.0.0.1", true);
  auto tf = std::make_unique<quor::tf::TransformListener>(quor::Duration(10, 0), "");
  auto costmap = std::make_unique<quor::costmap_2d::Costmap2DQUOR>(*tf, "", "");
  quor::spin();
  costmap.reset();  // uses the listener: goes first
  tf.reset();
  return 0;
}
