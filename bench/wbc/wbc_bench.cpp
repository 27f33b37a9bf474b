// Cost of the whole-body control foundations on the 12-dof point-foot model
// (free-flyer base and six leg joints) and of a dense QP (n = 60, m = 100).
// Goals: CRBA + RNEA under 20 us, computeAllData under 50 us, the QP under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <random>

#include <Eigen/QR>

#include "RobotWrapper/RobotWrapper.h"
#include "qpsolver/eiquadprog_fast.h"
#include "qpsolver/qproblem.h"
#include "rigidbody/rigidbody.h"

namespace {
const std::string kUrdf = std::string(WBC_SOURCE_DIR) + "/config/etc/controller/urdf/PF_KEST1A.urdf";

void randomState(const rbd::Model& m, Eigen::VectorXd& q, Eigen::VectorXd& v) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  q = rbd::neutral(m);
  for (int i = 0; i < m.nq; ++i) q[i] = u(rng);
  rbd::normalize(m, q);
  v = Eigen::VectorXd::NullaryExpr(m.nv, [&]() { return u(rng); });
}

void BM_CrbaRnea(benchmark::State& state) {
  rbd::Model m;
  rbd::buildModel(kUrdf, rbd::RootJoint::FreeFlyer, m);
  rbd::Data d(m);
  Eigen::VectorXd q, v, a = Eigen::VectorXd::Zero(m.nv);
  randomState(m, q, v);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rbd::crba(m, d, q).data());
    benchmark::DoNotOptimize(rbd::rnea(m, d, q, v, a).data());
  }
}
BENCHMARK(BM_CrbaRnea)->Unit(benchmark::kMicrosecond);

void BM_ComputeAllData(benchmark::State& state) {
  // Silence the constructor's listing.
  std::streambuf* keep = std::cout.rdbuf(nullptr);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  RobotWrapper rw(kUrdf, false);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  std::cout.rdbuf(keep);
  rw.setContactVirtualLink({"foot_L_Link", "foot_R_Link"});
  Eigen::VectorXd q, v;
  randomState(rw.model(), q, v);
  Eigen::VectorXi mask(2);
  mask << 1, 1;
  for (auto _ : state) {
    rw.computeAllData(q, v, mask);
    benchmark::DoNotOptimize(rw.M().data());
  }
}
BENCHMARK(BM_ComputeAllData)->Unit(benchmark::kMicrosecond);

struct Qp {
  Eigen::MatrixXd H, CE, CI;
  Eigen::VectorXd g, ce0, ci0;
};

Qp randomQp(int n, int m) {
  std::mt19937 rng(11);
  std::normal_distribution<double> N(0, 1);
  Qp p;
  Eigen::MatrixXd A = Eigen::MatrixXd::NullaryExpr(n, n, [&]() { return N(rng); });
  p.H = A * A.transpose() + n * Eigen::MatrixXd::Identity(n, n);
  p.g = Eigen::VectorXd::NullaryExpr(n, [&]() { return 10 * N(rng); });
  p.CE.resize(0, n);
  p.ce0.resize(0);
  Eigen::VectorXd x0 = Eigen::VectorXd::NullaryExpr(n, [&]() { return N(rng); });
  p.CI = Eigen::MatrixXd::NullaryExpr(m, n, [&]() { return N(rng); });
  p.ci0 = -p.CI * x0 + Eigen::VectorXd::Constant(m, 0.1);
  return p;
}

void BM_QpGoldfarbIdnani(benchmark::State& state) {
  Qp p = randomQp(60, 100);
  eiquadprog::solvers::EiquadprogFast solver;
  Eigen::VectorXd x;
  int active = 0;
  for (auto _ : state) {
    solver.reset(60, 0, 100);
    if (solver.solve_quadprog(p.H, p.g, p.CE, p.ce0, p.CI, p.ci0, x) != 0) state.SkipWithError("not solved");
    active = solver.getActiveSetSize();
  }
  state.counters["active"] = active;
}
BENCHMARK(BM_QpGoldfarbIdnani)->Unit(benchmark::kMicrosecond);

void BM_QpRowBounds(benchmark::State& state) {
  Qp p = randomQp(60, 100);
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMat H = p.H, A = p.CI;
  Eigen::VectorXd lbA = -p.ci0, ubA = Eigen::VectorXd::Constant(100, 1e10);
  Eigen::VectorXd x(60);
  for (auto _ : state) {
    qpOASES::QProblem qp(60, 100);
    qpOASES::int_t nWSR = 1000;
    qp.init(H.data(), p.g.data(), A.data(), nullptr, nullptr, lbA.data(), ubA.data(), nWSR);
    if (!qp.isSolved()) state.SkipWithError("not solved");
    qp.getPrimalSolution(x.data());
  }
}
BENCHMARK(BM_QpRowBounds)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
