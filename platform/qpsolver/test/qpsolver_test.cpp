// Goldfarb-Idnani solver and its two interfaces: known answers, KKT residuals
// of random problems, and optima compared with cvxopt (run as a separate
// Python process on the same problems).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include <Eigen/QR>

#include "qpsolver/eiquadprog_fast.h"
#include "qpsolver/goldfarb_idnani.h"
#include "qpsolver/qproblem.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using namespace qpsolver;

namespace {

struct Problem {
  MatrixXd H;
  VectorXd g;
  MatrixXd CE;
  VectorXd ce0;
  MatrixXd CI;
  VectorXd ci0;
};

MatrixXd mat(int r, int c, std::initializer_list<double> v) {
  MatrixXd m(r, c);
  auto it = v.begin();
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) m(i, j) = *it++;
  return m;
}
VectorXd vec(std::initializer_list<double> v) {
  VectorXd x(v.size());
  int i = 0;
  for (double d : v) x[i++] = d;
  return x;
}

Status solveGI(const Problem& p, VectorXd& x, GoldfarbIdnani* out = nullptr) {
  GoldfarbIdnani s(p.H.rows(), p.CE.rows(), p.CI.rows());
  Status st = s.solve(p.H, p.g, p.CE, p.ce0, p.CI, p.ci0, x);
  if (out) *out = s;
  return st;
}

// Random strictly convex problem with a strictly feasible point.
Problem randomProblem(std::mt19937& rng, int n, int meq, int mineq, double cond = 10) {
  std::normal_distribution<double> N(0, 1);
  std::uniform_real_distribution<double> U(0, 1);
  Problem p;
  MatrixXd Q = MatrixXd::NullaryExpr(n, n, [&]() { return N(rng); }).householderQr().householderQ();
  VectorXd ev(n);
  for (int i = 0; i < n; ++i) ev[i] = std::pow(cond, n > 1 ? double(i) / (n - 1) : 0.0);
  p.H = Q * ev.asDiagonal() * Q.transpose();
  p.H = 0.5 * (p.H + p.H.transpose()).eval();
  p.g = VectorXd::NullaryExpr(n, [&]() { return 3 * N(rng); });
  VectorXd x0 = VectorXd::NullaryExpr(n, [&]() { return N(rng); });
  p.CE = MatrixXd::NullaryExpr(meq, n, [&]() { return N(rng); });
  p.ce0 = -p.CE * x0;
  p.CI = MatrixXd::NullaryExpr(mineq, n, [&]() { return N(rng); });
  p.ci0 = -p.CI * x0 + VectorXd::NullaryExpr(mineq, [&]() { return U(rng); });
  return p;
}

// Friction-pyramid problem like the MPC's: n = 3k forces, 5 rows per force.
Problem mpcLikeProblem(std::mt19937& rng, int k, double cond) {
  std::normal_distribution<double> N(0, 1);
  int n = 3 * k;
  Problem p;
  MatrixXd Q = MatrixXd::NullaryExpr(n, n, [&]() { return N(rng); }).householderQr().householderQ();
  VectorXd ev(n);
  for (int i = 0; i < n; ++i) ev[i] = 1e-2 * std::pow(cond, double(i) / (n - 1));
  p.H = Q * ev.asDiagonal() * Q.transpose();
  p.H = 0.5 * (p.H + p.H.transpose()).eval();
  p.g = VectorXd::NullaryExpr(n, [&]() { return 50 * N(rng); });
  const double mu = 0.6, fmax = 500;
  p.CE.resize(0, n);
  p.ce0.resize(0);
  // lbA = 0 <= rows; fz <= fmax as a second row of the fifth.
  p.CI = MatrixXd::Zero(6 * k, n);
  p.ci0 = VectorXd::Zero(6 * k);
  for (int j = 0; j < k; ++j) {
    int r = 6 * j, c = 3 * j;
    p.CI.block(r, c, 5, 3) << 1 / mu, 0, 1, -1 / mu, 0, 1, 0, 1 / mu, 1, 0, -1 / mu, 1, 0, 0, 1;
    p.CI.block(r + 5, c, 1, 3) << 0, 0, -1;
    p.ci0[r + 5] = fmax;
  }
  return p;
}

