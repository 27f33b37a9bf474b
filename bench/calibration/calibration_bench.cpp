// Calibration figures, run by hand (build/bin/bench_calibration):
//  - BM_CalibrationCycle: one 1 kHz cycle of the procedure (a calibrate
//    group plus the joints it keeps: one command publication per joint)
//    with a peer process subscribed to the command topic, as the bridge is.
//    Goal: under 200 us.
//  - after the benchmarks, the 500 Hz loop of the programs (hand-over and
//    sleep) for 5 s while a peer process publishes joint states at 1 kHz:
//    period mean, standard deviation and worst deviation.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "calibration/calibration_controller.h"
#include "calibration/program.h"

namespace fs = std::filesystem;
using namespace calibration;

namespace {

std::string g_root;

std::string gains(int n, double v) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(v);
  return s + "]";
}

// A robot of `sn` whose step 0 never ends (reset time of a year).
void robotFiles(const std::string& sn, const std::string& type, int n, const std::string& cal, const std::string& dir,
                const std::string& keep) {
  const fs::path param = fs::path(g_root) / "install/etc/controller/param";
  fs::create_directories(param);
  fs::create_directories(fs::path(g_root) / "imptdata");
  std::ofstream(fs::path(g_root) / "imptdata/sn.yaml") << "sn: " << sn << "\n";
  std::ofstream(param / (type + "_Param.yaml")) << "remote_controller: 0\nctrl_mode: 0\n";
  std::ofstream(param / (type + "_calibrate.yaml"))
      << "procedure_num: 2\nprocedure_0:\n  calibrate_joint_name: [" << cal << "]\n  calibrate_direction: [" << dir
      << "]\n  keep_joint_name: [" << keep << "]\n  reset_joint_name: []\n  reset_time: 3.0e7\n  joint_kp: "
      << gains(n, 20) << "\n  joint_kd: " << gains(n, 1) << "\n  joint_vel: " << gains(n, 1) << "\nprocedure_1:\n"
      << "  reset_time: 1\n  joint_kp: " << gains(n, 20) << "\n  joint_kd: " << gains(n, 1) << "\n  joint_vel: "
      << gains(n, 1) << "\n";
}

void BM_CalibrationCycle(benchmark::State& state) {
  const bool wheel = state.range(0) == 8;
  if (wheel)
    robotFiles("WF_KEST1A_0001", "WF_KEST1", 8, "abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "1, 1, 1, -1",
               "knee_L_Joint, wheel_L_Joint, knee_R_Joint, wheel_R_Joint");
  else
    robotFiles("PF_KEST1A_0001", "PF_KEST1", 6, "abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "1, -1, -1, 1",
               "knee_L_Joint, knee_R_Joint");
  Hooks hooks;
  hooks.log = [](int, const std::string&) {};
  hooks.diag = [](const std::string&, int, int, const std::string&) {};
  hooks.run = [](const std::vector<std::string>&) {};
  CalibrationController ctrl(Rules::pointWheelFoot(), hooks);
  ctrl.connect();
  // Two states handed over in turn: every cycle sees a new reading, as at
  // 1 kHz on the robot, so the stop watches run too.
  const size_t n = static_cast<size_t>(ctrl.joint_num_);
  std::shared_ptr<const JointState> states[2];
  for (auto& st : states) {
    auto s = std::make_shared<JointState>();
    s->q.assign(n, 0.3f);
    s->v.assign(n, 1.0f);
    s->vd.assign(n, 0.0f);
    s->tau.assign(n, 0.0f);
    s->na = static_cast<uint32_t>(n);
    st = s;
  }
  ctrl.onJointState(states[0]);
  if (!ctrl.initCalibrateJoints()) {
    state.SkipWithError("procedure rejected");
    return;
  }
  const quor::Duration dt(0, 1000000);
  size_t k = 0;
  for (auto _ : state) {
    ctrl.onJointState(states[++k & 1]);
    ctrl.calibrateJoints(dt);
  }
  if (ctrl.run_failed_) state.SkipWithError("the run failed during the measurement");
  state.counters["publishes_per_cycle"] = static_cast<double>(n);
}
BENCHMARK(BM_CalibrationCycle)->Arg(6)->Arg(8)->Unit(benchmark::kMicrosecond);

