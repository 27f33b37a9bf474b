// The two voxel viewers as processes: grids in on "/voxel_grid", a marker
// and two clouds out; malformed grids publish nothing and crash nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <costmap_2d/VoxelGrid.h>
#include <sensor_msgs/PointCloud.h>
#include <visualization_msgs/Marker.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"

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

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

VoxelGrid grid(uint32_t sx, uint32_t sy, uint32_t sz, std::vector<uint32_t> data, uint32_t seq) {
  VoxelGrid g;
  g.header.frame_id = "odom";
  g.header.stamp = quor::Time(100 + seq, 0);
  g.origin.x = 1.0f;
  g.origin.y = -2.0f;
  g.origin.z = 0.5f;
  g.resolutions.x = 0.5;
  g.resolutions.y = 0.25;
  g.resolutions.z = 0.125;
  g.size_x = sx;
  g.size_y = sy;
  g.size_z = sz;
  g.data = std::move(data);
  return g;
}

class VoxelPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quortest::TempDir;
    setenv("QUOR_RUNTIME_DIR", dir_->path().c_str(), 1);
    ASSERT_TRUE(quor::init("voxel_programs_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  // The node ends before its runtime folder goes.
  static void TearDownTestSuite() {
    quor::shutdown();
    delete dir_;
    dir_ = nullptr;
  }
  static quortest::TempDir* dir_;
};
quortest::TempDir* VoxelPrograms::dir_ = nullptr;

TEST_F(VoxelPrograms, GridsToMarkersAndClouds) {
  quortest::Collector<quor::visualization_msgs::Marker> markers("/visualization_marker");
  quortest::Collector<quor::sensor_msgs::PointCloud> marked("/voxel_marked_cloud");
  quortest::Collector<quor::sensor_msgs::PointCloud> unknown("/voxel_unknown_cloud");
  quor::Publisher pub("/voxel_grid", VoxelGrid());
  quor::nh()->advertise(pub, false, 50);
  quortest::Proc marker_prog({quortest::buildBin("quorcostmap2d_markers")});
  quortest::Proc cloud_prog({quortest::buildBin("quorcostmap2d_cloud")});
  ASSERT_TRUE(waitUntil([&] { return pub.getNumSubscribers() >= 2; }, 10));
  ASSERT_TRUE(waitUntil(
      [&] { return markers.size() + marked.size() + unknown.size() == 0; }, 0.1));  // nothing before a grid

  // Malformed grids first: an ERROR line from each program, nothing out.
  struct Bad {
    VoxelGrid g;
    const char* line;
  };
  const std::vector<Bad> bad = {
      {grid(2, 2, 1, {}, 0), "Received empty voxel grid"},
      {grid(4, 4, 1, {0x10001, 0x10001}, 1), "Received voxel grid of 4 x 4 columns with only 2 data words"},
      {grid(1, 1, 17, {0xffffffff}, 2), "Received voxel grid with 17 heights"},
      {grid(0x10000, 0x10000, 1, {1}, 3), "Received voxel grid of 65536 x 65536 columns"},
  };
  for (const auto& b : bad) {
    size_t from_m = marker_prog.lineCount(), from_c = cloud_prog.lineCount();
    pub.publish(b.g);
    auto has = [&](const std::string& l) { return l.find(b.line) != std::string::npos && l.find("ERROR") != std::string::npos; };
    EXPECT_TRUE(marker_prog.waitLine(has, 5, from_m)) << b.line << marker_prog.text();
    EXPECT_TRUE(cloud_prog.waitLine(has, 5, from_c)) << b.line << cloud_prog.text();
  }

  // One column, bits 0 and 16: one red cube, one marked point.
  pub.publish(grid(1, 1, 1, {0x00010001}, 10));
  ASSERT_TRUE(waitUntil([&] { return markers.size() >= 1 && marked.size() >= 1 && unknown.size() >= 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    auto m = markers.take();
    ASSERT_EQ(m.front().header.stamp, quor::Time(110, 0)) << "a malformed grid was published";
    EXPECT_EQ(m.front().header.frame_id, "odom");
    EXPECT_EQ(m.front().type, 6);
    EXPECT_EQ(m.front().action, 0);
    EXPECT_EQ(m.front().scale.x, 0.5);
    EXPECT_EQ(m.front().scale.y, 0.25);
    EXPECT_EQ(m.front().scale.z, 0.125);
    EXPECT_EQ(m.front().color.r, 1.0f);
    EXPECT_EQ(m.front().color.a, 1.0f);
    ASSERT_EQ(m.front().points.size(), 1u);
    EXPECT_DOUBLE_EQ(m.front().points[0].x, 1.25);
    EXPECT_DOUBLE_EQ(m.front().points[0].y, -1.875);
    EXPECT_DOUBLE_EQ(m.front().points[0].z, 0.5625);
    auto c = marked.take();
    ASSERT_EQ(c.front().header.stamp, quor::Time(110, 0));
    ASSERT_EQ(c.front().points.size(), 1u);
    EXPECT_FLOAT_EQ(c.front().points[0].z, 0.5625f);
    ASSERT_EQ(c.front().channels.size(), 1u);
    EXPECT_EQ(c.front().channels[0].name, "rgb");
    EXPECT_EQ(bitsOf(c.front().channels[0].values.at(0)), 255u << 16);
    auto u = unknown.take();
    EXPECT_TRUE(u.front().points.empty());
  }
  markers.clear();
  marked.clear();
  unknown.clear();

  // Unknown at height 3 (bit 3 in one column, bit 19 in the next), marked
  // heights in scan order, and an all-free column.
  pub.publish(grid(3, 2, 4, {0x00000008, 0x00080000, 0, 0x00050005, 0, 0x00020002}, 11));
  ASSERT_TRUE(waitUntil([&] { return markers.size() >= 1 && marked.size() >= 1 && unknown.size() >= 1; }, 5));
  {
    auto m = markers.take().front();
    ASSERT_EQ(m.header.stamp, quor::Time(111, 0));
    // Columns (0,1) heights 0 and 2, then (2,1) height 1: x before y, z innermost.
    const std::vector<std::array<double, 3>> cubes = {
        {1.25, -1.625, 0.5625}, {1.25, -1.625, 0.8125}, {2.25, -1.625, 0.6875}};
    ASSERT_EQ(m.points.size(), cubes.size());
    for (size_t i = 0; i < cubes.size(); ++i) {
      EXPECT_DOUBLE_EQ(m.points[i].x, cubes[i][0]) << i;
      EXPECT_DOUBLE_EQ(m.points[i].y, cubes[i][1]) << i;
      EXPECT_DOUBLE_EQ(m.points[i].z, cubes[i][2]) << i;
    }
    auto c = marked.take().front();
    EXPECT_EQ(c.points.size(), 3u);
    auto u = unknown.take().front();
    ASSERT_EQ(u.points.size(), 2u);
    EXPECT_FLOAT_EQ(u.points[0].x, 1.25f);
    EXPECT_FLOAT_EQ(u.points[1].x, 1.75f);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FLOAT_EQ(u.points[i].z, 0.9375f);
      EXPECT_EQ(bitsOf(u.channels.at(0).values.at(i)), 255u);
    }
  }
  markers.clear();
  marked.clear();
  unknown.clear();

  // All free: an empty marker and two empty clouds.
  pub.publish(grid(2, 2, 16, {0, 0, 0, 0}, 12));
  ASSERT_TRUE(waitUntil([&] { return markers.size() >= 1 && marked.size() >= 1 && unknown.size() >= 1; }, 5));
  EXPECT_TRUE(markers.take().front().points.empty());
  EXPECT_TRUE(marked.take().front().points.empty());
  EXPECT_TRUE(unknown.take().front().points.empty());

  // Both still run after the malformed grids.
  marker_prog.kill(SIGTERM);
  cloud_prog.kill(SIGTERM);
  int sm = marker_prog.wait(), sc = cloud_prog.wait();
  EXPECT_TRUE(WIFEXITED(sm) && WEXITSTATUS(sm) == 0) << marker_prog.text();
  EXPECT_TRUE(WIFEXITED(sc) && WEXITSTATUS(sc) == 0) << cloud_prog.text();
  EXPECT_EQ(marker_prog.text().find("AddressSanitizer"), std::string::npos) << marker_prog.text();
  EXPECT_EQ(cloud_prog.text().find("AddressSanitizer"), std::string::npos) << cloud_prog.text();
}

}  // namespace
