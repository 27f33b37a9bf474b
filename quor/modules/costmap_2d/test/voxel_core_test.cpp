// Voxel decoding: the status rule, cell centres and scan order against a
// numpy decoding, colour tables, the packed "rgb" bits and refused grids.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quor/testing/proc.h"
#include "quor/modules/costmap_2d/voxel/voxel_core.h"

namespace {

using namespace quor::costmap_2d::voxel;
using quor::costmap_2d::VoxelGrid;

VoxelGrid makeGrid(uint32_t sx, uint32_t sy, uint32_t sz, std::vector<uint32_t> data) {
  VoxelGrid g;
  g.header.frame_id = "map";
  g.header.stamp = quor::Time(12, 345);
  g.origin.x = -1.25f;
  g.origin.y = 0.5f;
  g.origin.z = 0.125f;
  g.resolutions.x = 0.1;
  g.resolutions.y = 0.2;
  g.resolutions.z = 0.05;
  g.size_x = sx;
  g.size_y = sy;
  g.size_z = sz;
  g.data = std::move(data);
  return g;
}

TEST(VoxelStatus, BitsZAndZPlus16) {
  struct Row {
    uint32_t word, z;
    int status;
  };
  const std::vector<Row> rows = {
      {0x00000000, 0, FREE},    {0x00010001, 0, MARKED},  {0x00000001, 0, UNKNOWN}, {0x00010000, 0, UNKNOWN},
      {0x00000008, 3, UNKNOWN}, {0x00080000, 3, UNKNOWN}, {0x00080008, 3, MARKED},  {0x00080008, 2, FREE},
      {0x00080008, 4, FREE},    {0x80008000, 15, MARKED}, {0x80000000, 15, UNKNOWN}, {0x00008000, 15, UNKNOWN},
      {0xffffffff, 7, MARKED},  {0x0000ffff, 9, UNKNOWN}, {0xfffe0001, 0, UNKNOWN},  {0x00010002, 1, UNKNOWN},
  };
  for (const auto& r : rows) EXPECT_EQ(voxelStatus(r.word, r.z), r.status) << std::hex << r.word << " z " << r.z;
}

TEST(VoxelColours, TablesAndPackedBits) {
  const float r[3] = {0.0f, 0.0f, 1.0f}, g[3] = {0.0f, 0.0f, 0.0f}, b[3] = {0.0f, 1.0f, 0.0f},
              a[3] = {0.0f, 0.5f, 1.0f};
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(g_colors_r[s], r[s]);
    EXPECT_EQ(g_colors_g[s], g[s]);
    EXPECT_EQ(g_colors_b[s], b[s]);
    EXPECT_EQ(g_colors_a[s], a[s]);
  }
  const uint32_t expected[3] = {0u, 255u, 255u << 16};
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(packedRgbBits(s), expected[s]);
    float f = packedRgb(s);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    EXPECT_EQ(bits, expected[s]) << s;
  }
}

TEST(VoxelGridCheck, RefusedGrids) {
  struct Row {
    const char* what;
    VoxelGrid grid;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"empty data", makeGrid(0, 0, 1, {}), false},
      {"empty data with sizes", makeGrid(2, 2, 1, {}), false},
      {"one word short", makeGrid(2, 2, 1, {1, 2, 3}), false},
      {"columns overflow 32 bits", makeGrid(0x10000, 0x10000, 1, {1}), false},
      {"17 heights", makeGrid(1, 1, 17, {1}), false},
      {"very many heights", makeGrid(1, 1, 0xffffffff, {1}), false},
      {"16 heights", makeGrid(1, 1, 16, {1}), true},
      {"no heights", makeGrid(1, 1, 0, {1}), true},
      {"longer data than needed", makeGrid(1, 1, 1, {1, 2}), true},
  };
  for (const auto& r : rows) {
    std::string error;
    EXPECT_EQ(checkGrid(r.grid, &error), r.ok) << r.what;
    EXPECT_EQ(error.empty(), r.ok) << r.what;
  }
  std::string error;
  checkGrid(makeGrid(0, 0, 1, {}), &error);
  EXPECT_EQ(error, "Received empty voxel grid");
}