void expectKkt(const Problem& p, const VectorXd& x, const GoldfarbIdnani& s, double tol) {
  std::vector<int> act = s.activeSet();
  VectorXd u = s.multipliers();
  VectorXd grad = p.H * x + p.g;
  for (std::size_t k = 0; k < act.size(); ++k) {
    if (act[k] < 0) {
      grad -= u[k] * p.CE.row(-act[k] - 1).transpose();
    } else {
      grad -= u[k] * p.CI.row(act[k]).transpose();
      EXPECT_GE(u[k], -tol) << "negative multiplier";
      EXPECT_NEAR((p.CI.row(act[k]) * x)(0) + p.ci0[act[k]], 0.0, tol) << "active row not tight";
    }
  }
  double scale = 1 + p.H.norm() * x.norm() + p.g.norm();
  EXPECT_LT(grad.norm(), tol * scale) << "stationarity";
  if (p.CE.rows()) {
    EXPECT_LT((p.CE * x + p.ce0).cwiseAbs().maxCoeff(), tol * (1 + x.norm()));
  }
  if (p.CI.rows()) {
    EXPECT_GT((p.CI * x + p.ci0).minCoeff(), -tol * (1 + x.norm()));
  }
}

// Runs the Python reference on the problems; returns cvxopt's solutions.
std::vector<VectorXd> cvxoptSolutions(const std::vector<Problem>& probs) {
  char dir[] = "/tmp/qptestXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in.jsonl", out = std::string(dir) + "/out.txt";
  {
    std::ofstream f(in);
    f.precision(17);
    auto rows = [&](const MatrixXd& m) {
      std::ostringstream s;
      s.precision(17);
      s << "[";
      for (int i = 0; i < m.rows(); ++i) {
        s << (i ? "," : "") << "[";
        for (int j = 0; j < m.cols(); ++j) s << (j ? "," : "") << m(i, j);
        s << "]";
      }
      s << "]";
      return s.str();
    };
    auto list = [&](const VectorXd& v) {
      std::ostringstream s;
      s.precision(17);
      s << "[";
      for (int i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
      s << "]";
      return s.str();
    };
    for (const auto& p : probs)
      f << "{\"H\":" << rows(p.H) << ",\"g\":" << list(p.g) << ",\"CE\":" << rows(p.CE) << ",\"ce0\":" << list(p.ce0)
        << ",\"CI\":" << rows(p.CI) << ",\"ci0\":" << list(p.ci0) << "}\n";
  }
  const char* script = std::getenv("QPSOLVER_REFERENCE");
  std::string cmd = std::string("/usr/bin/python3 '") + (script ? script : "cvxopt_reference.py") + "' '" + in +
                    "' '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<VectorXd> sols;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string status;
    s >> status;
    // "unknown": cvxopt stopped short of its tight tolerances; the comparison
    // of the solutions below still decides.
    EXPECT_TRUE(status == "optimal" || status == "unknown") << status;
    std::vector<double> v;
    double d;
    while (s >> d) v.push_back(d);
    sols.push_back(Eigen::Map<VectorXd>(v.data(), v.size()));
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  return sols;
}

// Solves through the row-bounded interface: each inequality CI x + ci0 >= 0
// becomes lbA = -ci0 with an absent upper side, equalities lbA = ubA.
bool solveQProblem(const Problem& p, VectorXd& x) {
  int n = p.H.rows(), m = p.CE.rows() + p.CI.rows();
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMat H = p.H, A(m, n);
  A << p.CE, p.CI;
  VectorXd lbA(m), ubA(m);
  lbA << -p.ce0, -p.ci0;
  ubA << -p.ce0, VectorXd::Constant(p.CI.rows(), 1e10);
  qpOASES::QProblem qp(n, m, qpOASES::HST_UNKNOWN);
  qpOASES::Options o;
  o.setToMPC();
  o.printLevel = qpOASES::PL_NONE;
  o.enableEqualities = qpOASES::BT_TRUE;
  qp.setOptions(o);
  qpOASES::int_t nWSR = 1000;
  qp.init(H.data(), p.g.data(), A.data(), nullptr, nullptr, lbA.data(), ubA.data(), nWSR);
  x.resize(n);
  return qp.isSolved() && qp.getPrimalSolution(x.data()) == qpOASES::SUCCESSFUL_RETURN;
}

}  // namespace

