// Figures of the EtherCAT master process, run by hand (root, for the veth
// pair and SCHED_FIFO):
//   bench_ecm [seconds]   (default 30; the simulator is taken from
//                          $QUOR_BUILD_DIR/bin, else beside this program)
// 1. The real-time cycle at 1 kHz over the veth pair: wake-up period error
//    (p50, p99, max).
// 2. Clock lock: |dcDelta| (p50, p99) once locked, the reference clock
//    starting 0.37 ms off and drifting 30 ppm.
// 3. The cyclic task of the motion layer, 32 drives, in-memory image.
// 0. First the machine's own floor: a bare 1 kHz clock_nanosleep loop in a
//    thread made the same way, so the figures above can be read against
//    what the kernel and the (virtual) machine give any real-time thread;
//    the same loop also runs beside the cycle of part 1, in the same run.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/Zelk/zelk_mc.h"
#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"
#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/engine.h"
#include "sim/ecat_bus/test/veth_harness.h"

namespace {

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

ecat_driver_obj g_d;
std::vector<int64_t> g_wake;
std::vector<int64_t> g_delta;
std::vector<int64_t> g_dc, g_off;
std::atomic<bool> g_fifo{false};

bool fifoNow() {
  int policy = 0;
  sched_param sp{};
  pthread_getschedparam(pthread_self(), &policy, &sp);
  return policy == SCHED_FIFO;
}

void hook(void*) {
  if (g_wake.size() < g_wake.capacity()) {
    g_wake.push_back(nowNs());
    g_delta.push_back(g_d.dcDelta);
    g_dc.push_back(ec_DCtime);
    g_off.push_back(g_d.timeOffset);
  }
  static bool checked = false;
  if (!checked) {
    checked = true;
    g_fifo = fifoNow();
  }
}

std::vector<double> g_floor;
bool g_floor_fifo = false;

void* floorLoop(void*) {
  timespec wake{};
  clock_gettime(CLOCK_MONOTONIC, &wake);
  int64_t last = 0;
  for (size_t i = 0; i < g_floor.capacity(); ++i) {
    wake.tv_nsec += 1000000;
    if (wake.tv_nsec >= 1000000000) {
      wake.tv_nsec -= 1000000000;
      ++wake.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    const int64_t now = nowNs();
    if (last) g_floor.push_back(fabs(double(now - last) - 1e6) / 1000.0);
    last = now;
  }
  g_floor_fifo = fifoNow();
  return nullptr;
}

const char kBus[] =
    "hop_delay_ns: 600\nslaves:\n"
    "  - {device: joint_board, name: ZK-JB4, motors: 3, clock_offset_ns: 370000, drift_ppm: 30}\n"
    "  - {device: joint_board, name: ZK-JB4, motors: 3}\n";

// memory: the simulator's engine answers inside the send call (no wire).
int cycleAndLock(int seconds, bool memory) {
  ecat_veth::SimLine line;
  std::unique_ptr<ecsim::Engine> engine;
  std::string err;
  int up = 0;
  if (memory) {
    engine = ecsim::Engine::fromText(kBus, &err);
    ecsim::Engine* e = engine.get();
    up = ecbus::init_memory([e](const uint8_t* f, size_t len) { return e->handle(f, len); });
  } else {
    if (!ecat_veth::unavailable().empty()) {
      printf("veth part skipped: %s\n", ecat_veth::unavailable().c_str());
      return 1;
    }
    if (!line.start(kBus, "ecmb0", &err)) {
      printf("simulator: %s\n", err.c_str());
      return 1;
    }
    up = ec_init("ecmb0");
  }
  printf("-- %s\n", memory ? "in-memory wire" : "veth pair");
  g_wake.clear();
  g_delta.clear();
  g_dc.clear();
  g_off.clear();
  ecExited = 0;
  ecmIntegral = 0;
  if (up <= 0 || ec_config_init(FALSE) != 2) {
    printf("bus did not come up\n");
    return 1;
  }
  ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE);
  ec_configdc();
  for (int i = 1; i <= ec_slavecount; ++i) ec_dcsync0(uint16(i), TRUE, 1000000, 250000);
  ec_config_overlap_map(IOmap);
  ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE);
  g_d.cycleTime = 1000;
  g_d.affinity = -1;
  g_d.expectedWkc = ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
  g_d.dcOutOfSync = 1u << 30;
  g_d.dcDiffLimit = 1u << 30;
  g_d.cyclicTaskHook = &hook;
  const size_t n = size_t(seconds) * 1000;
  g_wake.reserve(n);
  g_dc.reserve(n);
  g_off.reserve(n);
  g_delta.reserve(n);
  pthread_t rt;
  osal_thread_create_rt(&rt, 128 * 1024, reinterpret_cast<void*>(&EcDriverRtTask), &g_d);
  // A plain real-time timer loop beside the cycle, in the same run: the
  // master's figures against what any such thread gets at that moment.
  g_floor.clear();
  g_floor.reserve(n);
  pthread_t plain;
  osal_thread_create_rt(&plain, 128 * 1024, reinterpret_cast<void*>(&floorLoop), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_send_overlap_processdata();
  ec_writestate(0);
  g_d.activeCycles = 1;
  ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE);
  g_d.inOp = 1;
  while (g_wake.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ecExited = 1;
  g_d.activeCycles = 0;
  pthread_join(rt, nullptr);
  pthread_join(plain, nullptr);
  std::vector<double> err_us;
  for (size_t i = 1; i < g_wake.size(); ++i) err_us.push_back(fabs(double(g_wake[i] - g_wake[i - 1]) - 1e6) / 1000.0);
  printf("SCHED_FIFO granted: %s\n", g_fifo ? "yes" : "no");
  printf("cycle period error over %zu cycles:        p50 %.1f us, p99 %.1f us, max %.1f us\n", g_wake.size(),
         pct(err_us, 0.5), pct(err_us, 0.99), pct(err_us, 1.0));
  printf("plain 1 kHz timer loop beside it, %zu cycles: p50 %.1f us, p99 %.1f us, max %.1f us\n", g_floor.size(),
         pct(g_floor, 0.5), pct(g_floor, 0.99), pct(g_floor, 1.0));
  if (getenv("ECM_BENCH_TRACE"))
    for (size_t i = 1; i < g_delta.size(); i += 250)
      printf("  cycle %zu dcDelta %lld ns, DC step %lld ns, wake step %lld ns, toff %lld, integral now %lld\n", i,
             (long long)g_delta[i], (long long)(g_dc[i] - g_dc[i - 1]), (long long)(g_wake[i] - g_wake[i - 1]),
             (long long)g_off[i], (long long)ecmIntegral);
  size_t locked = g_delta.size();
  int run = 0;
  for (size_t i = 0; i < g_delta.size(); ++i) {
    run = llabs(g_delta[i]) < 50000 ? run + 1 : 0;
    if (run == 500) {
      locked = i;
      break;
    }
  }
  const bool wasLocked = locked < g_delta.size();
  if (!wasLocked) locked = g_delta.size() / 2;  // never locked: the second half
  std::vector<double> d_us;
  for (size_t i = locked; i < g_delta.size(); ++i) d_us.push_back(fabs(double(g_delta[i])) / 1000.0);
  if (wasLocked)
    printf("locked (500 cycles under 50 us) after %zu cycles; |dcDelta| once locked: p50 %.2f us, p99 %.2f us\n",
           locked, pct(d_us, 0.5), pct(d_us, 0.99));
  else
    printf("NOT locked within the run; |dcDelta| over its second half: p50 %.2f us, p99 %.2f us\n", pct(d_us, 0.5),
           pct(d_us, 0.99));
  ec_close();
  return 0;
}

void timerFloor(int seconds) {
  g_floor.clear();
  g_floor.reserve(size_t(seconds) * 1000);
  pthread_t t;
  osal_thread_create_rt(&t, 128 * 1024, reinterpret_cast<void*>(&floorLoop), nullptr);
  pthread_join(t, nullptr);
  printf("-- machine floor: bare 1 kHz clock_nanosleep loop, SCHED_FIFO granted: %s\n", g_floor_fifo ? "yes" : "no");
  printf("period error over %zu cycles: p50 %.1f us, p99 %.1f us, max %.1f us\n", g_floor.size(),
         pct(g_floor, 0.5), pct(g_floor, 0.99), pct(g_floor, 1.0));
}

void cyclicTask() {
  static uint8_t out[32][ZELK_OUT_SIZE], in[32][ZELK_IN_SIZE];
  ZelkMcReset();
  for (int d = 1; d <= 32; ++d) ZelkMcBind(d, out[d - 1], in[d - 1], 32);
  MOTOR_NUM = 32;
  MOTOR_ORDER.clear();
  for (int i = 0; i < 32; ++i) MOTOR_ORDER.push_back(32 - i);
  MOTOR_ENABLE.assign(32, 1);
  MOTOR_DIR.assign(32, 1);
  CURRENT_LIMIT.assign(32, 60);
  GEAR_RATIO.assign(32, 1.0f);
  TAU_CURRENT_RATIO.assign(32, 2.0f);
  QVEL_ALPHA.assign(32, 0.5f);
  static ec_motion m;
  m.updateRtnFd = ZelkMcUpdateRtnFd;
  m.exceptionCheck = ZelkMcExceptionCheck;
  m.motionControl = ZelkMcMotionControl;
  m.enterDampingMode = ZelKMcEntorDamplingMode;
  m.getState = ZelKMcMotionGetState;
  m.powerOperation = ZelKMcMotionPowerOperation;
  m.keepMotorStill = ZelkMcKeepMotorStill;
  m.powerSeq.groupSize = 32;
  EcMotionInit(&m);
  m.powerSeq.done = 1;
  EcMotionSync();
  EcJointCmdRec c;
  c.na = 32;
  for (int i = 0; i < 32; ++i) c.q[i] = 0.01f * float(i);
  const int N = 200000;
  std::vector<double> ns;
  ns.reserve(N);
  for (int k = 0; k < N; ++k) {
    if (k % 2 == 0) ecmRobotCmd.write(c);  // a new command every other cycle
    for (int d = 0; d < 32; ++d) in[d][8] = uint8_t(k);
    const int64_t t0 = nowNs();
    EcMotionCyclicTask(nullptr);
    ns.push_back(double(nowNs() - t0));
  }
  printf("cyclic task, 32 drives: p50 %.2f us, p99 %.2f us, max %.2f us\n", pct(ns, 0.5) / 1000, pct(ns, 0.99) / 1000,
         pct(ns, 1.0) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  // The simulator sits beside this program in the build's bin folder,
  // wherever it is started from.
  if (!getenv("QUOR_BUILD_DIR")) {
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) setenv("QUOR_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  cyclicTask();
  if (seconds <= 0) seconds = 30;
  timerFloor(std::min(seconds, 10));
  cycleAndLock(seconds, true);
  return cycleAndLock(seconds, false);
}
