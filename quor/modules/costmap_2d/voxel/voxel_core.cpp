#include "quor/modules/costmap_2d/voxel/voxel_core.h"

#include <cstring>

namespace quor {
namespace costmap_2d {
namespace voxel {

const float g_colors_r[3] = {0.0f, 0.0f, 1.0f};
const float g_colors_g[3] = {0.0f, 0.0f, 0.0f};
const float g_colors_b[3] = {0.0f, 1.0f, 0.0f};
const float g_colors_a[3] = {0.0f, 0.5f, 1.0f};

uint32_t packedRgbBits(int status) {
  const uint32_t r = static_cast<uint32_t>(g_colors_r[status] * 255);
  const uint32_t g = static_cast<uint32_t>(g_colors_g[status] * 255);
  const uint32_t b = static_cast<uint32_t>(g_colors_b[status] * 255);
  return r << 16 | g << 8 | b;
}

float packedRgb(int status) {
  const uint32_t bits = packedRgbBits(status);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool checkGrid(const quor::costmap_2d::VoxelGrid& grid, std::string* error) {
  if (grid.data.empty()) {
    *error = "Received empty voxel grid";
    return false;
  }
  const uint64_t columns = static_cast<uint64_t>(grid.size_x) * grid.size_y;
  if (grid.data.size() < columns) {
    *error = "Received voxel grid of " + std::to_string(grid.size_x) + " x " + std::to_string(grid.size_y) +
             " columns with only " + std::to_string(grid.data.size()) + " data words";
    return false;
  }
  if (grid.size_z > kMaxHeights) {
    *error = "Received voxel grid with " + std::to_string(grid.size_z) + " heights; the encoding holds at most 16";
    return false;
  }
  return true;
}

namespace {
// Appends one cell per set bit of `bits` (bit z = height z), lowest first.
inline void appendCells(uint32_t bits, int status, double cx, double cy, double oz, double rz,
                        std::vector<Cell>* list) {
  while (bits != 0) {
    const uint32_t z = static_cast<uint32_t>(__builtin_ctz(bits));
    bits &= bits - 1;
    list->push_back(Cell{cx, cy, oz + (z + 0.5) * rz, status});
  }
}
}  // namespace

void collectCells(const quor::costmap_2d::VoxelGrid& grid, std::vector<Cell>* marked, std::vector<Cell>* unknown) {
  const double ox = grid.origin.x, oy = grid.origin.y, oz = grid.origin.z;
  const double rx = grid.resolutions.x, ry = grid.resolutions.y, rz = grid.resolutions.z;
  const uint32_t sx = grid.size_x, sy = grid.size_y, sz = grid.size_z;
  // Heights 0 .. size_z-1 of the low half; size_z is at most 16 here.
  const uint32_t heights = sz >= kMaxHeights ? 0xffffu : (1u << sz) - 1u;
  const uint32_t* data = grid.data.data();
  for (uint32_t y = 0; y < sy; ++y) {
    const double cy = oy + (y + 0.5) * ry;
    const uint32_t* row = data + static_cast<size_t>(y) * sx;
    for (uint32_t x = 0; x < sx; ++x) {
      const uint32_t word = row[x];
      const uint32_t low = word & 0xffffu, high = word >> 16;
      // Per height: both bits marked, exactly one unknown, none free.
      const uint32_t both = low & high & heights, one = (low ^ high) & heights;
      if ((both | one) == 0) continue;
      const double cx = ox + (x + 0.5) * rx;
      if (marked) appendCells(both, MARKED, cx, cy, oz, rz, marked);
      if (unknown) appendCells(one, UNKNOWN, cx, cy, oz, rz, unknown);
    }
  }
}

void fillMarker(const quor::costmap_2d::VoxelGrid& grid, const std::string& ns, const std::vector<Cell>& cells,
                quor::visualization_msgs::Marker* m) {
  m->header.frame_id = grid.header.frame_id;
  m->header.stamp = grid.header.stamp;
  m->ns = ns;
  m->id = 0;
  m->type = quor::visualization_msgs::Marker::CUBE_LIST;
  m->action = quor::visualization_msgs::Marker::ADD;
  m->pose.position.x = m->pose.position.y = m->pose.position.z = 0;
  m->pose.orientation.x = m->pose.orientation.y = m->pose.orientation.z = 0;
  m->pose.orientation.w = 1;
  m->scale.x = grid.resolutions.x;
  m->scale.y = grid.resolutions.y;
  m->scale.z = grid.resolutions.z;
  m->color.r = g_colors_r[MARKED];
  m->color.g = g_colors_g[MARKED];
  m->color.b = g_colors_b[MARKED];
  m->color.a = g_colors_a[MARKED];
  m->points.resize(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    m->points[i].x = cells[i].x;
    m->points[i].y = cells[i].y;
    m->points[i].z = cells[i].z;
  }
}

namespace {
// Sizes a cloud for `n` points; points already there are overwritten.
void prepareCloud(const quor::costmap_2d::VoxelGrid& grid, size_t n, quor::sensor_msgs::PointCloud* cloud) {
  cloud->header.frame_id = grid.header.frame_id;
  cloud->header.stamp = grid.header.stamp;
  cloud->points.resize(n);
  cloud->channels.resize(1);
  cloud->channels[0].name = "rgb";
  cloud->channels[0].values.resize(n);
}

struct CloudWriter {
  quor::geometry_msgs::Point32* point;
  float* value;
  float rgb;
  // One point per set bit of `bits` (bit z = height z), lowest first.
  inline void append(uint32_t bits, float x, float y, const float* z_of) {
    while (bits != 0) {
      const uint32_t z = static_cast<uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      point->x = x;
      point->y = y;
      point->z = z_of[z];
      ++point;
      *value++ = rgb;
    }
  }
};
}  // namespace

void fillClouds(const quor::costmap_2d::VoxelGrid& grid, quor::sensor_msgs::PointCloud* marked,
                quor::sensor_msgs::PointCloud* unknown) {
  const uint32_t sx = grid.size_x, sy = grid.size_y, sz = grid.size_z;
  const uint32_t heights = sz >= kMaxHeights ? 0xffffu : (1u << sz) - 1u;
  const uint32_t* data = grid.data.data();
  const size_t words = static_cast<size_t>(sx) * sy;
  // First pass counts, so each cloud is sized once and written in place.
  size_t n_marked = 0, n_unknown = 0;
  for (size_t i = 0; i < words; ++i) {
    if (data[i] == 0) continue;
    const uint32_t low = data[i] & 0xffffu, high = data[i] >> 16;
    n_marked += static_cast<size_t>(__builtin_popcount(low & high & heights));
    n_unknown += static_cast<size_t>(__builtin_popcount((low ^ high) & heights));
  }
  CloudWriter m{nullptr, nullptr, packedRgb(MARKED)}, u{nullptr, nullptr, packedRgb(UNKNOWN)};
  if (marked) {
    prepareCloud(grid, n_marked, marked);
    m.point = marked->points.data();
    m.value = marked->channels[0].values.data();
  }
  if (unknown) {
    prepareCloud(grid, n_unknown, unknown);
    u.point = unknown->points.data();
    u.value = unknown->channels[0].values.data();
  }
  // Centres as collectCells computes them, then cut to float.
  float z_of[kMaxHeights];
  for (uint32_t z = 0; z < kMaxHeights; ++z)
    z_of[z] = static_cast<float>(grid.origin.z + (z + 0.5) * grid.resolutions.z);
  for (uint32_t y = 0; y < sy; ++y) {
    const float cy = static_cast<float>(grid.origin.y + (y + 0.5) * grid.resolutions.y);
    const uint32_t* row = data + static_cast<size_t>(y) * sx;
    for (uint32_t x = 0; x < sx; ++x) {
      const uint32_t low = row[x] & 0xffffu, high = row[x] >> 16;
      const uint32_t both = low & high & heights, one = (low ^ high) & heights;
      if ((both | one) == 0) continue;
      const float cx = static_cast<float>(grid.origin.x + (x + 0.5) * grid.resolutions.x);
      if (marked) m.append(both, cx, cy, z_of);
      if (unknown) u.append(one, cx, cy, z_of);
    }
  }
}

}  // namespace voxel
}  // namespace costmap_2d
}  // namespace quor
