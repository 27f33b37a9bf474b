// quor_costmap_node end to end: a fake transform broadcaster places the
// robot, the node publishes its grid on "/voxel_grid", and
// quorcostmap2d_markers turns that grid into a cube list whose cubes are the
// grid's marked voxels.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <costmap_2d/VoxelGrid.h>
#include <visualization_msgs/Marker.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "quor/tf/transform_broadcaster.h"

namespace {

using Clock = std::chrono::steady_clock;
using quor::costmap_2d::VoxelGrid;

template <class Pred>
bool waitUntil(Pred pred, double seconds) {
  auto end = quortest::deadline(seconds);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Marked voxel centres of a grid, decoded here on their own.
std::vector<std::tuple<double, double, double>> markedCentres(const VoxelGrid& g) {
  std::vector<std::tuple<double, double, double>> out;
  for (uint32_t y = 0; y < g.size_y; ++y)
    for (uint32_t x = 0; x < g.size_x; ++x)
      for (uint32_t z = 0; z < g.size_z; ++z) {
        uint32_t w = g.data[y * g.size_x + x];
        if (((w >> z) & 1) && ((w >> (z + 16)) & 1))
          out.emplace_back(g.origin.x + (x + 0.5) * g.resolutions.x, g.origin.y + (y + 0.5) * g.resolutions.y,
                           g.origin.z + (z + 0.5) * g.resolutions.z);
      }
  return out;
}

// Expected content: robot columns (within 0.2 m of the centre) marked at all
// 16 heights, within 0.6 m free, unknown beyond.
void expectContent(const VoxelGrid& g) {
  ASSERT_EQ(g.size_x, 40u);
  ASSERT_EQ(g.size_y, 40u);
  ASSERT_EQ(g.size_z, 16u);
  ASSERT_EQ(g.data.size(), 1600u);
  EXPECT_DOUBLE_EQ(g.resolutions.x, 0.05);
  EXPECT_DOUBLE_EQ(g.resolutions.z, 0.05);
  int marked = 0;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      double d = std::hypot((x + 0.5) * 0.05 - 1.0, (y + 0.5) * 0.05 - 1.0);
      uint32_t w = g.data[y * 40 + x];
      if (d <= 0.2) {
        EXPECT_EQ(w, 0xffffffffu) << x << "," << y;
        ++marked;
      } else if (d <= 0.6) {
        EXPECT_EQ(w, 0u) << x << "," << y;
      } else {
        EXPECT_EQ(w, 0x0000ffffu) << x << "," << y;
      }
    }
  EXPECT_GT(marked, 40);
}

class CostmapNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quortest::TempDir;
    setenv("QUOR_RUNTIME_DIR", dir_->path().c_str(), 1);
    ASSERT_TRUE(quor::init("costmap_node_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  // The node ends before its runtime folder goes.
  static void TearDownTestSuite() {
    quor::shutdown();
    delete dir_;
    dir_ = nullptr;
  }
  static quortest::TempDir* dir_;
};
quortest::TempDir* CostmapNode::dir_ = nullptr;

TEST_F(CostmapNode, RobotPoseToGridToMarkers) {
  quortest::Collector<VoxelGrid> grids("/voxel_grid");
  quortest::Collector<quor::visualization_msgs::Marker> markers("/visualization_marker");
  quortest::Proc node({quortest::buildBin("quor_costmap_node")});
  quortest::Proc viewer({quortest::buildBin("quorcostmap2d_markers")});

  // No robot pose yet: the grid is drawn around the robot frame's origin.
  ASSERT_TRUE(waitUntil([&] { return grids.size() > 0; }, 10)) << node.text();
  {
    VoxelGrid g = grids.take().front();
    EXPECT_EQ(g.header.frame_id, "base_Link");
    EXPECT_FLOAT_EQ(g.origin.x, -1.0f);
    EXPECT_FLOAT_EQ(g.origin.z, -0.4f);
    expectContent(g);
    EXPECT_TRUE(node.waitLine([](const std::string& l) { return l.find("no robot pose") != std::string::npos; }, 2));
  }

  // The robot stands at (1.0, 2.0, 0.4) in "odom".
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    quor::tf::TransformBroadcaster br("");
    while (!stop) {
      quor::geometry_msgs::TransformStamped t;
      t.header.stamp = quor::Time::now();
      t.header.frame_id = "odom";
      t.child_frame_id = "base_Link";
      t.transform.translation.x = 1.0;
      t.transform.translation.y = 2.0;
      t.transform.translation.z = 0.4;
      t.transform.rotation.w = 1.0;
      br.sendTransform({t});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  VoxelGrid placed;
  bool found = waitUntil(
      [&] {
        for (auto& g : grids.take())
          if (g.header.frame_id == "odom") {
            placed = g;
            return true;
          }
        return false;
      },
      10);
  stop = true;
  broadcaster.join();
  ASSERT_TRUE(found) << node.text();
  EXPECT_NEAR(placed.origin.x, 0.0, 1e-6);
  EXPECT_NEAR(placed.origin.y, 1.0, 1e-6);
  EXPECT_NEAR(placed.origin.z, 0.0, 1e-6);
  expectContent(placed);

  // The viewer's cube list for that grid holds exactly its marked voxels.
  quor::visualization_msgs::Marker cubes;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (auto& m : markers.take())
          if (m.header.stamp == placed.header.stamp && m.header.frame_id == "odom") {
            cubes = m;
            return true;
          }
        return false;
      },
      5))
      << viewer.text();
  EXPECT_EQ(cubes.type, 6);
  EXPECT_DOUBLE_EQ(cubes.scale.x, 0.05);
  auto expected = markedCentres(placed);
  ASSERT_EQ(cubes.points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(cubes.points[i].x, std::get<0>(expected[i]), 1e-9) << i;
    EXPECT_NEAR(cubes.points[i].y, std::get<1>(expected[i]), 1e-9) << i;
    EXPECT_NEAR(cubes.points[i].z, std::get<2>(expected[i]), 1e-9) << i;
  }

  node.kill(SIGTERM);
  int status = node.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << node.text();
}

}  // namespace