TEST(VoxelCells, MatchNumpyDecoding) {
  quortest::TempDir dir;
  std::mt19937 rng(29);
  // Sparse random grid: most words empty, some with random bits in both halves.
  std::vector<uint32_t> data(7 * 5);
  for (auto& w : data) w = (rng() % 3 == 0) ? static_cast<uint32_t>(rng()) : 0u;
  data[0] = 0x00010001;  // column (0, 0): marked at height 0
  VoxelGrid grid = makeGrid(7, 5, 16, data);
  std::string path = dir.path() + "/grid.txt";
  {
    std::ofstream out(path);
    out.precision(17);
    out << grid.origin.x << ' ' << grid.origin.y << ' ' << grid.origin.z << ' ' << grid.resolutions.x << ' '
        << grid.resolutions.y << ' ' << grid.resolutions.z << ' ' << grid.size_x << ' ' << grid.size_y << ' '
        << grid.size_z << '\n';
    for (uint32_t w : data) out << w << '\n';
  }
  std::vector<Cell> ref_marked, ref_unknown;
  FILE* p = ::popen(("/usr/bin/python3 " + std::string(std::getenv("QUOR_SOURCE_DIR")) +
                     "/quor/modules/costmap_2d/test/voxel_reference.py " + path)
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string kind;
    Cell c{};
    in >> kind >> c.x >> c.y >> c.z;
    (kind == "m" ? ref_marked : ref_unknown).push_back(c);
  }
  ASSERT_EQ(::pclose(p), 0);
  ASSERT_FALSE(ref_marked.empty());
  ASSERT_FALSE(ref_unknown.empty());

  std::vector<Cell> marked{{9, 9, 9, MARKED}}, unknown;  // appended to, not cleared
  collectCells(grid, &marked, &unknown);
  ASSERT_EQ(marked.size(), ref_marked.size() + 1);
  ASSERT_EQ(unknown.size(), ref_unknown.size());
  auto same = [](const Cell& got, const Cell& ref, int status) {
    EXPECT_NEAR(got.x, ref.x, 1e-12);
    EXPECT_NEAR(got.y, ref.y, 1e-12);
    EXPECT_NEAR(got.z, ref.z, 1e-12);
    EXPECT_EQ(got.status, status);
  };
  for (size_t i = 0; i < ref_marked.size(); ++i) same(marked[i + 1], ref_marked[i], MARKED);
  for (size_t i = 0; i < ref_unknown.size(); ++i) same(unknown[i], ref_unknown[i], UNKNOWN);
  // Column (0, 0) height 0 first: origin plus half a voxel on each axis.
  EXPECT_NEAR(marked[1].x, -1.25 + 0.05, 1e-12);
  EXPECT_NEAR(marked[1].y, 0.5 + 0.1, 1e-12);
  EXPECT_NEAR(marked[1].z, 0.125 + 0.025, 1e-12);

  // Marked cells only, when unknown ones are not wanted.
  std::vector<Cell> only;
  collectCells(grid, &only, nullptr);
  EXPECT_EQ(only.size(), ref_marked.size());

  // The clouds, written straight from the grid, hold the same centres as float
  // in the same order; storage left from a larger grid is cut back.
  quor::sensor_msgs::PointCloud mc, uc;
  uc.points.resize(ref_unknown.size() + 50);
  fillClouds(grid, &mc, &uc);
  auto sameCloud = [](const quor::sensor_msgs::PointCloud& c, const std::vector<Cell>& ref, int status) {
    ASSERT_EQ(c.points.size(), ref.size());
    ASSERT_EQ(c.channels.size(), 1u);
    ASSERT_EQ(c.channels[0].values.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_NEAR(c.points[i].x, ref[i].x, 1e-6) << i;
      EXPECT_NEAR(c.points[i].y, ref[i].y, 1e-6) << i;
      EXPECT_NEAR(c.points[i].z, ref[i].z, 1e-6) << i;
      uint32_t bits, want = packedRgbBits(status);
      std::memcpy(&bits, &c.channels[0].values[i], sizeof bits);
      EXPECT_EQ(bits, want) << i;
    }
  };
  sameCloud(mc, ref_marked, MARKED);
  sameCloud(uc, ref_unknown, UNKNOWN);
  quor::sensor_msgs::PointCloud alone;
  fillClouds(grid, nullptr, &alone);
  EXPECT_EQ(alone.points.size(), ref_unknown.size());
}

TEST(VoxelOutput, MarkerAndCloud) {
  VoxelGrid grid = makeGrid(2, 1, 4, {0x00020002, 0x00000008});
  std::vector<Cell> marked, unknown;
  collectCells(grid, &marked, &unknown);
  quor::visualization_msgs::Marker m;
  m.points.resize(5);  // left over from an earlier grid
  fillMarker(grid, "", marked, &m);
  EXPECT_EQ(m.header.frame_id, "map");
  EXPECT_EQ(m.header.stamp, quor::Time(12, 345));
  EXPECT_EQ(m.ns, "");
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.type, 6);
  EXPECT_EQ(m.action, 0);
  EXPECT_EQ(m.pose.orientation.w, 1.0);
  EXPECT_EQ(m.scale.x, 0.1);
  EXPECT_EQ(m.scale.y, 0.2);
  EXPECT_EQ(m.scale.z, 0.05);
  EXPECT_EQ(m.color.r, 1.0f);
  EXPECT_EQ(m.color.g, 0.0f);
  EXPECT_EQ(m.color.b, 0.0f);
  EXPECT_EQ(m.color.a, 1.0f);
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_NEAR(m.points[0].x, -1.25 + 0.05, 1e-12);
  EXPECT_NEAR(m.points[0].z, 0.125 + 1.5 * 0.05, 1e-12);
  EXPECT_TRUE(m.colors.empty());

  quor::sensor_msgs::PointCloud cloud, marked_cloud;
  fillClouds(grid, &marked_cloud, &cloud);
  EXPECT_EQ(marked_cloud.points.size(), 1u);
  EXPECT_EQ(cloud.header.frame_id, "map");
  ASSERT_EQ(cloud.points.size(), 1u);
  EXPECT_FLOAT_EQ(cloud.points[0].x, static_cast<float>(-1.25 + 1.5 * 0.1));
  EXPECT_FLOAT_EQ(cloud.points[0].z, static_cast<float>(0.125 + 3.5 * 0.05));
  ASSERT_EQ(cloud.channels.size(), 1u);
  EXPECT_EQ(cloud.channels[0].name, "rgb");
  ASSERT_EQ(cloud.channels[0].values.size(), 1u);
  uint32_t bits;
  std::memcpy(&bits, &cloud.channels[0].values[0], sizeof bits);
  EXPECT_EQ(bits, 255u);
  grid.data.assign(grid.data.size(), 0u);
  fillClouds(grid, nullptr, &cloud);
  EXPECT_TRUE(cloud.points.empty());
  ASSERT_EQ(cloud.channels.size(), 1u);
  EXPECT_TRUE(cloud.channels[0].values.empty());
}

}  // namespace