TEST(GoldfarbIdnani, KnownAnswers) {
  MatrixXd H = mat(2, 2, {2, 0, 0, 4});
  VectorXd g = vec({-2, -8});
  MatrixXd none(0, 2);
  VectorXd none0(0);
  struct Case {
    const char* name;
    Problem p;
    Status status;
    VectorXd x;
  };
  std::vector<Case> cases = {
      {"unconstrained", {H, g, none, none0, none, none0}, OPTIMAL, vec({1, 2})},
      {"equality x1 + x2 = 1", {H, g, mat(1, 2, {1, 1}), vec({-1}), none, none0}, OPTIMAL, vec({-1.0 / 3, 4.0 / 3})},
      {"active x2 <= 1", {H, g, none, none0, mat(1, 2, {0, -1}), vec({1})}, OPTIMAL, vec({1, 1})},
      {"inactive x1 <= 5", {H, g, none, none0, mat(1, 2, {-1, 0}), vec({5})}, OPTIMAL, vec({1, 2})},
      {"two active", {H, g, none, none0, mat(2, 2, {-1, 0, 0, -1}), vec({0.5, 1})}, OPTIMAL, vec({0.5, 1})},
      {"equality and inequality",
       {H, g, mat(1, 2, {1, 1}), vec({-1}), mat(1, 2, {1, 0}), vec({0})}, OPTIMAL, vec({0, 1})},
      {"infeasible x1 >= 2 and x1 <= 1", {H, g, none, none0, mat(2, 2, {1, 0, -1, 0}), vec({-2, 1})}, INFEASIBLE, VectorXd()},
      {"infeasible equality and bound", {H, g, mat(1, 2, {1, 0}), vec({-3}), mat(1, 2, {-1, 0}), vec({1})}, INFEASIBLE, VectorXd()},
      {"semidefinite diag(1, 0)", {mat(2, 2, {1, 0, 0, 0}), g, none, none0, none, none0}, NOT_POSITIVE_DEFINITE, VectorXd()},
      {"indefinite", {mat(2, 2, {1, 0, 0, -1}), g, none, none0, none, none0}, NOT_POSITIVE_DEFINITE, VectorXd()},
      {"duplicated equality", {H, g, mat(2, 2, {1, 1, 1, 1}), vec({-1, -1}), none, none0}, REDUNDANT_EQUALITIES, VectorXd()},
      {"non-finite gradient", {H, vec({NAN, 1}), none, none0, none, none0}, INFEASIBLE, VectorXd()},
      {"NaN bound", {H, g, none, none0, mat(1, 2, {1, 0}), vec({NAN})}, INFEASIBLE, VectorXd()},
      {"non-finite Hessian", {mat(2, 2, {NAN, 0, 0, 1}), g, none, none0, none, none0}, NOT_POSITIVE_DEFINITE, VectorXd()},
      {"dependent equalities", {H, g, mat(2, 2, {1, 1, 2, 2}), vec({-1, -3}), none, none0}, REDUNDANT_EQUALITIES, VectorXd()},
  };
  for (const auto& c : cases) {
    VectorXd x;
    EXPECT_EQ(solveGI(c.p, x), c.status) << c.name;
    if (c.status == OPTIMAL) {
      EXPECT_LT((x - c.x).norm(), 1e-12) << c.name << ": " << x.transpose();
      // The same answer through both interfaces.
      eiquadprog::solvers::EiquadprogFast ei;
      ei.reset(2, c.p.CE.rows(), c.p.CI.rows());
      VectorXd xe;
      EXPECT_EQ(ei.solve_quadprog(c.p.H, c.p.g, c.p.CE, c.p.ce0, c.p.CI, c.p.ci0, xe),
                eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL);
      EXPECT_LT((xe - c.x).norm(), 1e-12) << c.name;
      VectorXd xq;
      EXPECT_TRUE(solveQProblem(c.p, xq)) << c.name;
      EXPECT_LT((xq - c.x).norm(), 1e-12) << c.name;
    } else {
      VectorXd xq;
      EXPECT_FALSE(solveQProblem(c.p, xq)) << c.name;
    }
  }
}

TEST(GoldfarbIdnani, SizeMismatchThrowsAndIterationLimit) {
  GoldfarbIdnani s(2, 0, 1);
  VectorXd x;
  EXPECT_THROW(s.solve(MatrixXd::Identity(3, 3), VectorXd::Zero(3), MatrixXd(0, 3), VectorXd(0), MatrixXd(1, 3),
                       VectorXd(1), x),
               std::invalid_argument);
  std::mt19937 rng(1);
  Problem p = randomProblem(rng, 20, 0, 60);
  GoldfarbIdnani lim(20, 0, 60);
  lim.setMaxIter(1);
  VectorXd y;
  Status st = lim.solve(p.H, p.g, p.CE, p.ce0, p.CI, p.ci0, y);
  GoldfarbIdnani full(20, 0, 60);
  ASSERT_EQ(full.solve(p.H, p.g, p.CE, p.ce0, p.CI, p.ci0, y), OPTIMAL);
  if (full.iterations() > 1) {
    EXPECT_EQ(st, MAX_ITER_REACHED);
  }
}

TEST(GoldfarbIdnani, RandomProblemsSatisfyKkt) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> dn(1, 25);
  for (int k = 0; k < 1000; ++k) {
    int n = dn(rng);
    int meq = std::uniform_int_distribution<int>(0, n / 2)(rng);
    int mineq = std::uniform_int_distribution<int>(0, 3 * n)(rng);
    Problem p = randomProblem(rng, n, meq, mineq, std::pow(10.0, std::uniform_real_distribution<double>(0, 4)(rng)));
    GoldfarbIdnani s;
    VectorXd x;
    ASSERT_EQ(solveGI(p, x, &s), OPTIMAL) << "problem " << k;
    SCOPED_TRACE("problem " + std::to_string(k));
    expectKkt(p, x, s, 1e-8);
  }
}

