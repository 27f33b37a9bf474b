// quorcostmap2d_cloud: the marked and the unknown voxels of "/voxel_grid" as
// point clouds on "/voxel_marked_cloud" and "/voxel_unknown_cloud".
#include <memory>
#include <string>

#include "quor/modules/costmap_2d/voxel/voxel_core.h"
#include "quor/os/quor.h"

namespace {
std::unique_ptr<quor::Publisher> pub_marked;
std::unique_ptr<quor::Publisher> pub_unknown;
quor::sensor_msgs::PointCloud g_marked_cloud;  // reused for every grid
quor::sensor_msgs::PointCloud g_unknown_cloud;
}  // namespace

void voxelCallback(const std::shared_ptr<const quor::costmap_2d::VoxelGrid>& grid) {
  std::string error;
  if (!quor::costmap_2d::voxel::checkGrid(*grid, &error)) {
    QUOR_TRACE(quor::TRACE_ERROR, "%s", error.c_str());
    return;
  }
  const quor::Time start = quor::Time::WallTime();
  QUOR_TRACE(quor::TRACE_DEBUG, "Received voxel grid");
  quor::costmap_2d::voxel::fillClouds(*grid, &g_marked_cloud, &g_unknown_cloud);
  pub_marked->publish(g_marked_cloud);
  pub_unknown->publish(g_unknown_cloud);
  QUOR_TRACE(quor::TRACE_DEBUG, "Published %d points in %f seconds",
             static_cast<int>(g_marked_cloud.points.size() + g_unknown_cloud.points.size()), (quor::Time::WallTime() - start).toSec());
}

int main() {
  quor::init("quorcostmap2d_cloud", std::function<void()>(), 0, "127.0.0.1", true);
  QUOR_TRACE(quor::TRACE_DEBUG, "Startup");
  pub_marked = std::make_unique<quor::Publisher>("/voxel_marked_cloud", quor::sensor_msgs::PointCloud());
  pub_unknown = std::make_unique<quor::Publisher>("/voxel_unknown_cloud", quor::sensor_msgs::PointCloud());
  quor::Subscriber<quor::costmap_2d::VoxelGrid> sub("/voxel_grid", voxelCallback);
  quor::nh()->advertise(*pub_marked, false, 50);
  quor::nh()->advertise(*pub_unknown, false, 50);
  quor::nh()->subscribe(sub, false, false, -1);
  quor::spin();
  pub_marked.reset();
  pub_unknown.reset();
  return 0;
}
