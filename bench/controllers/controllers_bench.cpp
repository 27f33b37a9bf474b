// Walk controller cost: a tick with a full policy step (observation, one-hot
// contact encoder, encoder, gait generator, 512-256-128 policy) and a tick
// between policy steps. Heap allocations per tick are counted through the
// C allocator, which both operator new and OpenCV's allocator end in.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kest1_controllers/common/controllers.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long> g_allocs{0};
}

extern "C" {
void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
}

namespace {

class BenchHW : public quor::robot_common::RobotHW {
 public:
  BenchHW() {
    auto s = std::make_shared<quor::controller_msgs::JointState>();
    s->na = 6;
    s->q = {0.0f, 0.1f, 0.9f, 0.0f, -0.1f, -0.9f};
    s->v = {0.1f, -0.2f, 0.3f, -0.1f, 0.2f, -0.3f};
    s->tau = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f};
    joint_state_buffer.writeNonRT(std::shared_ptr<const quor::controller_msgs::JointState>(s));
    auto imu = std::make_shared<quor::controller_msgs::IMUData>();
    imu->quat = {0.999, 0.02, -0.03, 0.01};
    imu->acc = {0.1, -0.2, 9.8};
    imu->gyro = {0.01, 0.02, -0.03};
    imu_buffer.writeNonRT(std::shared_ptr<const quor::controller_msgs::IMUData>(imu));
    joint_cmd->na = 6;
    for (auto* a : {&joint_cmd->q, &joint_cmd->v, &joint_cmd->tau, &joint_cmd->kp, &joint_cmd->kd}) a->assign(6, 0);
    joint_cmd->mode.assign(6, 0);
  }
};

// Builds a started walk controller over the benchmark policy; decimation
// chooses how often the policy runs.
std::unique_ptr<kest1a::PointfootWalk> makeWalk(BenchHW& hw, int decimation) {
  setenv("QUOR_ROOT", BENCH_POLICY_ROOT, 1);
  auto c = std::make_unique<kest1a::PointfootWalk>();
  c->controller_name = "bench_walk";
  pointfoot::setDiagnosticSink([](const std::string&, const std::string&, int, int, const std::string&) {});
  YAML::Node root, node;
  std::vector<quor::hardware_interface::InterfaceResources> claimed;
  if (!c->initRequest(&hw, root, node, claimed)) return nullptr;
  c->runtime().cfg.control.decimation = decimation;
  c->starting(quor::Time());
  return c;
}

void runTicks(benchmark::State& state, int decimation) {
  BenchHW hw;
  auto c = makeWalk(hw, decimation);
  if (!c) {
    state.SkipWithError("walk controller failed to load the benchmark policy");
    return;
  }
  const quor::Time t;
  const quor::Duration period(0, 100000000);
  for (int i = 0; i < 20; ++i) c->update(t, period);  // histories and buffers settle
  const long before = g_allocs.load();
  for (auto _ : state) c->update(t, period);
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

// Every tick a policy step.
void BM_WalkPolicyStep(benchmark::State& state) { runTicks(state, 1); }
// Ticks between policy steps: joint command from stored actions only.
void BM_WalkTickBetweenSteps(benchmark::State& state) { runTicks(state, 1 << 30); }

// One network of the benchmark policy on its own.
void BM_Network(benchmark::State& state, const char* file) {
  quor::onnxrt::Session s(std::string(BENCH_POLICY_ROOT) + "/etc/kest1a_pointfoot_walk/policy_walk/policy/" + file);
  std::vector<float> in(static_cast<size_t>(quor::onnxrt::elementCount(s.inputs()[0].shape)), 0.1f);
  std::vector<float> out(static_cast<size_t>(quor::onnxrt::elementCount(s.outputs()[0].shape)));
  for (int i = 0; i < 10; ++i) s.run(in.data(), in.size(), out.data(), out.size());
  const long before = g_allocs.load();
  for (auto _ : state) s.run(in.data(), in.size(), out.data(), out.size());
  state.counters["allocs_per_run"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

// The four networks one after another, as a policy step runs them: their
// weights (about 3.7 MB) no longer stay in cache between runs.
void BM_FourNetworksInSequence(benchmark::State& state) {
  const std::string dir = std::string(BENCH_POLICY_ROOT) + "/etc/kest1a_pointfoot_walk/policy_walk/policy/";
  std::vector<std::unique_ptr<quor::onnxrt::Session>> nets;
  std::vector<std::vector<float>> ins, outs;
  for (const char* f : {"one_hot_encoder.onnx", "encoder.onnx", "gait_generator.onnx", "policy.onnx"}) {
    nets.emplace_back(new quor::onnxrt::Session(dir + f));
    ins.emplace_back(static_cast<size_t>(quor::onnxrt::elementCount(nets.back()->inputs()[0].shape)), 0.1f);
    outs.emplace_back(static_cast<size_t>(quor::onnxrt::elementCount(nets.back()->outputs()[0].shape)));
  }
  for (auto _ : state)
    for (size_t i = 0; i < nets.size(); ++i) nets[i]->run(ins[i].data(), ins[i].size(), outs[i].data(), outs[i].size());
}

// Refusing a hostile model file: the promise is under a second, the
// controller host meanwhile keeps damping running.
void BM_RefuseModel(benchmark::State& state, const char* file) {
  const std::string path = std::string(BENCH_POLICY_ROOT) + "/hostile/" + file;
  for (auto _ : state) {
    try {
      quor::onnxrt::Session s(path);
      state.SkipWithError("model loaded");
      return;
    } catch (const quor::onnxrt::Error&) {
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RefuseModel, input_1x2147483648, "huge_input.onnx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefuseModel, gather_1mb, "gather_1mb.onnx")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourNetworksInSequence)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Network, encoder, "encoder.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Network, gait_generator, "gait_generator.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Network, policy, "policy.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Network, one_hot_encoder, "one_hot_encoder.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkPolicyStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkTickBetweenSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
