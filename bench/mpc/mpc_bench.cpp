// Cost of the single-rigid-body MPC at H = 10, 15 and 20 (the whole solve,
// and the condensed prediction, the Hessian and the QP apart) and of one
// task-space solve on the point-foot robot (free-flyer, 2 contacts, 5 tasks,
// 3 constraints). Goals: solve at H = 10 under 2 ms, at H = 20 under 10 ms;
// the task-space solve under 200 us.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "SRGB_MPC/SRGB_MPC_IMPL.h"
#include "TSC/Constraints.h"
#include "TSC/Tasks.h"
#include "qpsolver/qproblem.h"
#include "quor/os/quor.h"

namespace {

using SRGB_MPC::SRGB_MPC_IMPL;

// A walking cycle: feet alternate every H/2 steps after a double stance.
void prepare(SRGB_MPC_IMPL& mpc, long H) {
  Eigen::VectorXd x0(13);
  x0 << 0.02, -0.03, 0.2, 0, 0, 0.42, 0.1, 0, 0.05, 0.4, 0.05, 0, -9.81;
  mpc.setCurrentState(x0);
  SRGB_MPC_IMPL::RowMajorMatrixXi t = SRGB_MPC_IMPL::RowMajorMatrixXi::Ones(2, H);
  for (long k = 2; k < H; ++k) t((k / 4) % 2, k) = 0;
  mpc.setContactTable(t);
  mpc.setContactPointPos({Eigen::Vector3d(0.02, 0.1, 0), Eigen::Vector3d(-0.01, -0.1, 0)});
  SRGB_MPC_IMPL::Vector6d v;
  v << 0, 0, 0.3, 0.5, 0, 0;
  mpc.setVelocityCmd(v);
}

void BM_MpcSolve(benchmark::State& state) {
  const long H = state.range(0);
  SRGB_MPC_IMPL mpc(H, 0.02, nullptr);
  prepare(mpc, H);
  for (auto _ : state) {
    mpc.solve(0);
    benchmark::DoNotOptimize(mpc.getOptimalContactForce().data());
  }
}
BENCHMARK(BM_MpcSolve)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_MpcSxSu(benchmark::State& state) {
  const long H = state.range(0);
  SRGB_MPC_IMPL mpc(H, 0.02, nullptr);
  prepare(mpc, H);
  for (auto _ : state) {
    mpc.computeSxSu();
    benchmark::DoNotOptimize(mpc.Su().data());
  }
}
BENCHMARK(BM_MpcSxSu)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);

// Hessian and gradient as the solve forms them, on the solve's Sx and Su.
void BM_MpcHessian(benchmark::State& state) {
  const long H = state.range(0);
  SRGB_MPC_IMPL mpc(H, 0.02, nullptr);
  prepare(mpc, H);
  mpc.solve(0);
  const Eigen::MatrixXd& Su = mpc.Su();
  const Eigen::MatrixXd& Sx = mpc.Sx();
  Eigen::VectorXd Q(13 * H);
  for (long i = 0; i < 13 * H; ++i) Q[i] = mpc.stateWeights()[i % 13];
  const Eigen::VectorXd R = Eigen::VectorXd::Constant(Su.cols(), 4e-5);
  const Eigen::VectorXd ref = mpc.desiredDiscreteTrajectory();
  SRGB_MPC_IMPL::RowMajorMatrixXd hess;
  Eigen::VectorXd grad;
  for (auto _ : state) {
    const Eigen::MatrixXd QSu = Q.asDiagonal() * Su;
    hess = R.asDiagonal();
    hess.noalias() += Su.transpose() * QSu;
    grad.noalias() = QSu.transpose() * (Sx * mpc.currentState() - ref);
    benchmark::DoNotOptimize(hess.data());
    benchmark::DoNotOptimize(grad.data());
  }
}
BENCHMARK(BM_MpcHessian)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);

