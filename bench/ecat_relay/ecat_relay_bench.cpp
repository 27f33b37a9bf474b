// One per-motor mapping cycle (state decode, command choice and encode,
// joint-side state with the 2*pi handling), as the sender runs it every
// 0.5 ms. The budget is a small part of the 500 us period on a CPU shared
// with four other threads.
#include <benchmark/benchmark.h>

#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

namespace {

void configure(int n, int type, int encoder) {
  MOTOR_NUM = n;
  ROBOT_TYPE = type;
  ENCODER_TYPE = encoder;
  MOTOR_ENABLE.assign(n, 1);
  MOTOR_DIR.assign(n, 1);
  MOTOR_ORDER.clear();
  for (int i = 0; i < n; ++i) MOTOR_ORDER.push_back(i + 1);
  CURRENT_LIMIT.assign(n, 60);
  GEAR_RATIO.assign(n, 1.0f);
  TAU_CURRENT_RATIO.assign(n, 2.8f);
  QVEL_ALPHA.assign(n, 0.5f);
  joint_offset_.assign(n, 0.1);
  joint_limit_.assign(n, 0.0);
  joint_offset_compensation_.assign(n, 1);
  PI_DONE.assign(n, 0);
  PI_DONE_ECHO.assign(n, 0);
  for (auto* s : {&atomic_robot_state_lowspeed_, &atomic_robot_state_raw_}) {
    s->q.assign(n, 0.0f);
    s->v.assign(n, 0.0f);
    s->vd.assign(n, 0.0f);
    s->tau.assign(n, 0.0f);
    s->na = n;
  }
  for (auto* c : {&atomic_robot_cmd_, &atomic_calibration_cmd_}) {
    c->q.assign(n, 0.2f);
    c->v.assign(n, 0.0f);
    c->tau.assign(n, 0.5f);
    c->kp.assign(n, 40.0f);
    c->kd.assign(n, 1.0f);
    c->mode.assign(n, 10);
    c->na = n;
  }
  atomic_motor_initialized = true;
  atomic_calibration_done = 1;
  atomic_motion_sync = true;
  for (auto& f : FilterPeakTorque) ecat_relay_filter_init(&f, 3000, 2);
}

void BM_MappingCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  configure(n, n == 6 ? 8 : 9, static_cast<int>(state.range(1)));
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
