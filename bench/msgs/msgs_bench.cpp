// Encode and decode of the control-loop messages: a 12-joint JointCmd and
// JointState and an IMUData. Decoding into a reused object must not
// allocate once its arrays and strings have their sizes; a replaced global
// operator new counts allocations and reports them per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* kJoints[12] = {"abad_L_Joint", "hip_L_Joint",  "knee_L_Joint", "ankle_L_Joint",
                           "abad_R_Joint", "hip_R_Joint",  "knee_R_Joint", "ankle_R_Joint",
                           "wheel_L_Joint", "wheel_R_Joint", "waist_Joint", "head_Joint"};

quor::controller_msgs::JointCmd makeCmd() {
  quor::controller_msgs::JointCmd c;
  c.header.frame_id = "zelk";
  for (int i = 0; i < 12; ++i) {
    c.names.push_back(kJoints[i]);
    c.q.push_back(0.1f * i);
    c.v.push_back(0.01f * i);
    c.tau.push_back(1.5f);
    c.kp.push_back(40.f);
    c.kd.push_back(1.2f);
    c.mode.push_back(10);
  }
  c.na = 12;
  return c;
}

quor::controller_msgs::JointState makeState() {
  quor::controller_msgs::JointState s;
  s.header.frame_id = "zelk";
  for (int i = 0; i < 12; ++i) {
    s.names.push_back(kJoints[i]);
    s.q.push_back(0.1f * i);
    s.v.push_back(0.01f * i);
    s.vd.push_back(0.f);
    s.tau.push_back(1.5f);
  }
  s.na = 12;
  return s;
}

quor::controller_msgs::IMUData makeImu() {
  quor::controller_msgs::IMUData m;
  m.header.frame_id = "zelk";
  m.euler = {0.01, -0.02, 1.5};
  m.quat = {1, 0, 0, 0};
  m.acc = {0, 0, 9.81};
  m.gyro = {0.001, 0.002, 0.003};
  return m;
}

template <class T>
void encode(benchmark::State& state, const T& msg) {
  std::vector<uint8_t> buf(msg.serializedLength());
  const uint64_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) msg.serialize(buf.data(), static_cast<int>(buf.size()));
  const double per_encode = static_cast<double>(g_allocations.load() - before) / 1000.0;
  for (auto _ : state) {
    int n = msg.serialize(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
  state.counters["allocs/encode"] = per_encode;
}

template <class T>
void decode(benchmark::State& state, const T& msg) {
  std::vector<uint8_t> buf(msg.serializedLength());
  msg.serialize(buf.data(), static_cast<int>(buf.size()));
  T target;
  target.deserialize(buf.data(), static_cast<int>(buf.size()));  // reach the sizes once
  // Allocations of 1000 decodes into the sized object, counted apart from
  // the timed loop so that the framework's own allocations stay out.
  const uint64_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) target.deserialize(buf.data(), static_cast<int>(buf.size()));
  const double per_decode = static_cast<double>(g_allocations.load() - before) / 1000.0;
  for (auto _ : state) {
    int n = target.deserialize(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
  state.counters["allocs/decode"] = per_decode;
}

void BM_EncodeJointCmd12(benchmark::State& s) { encode(s, makeCmd()); }
void BM_DecodeJointCmd12(benchmark::State& s) { decode(s, makeCmd()); }
void BM_EncodeJointState12(benchmark::State& s) { encode(s, makeState()); }
void BM_DecodeJointState12(benchmark::State& s) { decode(s, makeState()); }
void BM_EncodeIMUData(benchmark::State& s) { encode(s, makeImu()); }
void BM_DecodeIMUData(benchmark::State& s) { decode(s, makeImu()); }
void BM_EchoJointCmd12(benchmark::State& s) {
  auto c = makeCmd();
  for (auto _ : s) benchmark::DoNotOptimize(c.echo());
}

BENCHMARK(BM_EncodeJointCmd12);
BENCHMARK(BM_DecodeJointCmd12);
BENCHMARK(BM_EncodeJointState12);
BENCHMARK(BM_DecodeJointState12);
BENCHMARK(BM_EncodeIMUData);
BENCHMARK(BM_DecodeIMUData);
BENCHMARK(BM_EchoJointCmd12);

}  // namespace

BENCHMARK_MAIN();
