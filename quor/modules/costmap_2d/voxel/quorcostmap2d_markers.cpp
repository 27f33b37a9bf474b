// quorcostmap2d_markers: the marked voxels of "/voxel_grid" as one cube-list
// marker on "/visualization_marker".
#include <memory>
#include <string>
#include <vector>

#include "quor/modules/costmap_2d/voxel/voxel_core.h"
#include "quor/os/quor.h"

using quor::costmap_2d::voxel::Cell;

namespace {
std::unique_ptr<quor::Publisher> pub;
std::vector<Cell> g_cells;  // reused for every grid
std::string g_marker_ns;
quor::visualization_msgs::Marker g_marker;  // reused for every grid
}  // namespace

void voxelCallback(const std::shared_ptr<const quor::costmap_2d::VoxelGrid>& grid) {
  std::string error;
  if (!quor::costmap_2d::voxel::checkGrid(*grid, &error)) {
    QUOR_TRACE(quor::TRACE_ERROR, "%s", error.c_str());
    return;
  }
  const quor::Time start = quor::Time::WallTime();
  QUOR_TRACE(quor::TRACE_DEBUG, "Received voxel grid");
  g_cells.clear();
  quor::costmap_2d::voxel::collectCells(*grid, &g_cells, nullptr);
  quor::costmap_2d::voxel::fillMarker(*grid, g_marker_ns, g_cells, &g_marker);
  pub->publish(g_marker);
  QUOR_TRACE(quor::TRACE_DEBUG, "Published %d markers in %f seconds", static_cast<int>(g_marker.points.size()),
             (quor::Time::WallTime() - start).toSec());
}

int main() {
  quor::init("quorcostmap2d_markers", std::function<void()>(), 0, "127.0.0.1", true);
  QUOR_TRACE(quor::TRACE_DEBUG, "Startup");
  pub = std::make_unique<quor::Publisher>("/visualization_marker", quor::visualization_msgs::Marker());
  quor::Subscriber<quor::costmap_2d::VoxelGrid> sub("/voxel_grid", voxelCallback);
  quor::nh()->advertise(*pub, false, 50);
  quor::nh()->subscribe(sub, false, false, -1);
  quor::spin();
  pub.reset();
  return 0;
}
