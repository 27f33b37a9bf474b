#include "quor/modules/costmap_2d/costmap_2d_quor.h"

#include <cmath>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "quor/tf/stamped_transform.h"

namespace quor {
namespace costmap_2d {

// What the timer callback uses; shared with it so a callback still running
// when the costmap goes away finds it intact, and `alive` tells it to stop.
struct Costmap2DQUOR::State {
  std::mutex mutex;
  bool alive = true;
  quor::tf::TransformListener* tf = nullptr;
  std::string name;
  std::unique_ptr<quor::Publisher> publisher;
  quor::costmap_2d::VoxelGrid grid;
  bool pose_missing_logged = false;

  void update() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!alive) return;
    quor::tf::StampedTransform robot;
    std::string error;
    if (tf->canTransform(kGlobalFrame, kRobotFrame, quor::Time(), &error)) {
      try {
        tf->lookupTransform(kGlobalFrame, kRobotFrame, quor::Time(), robot);
        const auto& p = robot.getOrigin();
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
          if (pose_missing_logged)
            QUOR_TRACE(quor::TRACE_INFO, "Costmap %s: robot pose in %s found", name.c_str(), kGlobalFrame);
          pose_missing_logged = false;
          buildGrid(kGlobalFrame, robot.stamp, p.x, p.y, p.z, &grid);
          publisher->publish(grid);
          return;
        }
        error = "non-finite robot position";
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (!pose_missing_logged) {
      QUOR_TRACE(quor::TRACE_WARN, "Costmap %s: no robot pose %s -> %s (%s); grid drawn in %s", name.c_str(),
                 kGlobalFrame, kRobotFrame, error.c_str(), kRobotFrame);
      pose_missing_logged = true;
    }
    buildGrid(kRobotFrame, quor::Time::now(), 0, 0, 0, &grid);
    publisher->publish(grid);
  }
};

Costmap2DQUOR::Costmap2DQUOR(quor::tf::TransformListener& tf, const std::string& name, const std::string& ns)
    : state_(std::make_shared<State>()) {
  state_->tf = &tf;
  state_->name = name.empty() ? "costmap" : name;
  std::string topic = "/voxel_grid";
  if (!ns.empty()) topic = (ns[0] == '/' ? ns : "/" + ns) + (ns.back() == '/' ? "voxel_grid" : "/voxel_grid");
  state_->publisher = std::make_unique<quor::Publisher>(topic, quor::costmap_2d::VoxelGrid());
  quor::nh()->advertise(*state_->publisher, false, 50);
  std::shared_ptr<State> state = state_;
  timer_ = quor::tf::createTimer(quor::Duration(0.5), [state](const quor::tf::TimerEvent&) { state->update(); },
                                 false, true);
}

Costmap2DQUOR::~Costmap2DQUOR() {
  if (timer_) timer_->stop();
  std::lock_guard<std::mutex> lock(state_->mutex);  // waits for a running update
  state_->alive = false;
  state_->publisher.reset();
}

void Costmap2DQUOR::buildGrid(const std::string& frame, const quor::Time& stamp, double x, double y, double z,
                              quor::costmap_2d::VoxelGrid* grid) {
  const double half = kSizeXY * kResolution / 2;
  grid->header.frame_id = frame;
  grid->header.stamp = stamp;
  grid->size_x = grid->size_y = kSizeXY;
  grid->size_z = kSizeZ;
  grid->resolutions.x = grid->resolutions.y = grid->resolutions.z = kResolution;
  grid->origin.x = static_cast<float>(x - half);
  grid->origin.y = static_cast<float>(y - half);
  grid->origin.z = static_cast<float>(z - kSizeZ * kResolution / 2);
  grid->data.assign(static_cast<size_t>(kSizeXY) * kSizeXY, 0);
  const uint32_t all_heights = (1u << kSizeZ) - 1;
  for (uint32_t j = 0; j < kSizeXY; ++j) {
    for (uint32_t i = 0; i < kSizeXY; ++i) {
      // Distance of the column centre from the robot, in grid units so the
      // rounding of the float origin plays no part.
      const double dx = (i + 0.5) * kResolution - half;
      const double dy = (j + 0.5) * kResolution - half;
      const double d = std::sqrt(dx * dx + dy * dy);
      uint32_t word = all_heights;  // unknown: one bit per height
      if (d <= kRobotRadius)
        word = all_heights | all_heights << 16;  // marked
      else if (d <= kClearRadius)
        word = 0;  // free
      grid->data[static_cast<size_t>(j) * kSizeXY + i] = word;
    }
  }
}

}  // namespace costmap_2d
}  // namespace quor