// The QP alone, on the data of one solve.
void BM_MpcQp(benchmark::State& state) {
  const long H = state.range(0);
  SRGB_MPC_IMPL mpc(H, 0.02, nullptr);
  prepare(mpc, H);
  mpc.solve(0);
  const int nv = static_cast<int>(mpc.hessian().rows()), nc = static_cast<int>(mpc.constraintMatrix().rows());
  Eigen::VectorXd x(nv);
  for (auto _ : state) {
    qpOASES::QProblem qp(nv, nc, qpOASES::HST_UNKNOWN, qpOASES::BT_TRUE);
    qpOASES::Options o;
    o.setToMPC();
    qp.setOptions(o);
    int nWSR = 1000;
    qp.init(mpc.hessian().data(), mpc.gradient().data(), mpc.constraintMatrix().data(), nullptr, nullptr,
            mpc.constraintLowerBound().data(), mpc.constraintUpperBound().data(), nWSR);
    qp.getPrimalSolution(x.data());
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_MpcQp)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_TscSolve(benchmark::State& state) {
  RobotWrapper rw(std::string(MPC_BENCH_SOURCE_DIR) + "/config/etc/controller/urdf/PF_KEST1A.urdf", false);
  rw.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  Eigen::VectorXd q = Eigen::VectorXd::Zero(rw.nq());
  q[2] = 0.6;
  q[6] = 1;
  q.tail(6) << 0.05, 0.5, -1.0, -0.05, 0.5, -1.0;
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(rw.nv(), -0.3, 0.3);
  rw.computeAllData(q, v, Eigen::VectorXi::Ones(2));

  TSC::SE3MotionTask base(rw, "base_Link");
  base.Kp() = 100 * TSC::SE3MotionTask::Matrix6d::Identity();
  base.Kd() = 20 * TSC::SE3MotionTask::Matrix6d::Identity();
  base.SE3Ref() = rw.frame_pose("base_Link");
  TSC::CoMMotionTask com(rw, "com");
  com.Kp() = 50 * Eigen::Matrix3d::Identity();
  com.Kd() = 10 * Eigen::Matrix3d::Identity();
  com.posRef() = rw.CoM_pos();
  TSC::AngularMomentumTask am(rw, "am");
  am.Kp() = 5 * Eigen::Matrix3d::Identity();
  am.weightMatrix() = Eigen::Matrix3d::Identity();
  TSC::JointsNominalTask posture(rw, "posture");
  posture.Kp() = 50 * Eigen::MatrixXd::Identity(6, 6);
  posture.Kd() = 5 * Eigen::MatrixXd::Identity(6, 6);
  posture.weightMatrix() = 0.1 * Eigen::MatrixXd::Identity(6, 6);
  posture.norminalPosition() = q.tail(6);
  TSC::RegularizationTask reg(rw, "reg");
  reg.qaccWeight() = 1e-4 * Eigen::MatrixXd::Identity(rw.nv(), rw.nv());
  reg.forceWeight() = 1e-6 * Eigen::Matrix3d::Identity();
  TSC::ContactPointsConstraints contact(rw, "contact");
  TSC::ContactForceConstraints friction(rw, "friction");
  TSC::ActuatorLimit limit(rw, "limit");
  TSC::TaskSpaceControl tsc(rw);
  for (TSC::Task* t : std::initializer_list<TSC::Task*>{&base, &com, &am, &posture, &reg}) tsc.addTask(t);
  for (TSC::LinearConstraints* c : std::initializer_list<TSC::LinearConstraints*>{&contact, &friction, &limit})
    tsc.addLinearConstraint(c);

  // The solve prints one status line: keep it off the report.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  for (auto _ : state) {
    tsc.solve();
    benchmark::DoNotOptimize(tsc.getOptimalTorque().data());
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
}
BENCHMARK(BM_TscSolve)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The MPC advertises its debug topics: join the middleware privately.
  char dir[] = "/tmp/bench_mpc.XXXXXX";
  if (mkdtemp(dir)) setenv("QUOR_RUNTIME_DIR", dir, 1);
  quor::init("bench_mpc", std::function<void()>(), 0, "127.0.0.1", true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  quor::shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
