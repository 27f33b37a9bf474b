// One process-data cycle (send and receive) of the EtherCAT bus layer:
//  - Memory: the layer's own cost; the wire echoes the frame with work
//    counters filled in, so no simulator time is counted.
//  - Veth/N: round trip to ecat_bus_sim with N slaves over a veth pair
//    (needs root; percentiles reported as counters).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/engine.h"
#include "sim/ecat_bus/test/veth_harness.h"

namespace {

uint8_t IOmap[4096];

std::string line(int n) {
  std::string y = "slaves:\n";
  for (int i = 0; i < n; ++i) y += "  - {device: joint_board, name: \"JB\", motors: 4}\n";
  return y;
}

int toOp() {
  if (ec_config_init(FALSE) <= 0) return -1;
  ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE);
  ec_configdc();
  ec_config_overlap_map(IOmap);
  ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE);
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_writestate(0);
  if (ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE) != EC_STATE_OPERATIONAL) return -1;
  return ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
}

void Memory(benchmark::State& state) {
  std::string err;
  auto engine = ecsim::Engine::fromText(line(int(state.range(0))), &err);
  bool echo = false;
  ecsim::Engine* e = engine.get();
  ecbus::init_memory([&](const uint8_t* f, size_t n) {
    if (!echo) return e->handle(f, n);
    std::vector<uint8_t> r(f, f + n);
    return r;
  });
  if (toOp() < 0) {
    state.SkipWithError("bus did not reach OP");
    return;
  }
  echo = true;
  for (auto _ : state) {
    ec_send_overlap_processdata();
    benchmark::DoNotOptimize(ec_receive_processdata(0));
  }
  ec_close();
}
BENCHMARK(Memory)->Arg(2)->Arg(8);

void Veth(benchmark::State& state) {
  if (!ecat_veth::unavailable().empty()) {
    state.SkipWithError(ecat_veth::unavailable().c_str());
    return;
  }
  ecat_veth::SimLine sim;
  std::string err;
  if (!sim.start(line(int(state.range(0))), "ecm0", &err) || ec_init("ecm0") != 1) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int expected = toOp();
  std::vector<double> us;
  us.reserve(100000);
  int wrong = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ec_send_overlap_processdata();
    const int wkc = ec_receive_processdata(EC_TIMEOUTRET);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (wkc != expected) wrong++;
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * double(us.size())))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0 : us.back();
  state.counters["wrong_wkc"] = wrong;
  ec_close();
  sim.stop();
}
BENCHMARK(Veth)->Arg(2)->Arg(8)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