TEST(GoldfarbIdnani, OptimaMatchCvxopt) {
  std::mt19937 rng(77);
  std::vector<Problem> probs;
  for (int k = 0; k < 40; ++k) probs.push_back(randomProblem(rng, 3 + k % 20, k % 4, 2 * (3 + k % 20), 100));
  for (double cond : {1e6, 1e7, 1e8})
    for (int k = 0; k < 4; ++k) probs.push_back(mpcLikeProblem(rng, 4 + 4 * k, cond));
  std::vector<VectorXd> ref = cvxoptSolutions(probs);
  ASSERT_EQ(ref.size(), probs.size());
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const Problem& p = probs[k];
    VectorXd x, xq, xe;
    ASSERT_EQ(solveGI(p, x), OPTIMAL) << k;
    ASSERT_TRUE(solveQProblem(p, xq)) << k;
    eiquadprog::solvers::EiquadprogFast ei;
    ei.reset(p.H.rows(), p.CE.rows(), p.CI.rows());
    ASSERT_EQ(ei.solve_quadprog(p.H, p.g, p.CE, p.ce0, p.CI, p.ci0, xe), eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL);
    double scale = 1 + ref[k].norm();
    EXPECT_LT((x - ref[k]).norm() / scale, 1e-6) << "problem " << k;
    EXPECT_LT((xq - ref[k]).norm() / scale, 1e-6) << "problem " << k;
    EXPECT_LT((xe - ref[k]).norm() / scale, 1e-6) << "problem " << k;
    auto obj = [&](const VectorXd& y) { return 0.5 * y.dot(p.H * y) + p.g.dot(y); };
    EXPECT_LE(obj(x), obj(ref[k]) + 1e-6 * (1 + std::abs(obj(ref[k])))) << "problem " << k;
  }
}

TEST(QProblem, BoundsAndDroppedSides) {
  // min (x-3)^2 + (y+2)^2 with 0 <= x <= 1 (bounds), -1e10 <= x + y <= 0.5.
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMat H = RowMat::Identity(2, 2) * 2;
  VectorXd g = vec({-6, 4});
  RowMat A(1, 2);
  A << 1, 1;
  double lb[] = {0, -1e9}, ub[] = {1, 1e12}, lbA[] = {-1e10}, ubA[] = {0.5};
  qpOASES::QProblem qp(2, 1);
  qpOASES::int_t nWSR = 100;
  EXPECT_EQ(qp.init(H.data(), g.data(), A.data(), lb, ub, lbA, ubA, nWSR), qpOASES::SUCCESSFUL_RETURN);
  ASSERT_TRUE(qp.isSolved());
  double x[2];
  ASSERT_EQ(qp.getPrimalSolution(x), qpOASES::SUCCESSFUL_RETURN);
  EXPECT_NEAR(x[0], 1, 1e-12);
  EXPECT_NEAR(x[1], -2, 1e-12);
  // Infeasible rows: not solved, no solution handed out.
  double lbA2[] = {5}, ubA2[] = {6}, ub2[] = {1, 2};
  qpOASES::QProblem bad(2, 1);
  nWSR = 100;
  EXPECT_NE(bad.init(H.data(), g.data(), A.data(), lb, ub2, lbA2, ubA2, nWSR), qpOASES::SUCCESSFUL_RETURN);
  EXPECT_FALSE(bad.isSolved());
  EXPECT_EQ(bad.getPrimalSolution(x), qpOASES::RET_QP_NOT_SOLVED);
  // A NaN bound is refused; an infinite one is absent.
  double lbN[] = {NAN}, ubInf[] = {INFINITY};
  qpOASES::QProblem withNan(2, 1);
  nWSR = 100;
  EXPECT_EQ(withNan.init(H.data(), g.data(), A.data(), lb, ub, lbN, ubA, nWSR), qpOASES::RET_INVALID_ARGUMENTS);
  EXPECT_FALSE(withNan.isSolved());
  qpOASES::QProblem withInf(2, 1);
  nWSR = 100;
  EXPECT_EQ(withInf.init(H.data(), g.data(), A.data(), lb, ub, lbA, ubInf, nWSR), qpOASES::SUCCESSFUL_RETURN);
  ASSERT_EQ(withInf.getPrimalSolution(x), qpOASES::SUCCESSFUL_RETURN);
  EXPECT_NEAR(x[0], 1, 1e-12);
  EXPECT_NEAR(x[1], -2, 1e-12);
}