// Peer processes, started before this process joins the middleware.
// A peer dies with this process, however it ends.
pid_t peer(bool publisher) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  quor::init(publisher ? "bench_state_peer" : "bench_cmd_peer", {}, 0, "127.0.0.1", true);
  if (publisher) {
    quor::Publisher pub("RobotStatePointFoot", JointState());
    quor::nh()->advertise(pub, false, 50);
    JointState s;
    s.q.assign(6, 0.1f);
    s.v.assign(6, 0.0f);
    s.vd.assign(6, 0.0f);
    s.tau.assign(6, 0.0f);
    s.na = 6;
    quor::Rate rate(1000.0);
    for (;;) {
      s.header.stamp = quor::Time::now();
      pub.publish(s);
      rate.sleep();
    }
  }
  quor::Subscriber<JointCmd> sub("Calibration/RobotCmdPointFoot", [](const std::shared_ptr<const JointCmd>&) {});
  quor::nh()->subscribe(sub, false, false, -1);
  for (;;) pause();
}

void loopJitter() {
  motor_num_ = 6;
  quorSubPubBegin();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the peer finds us
  std::vector<double> periods;
  size_t taken = 0;
  quor::Rate rate(500.0);
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 2500; ++i) {
    if (takeJointState()) ++taken;
    rate.sleep();
    const auto now = std::chrono::steady_clock::now();
    periods.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    last = now;
  }
  periods.erase(periods.begin());
  double mean = 0, var = 0, worst = 0;
  for (double p : periods) mean += p;
  mean /= static_cast<double>(periods.size());
  for (double p : periods) {
    var += (p - mean) * (p - mean);
    worst = std::max(worst, std::fabs(p - 2000.0));
  }
  std::sort(periods.begin(), periods.end());
  std::printf("500 Hz loop, %zu periods, joint states at 1 kHz (%zu taken): mean %.1f us, sd %.1f us, "
              "p99 %.1f us, worst deviation from 2000 us %.1f us\n",
              periods.size(), taken, mean, std::sqrt(var / static_cast<double>(periods.size())),
              periods[periods.size() * 99 / 100], worst);
}

pid_t g_peers[2] = {-1, -1};

// Ends the peers and removes the scratch folder; never throws.
void cleanUp() {
  for (pid_t& p : g_peers) {
    if (p <= 0) continue;
    kill(p, SIGKILL);
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
    p = -1;
  }
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
    if (ec) std::fprintf(stderr, "bench_calibration: cannot remove %s: %s\n", g_root.c_str(), ec.message().c_str());
  }
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  char tmpl[] = "/tmp/bench_calibration_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("no scratch folder in /tmp: ") + std::strerror(errno));
  g_root = tmpl;
  fs::create_directories(g_root + "/run");
  setenv("QUOR_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
  setenv("QUOR_ROOT", (g_root + "/install").c_str(), 1);
  setenv("QUOR_IMPTDATA", (g_root + "/imptdata").c_str(), 1);
  g_peers[0] = peer(false);
  g_peers[1] = peer(true);
  for (pid_t p : g_peers)
    if (p < 0) throw std::runtime_error(std::string("cannot start a peer process: ") + std::strerror(errno));
  if (!quor::init("bench_calibration", {}, 0, "127.0.0.1", true))
    throw std::runtime_error("cannot join the middleware");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  benchmark::RunSpecifiedBenchmarks();
  loopJitter();
  return 0;
}

}  // namespace

// Every way out ends the peers and removes the scratch folder; an error is
// one line and status 1. The middleware's threads are not joined: _exit.
int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_calibration: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "bench_calibration: unknown error\n");
  }
  cleanUp();
  std::fflush(nullptr);
  _exit(status);
}
