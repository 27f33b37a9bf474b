#pragma once
// Shared core of the voxel grid viewers: a costmap_2d/VoxelGrid is decoded
// into cells (centre and status) that become a cube-list marker or point
// clouds.
//
// One 32-bit word per column (x, y) at data[y * size_x + x]; the status of
// height z is read from bits z and z + 16: none set is free, one set
// unknown, both set marked. So a grid has at most 16 heights.
#include <cstdint>
#include <string>
#include <vector>

#include <costmap_2d/VoxelGrid.h>
#include <sensor_msgs/PointCloud.h>
#include <visualization_msgs/Marker.h>

namespace quor {
namespace costmap_2d {
namespace voxel {

enum Status { FREE = 0, UNKNOWN = 1, MARKED = 2 };

struct Cell {
  double x, y, z;
  int status;
};

// Colours by status (free, unknown, marked).
extern const float g_colors_r[3];
extern const float g_colors_g[3];
extern const float g_colors_b[3];
extern const float g_colors_a[3];

constexpr uint32_t kMaxHeights = 16;

// Status of height z (below 16) of one column word.
inline int voxelStatus(uint32_t word, uint32_t z) {
  const uint32_t bits = word & (0x10001u << z);
  return static_cast<int>((bits & 0xffffu) != 0) + static_cast<int>((bits >> 16) != 0);
}

// The colour of a status packed as (r*255) << 16 | (g*255) << 8 | (b*255),
// each product cut to an integer; alpha is not packed.
uint32_t packedRgbBits(int status);
// The same bits read as a float32, as the "rgb" channel carries them.
float packedRgb(int status);

// False, with the reason in *error, for a grid that cannot be read safely:
// no data, fewer data words than size_x * size_y, or more than 16 heights.
bool checkGrid(const quor::costmap_2d::VoxelGrid& grid, std::string* error);

// Scans a checked grid (y outermost, then x, then z) and appends the centre
// of every marked voxel to *marked and of every unknown voxel to *unknown;
// either may be null when not wanted. The lists are not cleared.
void collectCells(const quor::costmap_2d::VoxelGrid& grid, std::vector<Cell>* marked, std::vector<Cell>* unknown);

// The cube list of `cells` (one cube per voxel, red); reuses the marker's
// storage.
void fillMarker(const quor::costmap_2d::VoxelGrid& grid, const std::string& ns, const std::vector<Cell>& cells,
                quor::visualization_msgs::Marker* marker);

// The point clouds of a checked grid's marked and unknown voxels (same order
// as collectCells), each with its one "rgb" channel; either may be null.
// Written straight from the grid, without a cell list, and into the clouds'
// storage, which is reused: a full grid holds millions of points.
void fillClouds(const quor::costmap_2d::VoxelGrid& grid, quor::sensor_msgs::PointCloud* marked,
                quor::sensor_msgs::PointCloud* unknown);

}  // namespace voxel
}  // namespace costmap_2d
}  // namespace quor
