// Cost of turning a 400 x 400 x 16 voxel grid into the viewers' messages,
// with the cell lists and messages reused as the programs reuse them.
// "allocs" counts heap allocations per grid once the sizes are reached
// (expected 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "quor/modules/costmap_2d/voxel/voxel_core.h"

namespace {
std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The counting operator new hands out malloc'd memory, so free is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quor::costmap_2d::voxel;

// fill: share of columns that hold any bits; those get random marked and
// unknown heights.
quor::costmap_2d::VoxelGrid makeGrid(double fill) {
  quor::costmap_2d::VoxelGrid g;
  g.header.frame_id = "odom";
  g.size_x = g.size_y = 400;
  g.size_z = 16;
  g.resolutions.x = g.resolutions.y = g.resolutions.z = 0.05;
  g.data.resize(400 * 400);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& w : g.data) w = u(rng) < fill ? static_cast<uint32_t>(rng()) : 0u;
  return g;
}

void BM_Markers(benchmark::State& state) {
  const auto grid = makeGrid(state.range(0) / 100.0);
  std::vector<Cell> cells;
  quor::visualization_msgs::Marker marker;
  // One grid first, untimed, so the lists and the message reach their sizes.
  collectCells(grid, &cells, nullptr);
  fillMarker(grid, "", cells, &marker);
  long allocs = 0, grids = 0;
  for (auto _ : state) {
    long before = g_allocs.load();
    cells.clear();
    collectCells(grid, &cells, nullptr);
    fillMarker(grid, "", cells, &marker);
    benchmark::DoNotOptimize(marker.points.data());
    allocs += g_allocs.load() - before;
    ++grids;
  }
  state.counters["cubes"] = static_cast<double>(marker.points.size());
  state.counters["allocs"] = grids > 0 ? static_cast<double>(allocs) / grids : 0;
}

void BM_Clouds(benchmark::State& state) {
  const auto grid = makeGrid(state.range(0) / 100.0);
  quor::sensor_msgs::PointCloud marked_cloud, unknown_cloud;
  fillClouds(grid, &marked_cloud, &unknown_cloud);
  long allocs = 0, grids = 0;
  for (auto _ : state) {
    long before = g_allocs.load();
    fillClouds(grid, &marked_cloud, &unknown_cloud);
    benchmark::DoNotOptimize(marked_cloud.points.data());
    benchmark::DoNotOptimize(unknown_cloud.points.data());
    allocs += g_allocs.load() - before;
    ++grids;
  }
  state.counters["points"] = static_cast<double>(marked_cloud.points.size() + unknown_cloud.points.size());
  state.counters["allocs"] = grids > 0 ? static_cast<double>(allocs) / grids : 0;
}

// Share of occupied columns in percent: a sparse map, a busy one, and every
// column holding bits.
BENCHMARK(BM_Markers)->Arg(0)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clouds)->Arg(0)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
