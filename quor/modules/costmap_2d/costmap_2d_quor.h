#pragma once
// The costmap hosted by quor_costmap_node. It keeps a small voxel grid
// around the robot and publishes it, twice a second, as costmap_2d/VoxelGrid
// on "<ns>/voxel_grid" ("/voxel_grid" with an empty namespace) for the
// voxel viewers.
//
// The grid is 40 x 40 columns of 0.05 m with 16 heights of 0.05 m, centred
// on the robot: columns within 0.2 m of the robot are marked at every
// height (the robot itself), columns within 0.6 m are free (the space it
// stands in), all others unknown. It lies in "odom" at the robot's pose
// looked up through the transform listener ("odom" -> "base_Link"); while no
// such transform is known it is drawn in "base_Link" around its origin.
#include <memory>
#include <mutex>
#include <string>

#include <costmap_2d/VoxelGrid.h>

#include "quor/os/publisher.h"
#include "quor/tf/timer.h"
#include "quor/tf/transform_listener.h"

namespace quor {
namespace costmap_2d {

class Costmap2DQUOR {
 public:
  // name: how log lines call the costmap (empty: "costmap"); ns: the
  // namespace of its topic.
  Costmap2DQUOR(quor::tf::TransformListener& tf, const std::string& name, const std::string& ns);
  ~Costmap2DQUOR();
  Costmap2DQUOR(const Costmap2DQUOR&) = delete;
  Costmap2DQUOR& operator=(const Costmap2DQUOR&) = delete;

  static constexpr const char* kGlobalFrame = "odom";
  static constexpr const char* kRobotFrame = "base_Link";
  static constexpr uint32_t kSizeXY = 40;
  static constexpr uint32_t kSizeZ = 16;
  static constexpr double kResolution = 0.05;
  static constexpr double kRobotRadius = 0.2;
  static constexpr double kClearRadius = 0.6;

  // The grid around a robot at (x, y, z) in `frame`.
  static void buildGrid(const std::string& frame, const quor::Time& stamp, double x, double y, double z,
                        quor::costmap_2d::VoxelGrid* grid);

 private:
  struct State;
  std::shared_ptr<State> state_;
  quor::tf::TimerPtr timer_;
};

}  // namespace costmap_2d
}  // namespace quor
