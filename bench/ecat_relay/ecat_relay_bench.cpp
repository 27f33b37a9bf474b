// One per-motor mapping cycle (state decode, command choice and encode,
// joint-side state with the 2*pi handling), as the sender runs it every
// 0.5 ms. The budget is a small part of the 500 us period on a CPU shared
// with four other threads.
#include <benchmark/benchmark.h>

#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"
#include "ecat_relay/test/robot_setup.h"

namespace {

void BM_MappingCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ecat_test::RobotSetup robot;
  robot.motors = n;
  robot.type = n == 6 ? 8 : 9;
  robot.encoder = static_cast<int>(state.range(1));
  robot.ratio = 2.8f;
  robot.alpha = 0.5f;
  robot.offset = 0.1;
  robot.compensation = 1;
  ecat_test::setUpRobot(robot, 0.2f);
  UDP_ROBOT_JOINTSTATE st[ecat_relay::kRecords]{};
  UDP_ROBOT_JOINTCMD cmd[ecat_relay::kRecords]{};
  for (int s = 0; s < n; ++s) {
    st[s].status = ecat_relay::kStatusEnabled;
    st[s].position = -5000 + 1000 * s;
    st[s].velocity = 100;
    st[s].torque = 250;
  }
  for (auto _ : state) {
    ecat_relay_work_pd(st, cmd);
    benchmark::DoNotOptimize(cmd);
  }
}
// {motors, encoder type}: 0 adds the 2*pi handling.
BENCHMARK(BM_MappingCycle)->Args({6, 1})->Args({8, 1})->Args({8, 0});

}  // namespace

BENCHMARK_MAIN();
