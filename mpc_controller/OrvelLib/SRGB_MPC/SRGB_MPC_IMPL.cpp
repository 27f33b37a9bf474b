#include "SRGB_MPC/SRGB_MPC_IMPL.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <unsupported/Eigen/MatrixFunctions>

#include "SRGB_MPC/SRGB_MPC.h"
#include "qpsolver/qproblem.h"
#include "quor/os/quor.h"

namespace SRGB_MPC {

namespace {
constexpr int kStates = 13;

Eigen::Matrix3d skew(const Eigen::Vector3d& r) {
  Eigen::Matrix3d s;
  s << 0, -r.z(), r.y(), r.z(), 0, -r.x(), -r.y(), r.x(), 0;
  return s;
}

// Inverse of a 3 x 3 matrix by its adjugate over its determinant.
Eigen::Matrix3d inverse3(const Eigen::Matrix3d& m) {
  Eigen::Matrix3d adj;
  adj(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
  adj(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
  adj(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
  adj(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
  adj(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
  adj(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
  adj(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
  adj(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
  adj(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  const double det = m(0, 0) * adj(0, 0) + m(0, 1) * adj(1, 0) + m(0, 2) * adj(2, 0);
  return adj / det;
}

void sleepNs(long ns) {
  struct timespec req {0, ns};
  struct timespec rem {0, 0};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}
}  // namespace

SixDimsPose_Trajectory::SixDimsPose_Trajectory()
    : x(1, tk::Spline::cspline_hermite),
      y(1, tk::Spline::cspline_hermite),
      z(1, tk::Spline::cspline_hermite),
      roll(1, tk::Spline::cspline_hermite),
      pitch(1, tk::Spline::cspline_hermite),
      yaw(1, tk::Spline::cspline_hermite) {}

SRGB_MPC_IMPL::SRGB_MPC_IMPL(unsigned long horizon, double dt, MPCData* data)
    : horizon_(horizon), dt_(dt), data_(data) {
  if (horizon == 0) throw std::invalid_argument("[SRGB_MPC_IMPL] horizon must be at least 1");
  if (!std::isfinite(dt) || dt <= 0) throw std::invalid_argument("[SRGB_MPC_IMPL] dt must be positive and finite");
  const long H = static_cast<long>(horizon_);
  wrenches_.assign(horizon_, Vector6d::Zero());
  table_ = RowMajorMatrixXi::Ones(2, H);
  xd_ = Eigen::VectorXd::Zero(kStates * H);
  bias_ = Eigen::VectorXd::Zero(kStates * H);
  A_ = RowMajorMatrixXd::Zero(kStates, kStates);
  B_ = RowMajorMatrixXd::Zero(kStates, 6);
  Sx_ = Eigen::MatrixXd::Zero(kStates * H, kStates);
  Su_ = Eigen::MatrixXd::Zero(kStates * H, 6 * H);
  U_ = Eigen::VectorXd::Zero(6 * H);
  xdot_ = Eigen::VectorXd::Zero(kStates * H);
  x0_.setZero();
  x0_[12] = gravity_;
  T_.setZero();
  Rb_.setIdentity();
  Iw_.setIdentity();
  IwInv_.setIdentity();
  setMPCParameters();
  inputPub_ = std::make_shared<quor::Publisher>("/topic/mpc/input", quor::controller_msgs::MPCInput());
  quor::nh()->advertise(*inputPub_, false, 50);
  outputPub_ = std::make_shared<quor::Publisher>("/topic/mpc/output", quor::controller_msgs::MPCOutput());
  quor::nh()->advertise(*outputPub_, false, 50);
}

SRGB_MPC_IMPL::~SRGB_MPC_IMPL() {
  // The owner should have stopped the thread; never leave it running on a
  // destroyed object.
  if (thread_) stop();
}

// ------------------------------------------------------------ parameters

void SRGB_MPC_IMPL::setMPCParameters() {
  Eigen::VectorXd q(12);
  for (int i = 0; i < 3; ++i) {
    q[i] = param.Q_rpy.at(i);
    q[3 + i] = param.Q_pos.at(i);
    q[6 + i] = param.Q_omega.at(i);
    q[9 + i] = param.Q_vel.at(i);
  }
  Eigen::VectorXd r = Eigen::VectorXd::Constant(3, 4e-05);
  setWeight(q, r);
  Eigen::Matrix3d I;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) I(i, j) = param.Inertia.at(i).at(j);
  setMassAndInertia(param.mass, I);
  setMaxForce(500);
}

void SRGB_MPC_IMPL::setWeight(const Eigen::Ref<const Eigen::VectorXd>& q, const Eigen::Ref<const Eigen::VectorXd>& r) {
  if (q.size() != 12 || r.size() < 3 || !q.allFinite() || !r.head(3).allFinite())
    throw std::invalid_argument("[SRGB_MPC_IMPL::setWeight] 12 finite state weights and 3 force weights expected");
  w_.head(12) = q;
  w_[12] = 0;
  r_ = r.head(3);
}

void SRGB_MPC_IMPL::setMassAndInertia(double mass, Eigen::Ref<Eigen::Matrix3d, 0, Eigen::OuterStride<>> inertia) {
  if (!std::isfinite(mass) || mass <= 0)
    throw std::invalid_argument("[SRGB_MPC_IMPL::setMassAndInertia] mass must be positive");
  const Eigen::Matrix3d I = inertia;
  Eigen::LLT<Eigen::Matrix3d> llt(0.5 * (I + I.transpose()));
  if (!I.allFinite() || (I - I.transpose()).cwiseAbs().maxCoeff() > 1e-9 * (1 + I.cwiseAbs().maxCoeff()) ||
      llt.info() != Eigen::Success)
    throw std::invalid_argument("[SRGB_MPC_IMPL::setMassAndInertia] inertia must be symmetric positive definite");
  mass_ = mass;
  Ibody_ = I;
}

void SRGB_MPC_IMPL::setFrictionCoefficient(double mu) { mu_ = mu; }
void SRGB_MPC_IMPL::setMaxForce(double maxForce) { fmax_ = maxForce; }

// ------------------------------------------------------------ inputs

void SRGB_MPC_IMPL::setCurrentState(const Eigen::Ref<const Eigen::VectorXd>& x0) {
  if (x0.size() != 12 && x0.size() != 13)
    throw std::invalid_argument("[SRGB_MPC_IMPL::setCurrentState] state must have 12 or 13 values");
  if (!x0.allFinite()) throw std::invalid_argument("[SRGB_MPC_IMPL::setCurrentState] state is not finite");
  if (x0.size() == 12) {
    x0_.head(12) = x0;
    x0_[12] = gravity_;
  } else {
    x0_ = x0;
  }
}

void SRGB_MPC_IMPL::setContactTable(const Eigen::Ref<const RowMajorMatrixXi, 0, Eigen::OuterStride<>>& table) {
  if (table.rows() != 2 || table.cols() != static_cast<long>(horizon_))
    throw std::runtime_error("[SRGB_MPC_IMPL::setContactTable] contactTable size is wrong");
  if (((table.array() != 0) && (table.array() != 1)).any())
    throw std::invalid_argument("[SRGB_MPC_IMPL::setContactTable] contactTable entries must be 0 or 1");
  table_ = table;
}

void SRGB_MPC_IMPL::setContactPointPos(std::vector<Eigen::Vector3d> points) {
  for (const auto& p : points)
    if (!p.allFinite()) throw std::invalid_argument("[SRGB_MPC_IMPL::setContactPointPos] contact point is not finite");
  contactPoints_ = std::move(points);
}

void SRGB_MPC_IMPL::setExternalWrench(const Eigen::Ref<const Vector6d>& wrench) {
  if (!wrench.allFinite()) throw std::invalid_argument("[SRGB_MPC_IMPL::setExternalWrench] wrench is not finite");
  for (auto& w : wrenches_) w = wrench;
}

void SRGB_MPC_IMPL::setExternalWrench(const Eigen::Ref<const Vector6d>& wrench, unsigned long k) {
  if (k >= horizon_) throw std::invalid_argument("[SRGB_MPC_IMPL::setExternalWrench] step index out of horizon");
  if (!wrench.allFinite()) throw std::invalid_argument("[SRGB_MPC_IMPL::setExternalWrench] wrench is not finite");
  wrenches_[k] = wrench;
}

void SRGB_MPC_IMPL::setVelocityCmd(Vector6d cmd) {
  if (!cmd.allFinite()) throw std::invalid_argument("[SRGB_MPC_IMPL::setVelocityCmd] command is not finite");
  velCmd_ = cmd;
}

void SRGB_MPC_IMPL::setDesiredDiscreteTrajectory(const Eigen::Ref<const Eigen::VectorXd>& xd) {
  if (xd.size() != kStates * static_cast<long>(horizon_))
    throw std::invalid_argument("[SRGB_MPC_IMPL::setDesiredDiscreteTrajectory] reference must have 13H values");
  if (!xd.allFinite())
    throw std::invalid_argument("[SRGB_MPC_IMPL::setDesiredDiscreteTrajectory] reference is not finite");
  xd_ = xd;
  discreteFlag_ = true;
}

void SRGB_MPC_IMPL::setDesiredTrajectory(const SixDimsPose_Trajectory& traj) {
  desiredTraj_ = traj;
  trajFlag_ = true;
}

Eigen::VectorXd SRGB_MPC_IMPL::getCurrentDesiredContactForce() {
  currentForce_.setZero();
  if (n_ > 0 && U_.size() >= 3 * n_) {
    int c = 0;
    if (table_(0, 0) == 1) {
      currentForce_.head(3) = U_.segment(0, 3);
      c = 1;
    }
    if (table_(1, 0) == 1) currentForce_.tail(3) = U_.segment(3 * c, 3);
  }
  return currentForce_;
}

// ------------------------------------------------------------ model

Eigen::Matrix3d SRGB_MPC_IMPL::coordinateRotation(CoordinateAxis axis, double angle) const {
  const double c = std::cos(angle), s = std::sin(angle);
  Eigen::Matrix3d R;
  switch (axis) {
    case X: R << 1, 0, 0, 0, c, s, 0, -s, c; break;
    case Y: R << c, 0, -s, 0, 1, 0, s, 0, c; break;
    case Z: R << c, s, 0, -s, c, 0, 0, 0, 1; break;
    default: throw std::invalid_argument("[SRGB_MPC_IMPL::coordinateRotation] unknown axis");
  }
  return R;
}

Eigen::Matrix3d SRGB_MPC_IMPL::rpyToRotMat(const Eigen::Ref<const Eigen::Vector3d>& rpy) const {
  return coordinateRotation(X, rpy[0]) * coordinateRotation(Y, rpy[1]) * coordinateRotation(Z, rpy[2]);
}

int SRGB_MPC_IMPL::stanceCount_(unsigned long k) const { return table_(0, k) + table_(1, k); }

// Stance contacts need their point, and the Euler-rate map is singular at
// pitch +-90 degrees.
void SRGB_MPC_IMPL::checkReady_() const {
  for (int c = 0; c < 2; ++c)
    if (table_.row(c).any() && contactPoints_.size() <= static_cast<std::size_t>(c))
      throw std::invalid_argument("[SRGB_MPC_IMPL::solve] a contact in stance has no contact point");
  if (std::abs(std::cos(x0_[1])) < 1e-9)
    throw std::invalid_argument("[SRGB_MPC_IMPL::solve] pitch at +-90 degrees: Euler rates undefined");
}

void SRGB_MPC_IMPL::buildModel_(unsigned long k) {
  const double psi = x0_[2], theta = x0_[1];
  const double cpsi = std::cos(psi), spsi = std::sin(psi), cth = std::cos(theta), tth = std::tan(theta);
  T_ << cpsi / cth, spsi / cth, 0, -spsi, cpsi, 0, cpsi * tth, spsi * tth, 1;
  Rb_ = rpyToRotMat(x0_.head<3>()).transpose();
  Iw_ = Rb_ * Ibody_ * Rb_.transpose();
  IwInv_ = inverse3(Iw_);

  A_.setZero(kStates, kStates);
  A_.block<3, 3>(0, 6) = T_;
  A_.block<3, 3>(3, 9).setIdentity();
  A_(11, 12) = 1;

  B_.setZero(kStates, 3 * stanceCount_(k));
  int col = 0;
  for (int c = 0; c < 2; ++c) {
    if (table_(c, k) != 1) continue;
    const Eigen::Vector3d r = contactPoints_[c] - x0_.segment<3>(3);
    B_.block<3, 3>(6, col) = IwInv_ * skew(r);
    B_.block<3, 3>(9, col) = Eigen::Matrix3d::Identity() / mass_;
    col += 3;
  }
}

void SRGB_MPC_IMPL::computeAtBt(unsigned long k) {
  if (k >= horizon_) throw std::invalid_argument("[SRGB_MPC_IMPL::computeAtBt] step index out of horizon");
  checkReady_();
  buildModel_(k);
}

void SRGB_MPC_IMPL::computeAtBtAndBiasTraj(unsigned long k) {
  computeAtBt(k);
  const Eigen::Vector3d F = wrenches_[k].head<3>(), tau = wrenches_[k].tail<3>();
  const Eigen::Vector3d wdot = IwInv_ * tau;
  Eigen::Matrix<double, 12, 1> delta;
  delta << 0.5 * dt_ * dt_ * T_ * wdot, 0.5 * dt_ * dt_ * F / mass_, dt_ * wdot, dt_ * F / mass_;
  if (k == 0)
    bias_.segment<12>(0) = delta;
  else
    bias_.segment<12>(kStates * k) = bias_.segment<12>(kStates * (k - 1)) + delta;
}

void SRGB_MPC_IMPL::computeSxSu() {
  const long H = static_cast<long>(horizon_);
  long n = 0;
  for (long k = 0; k < H; ++k) n += stanceCount_(k);
  Sx_.setZero(kStates * H, kStates);
  Su_.setZero(kStates * H, 3 * n);
  long p = 0;  // force columns of the steps before i
  for (long i = 0; i < H; ++i) {
    computeAtBtAndBiasTraj(i);
    const long m = B_.cols();
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(kStates + m, kStates + m);
    M.topLeftCorner(kStates, kStates) = A_;
    M.topRightCorner(kStates, m) = B_;
    const Eigen::MatrixXd E = (M * dt_).exp();
    Ad_ = E.topLeftCorner(kStates, kStates);
    Bd_ = E.topRightCorner(kStates, m);
    if (i == 0) {
      Sx_.topRows(kStates) = Ad_;
    } else {
      Sx_.middleRows(kStates * i, kStates) = Ad_ * Sx_.middleRows(kStates * (i - 1), kStates);
      if (p > 0)
        Su_.block(kStates * i, 0, kStates, p) = Ad_ * Su_.block(kStates * (i - 1), 0, kStates, p);
    }
    if (m > 0) Su_.block(kStates * i, p, kStates, m) = Bd_;
    p += m;
  }
}

void SRGB_MPC_IMPL::buildReference_(double t) {
  const long H = static_cast<long>(horizon_);
  if (trajFlag_) {
    trajFlag_ = false;
    xd_.resize(kStates * H);
    TrajectoryInterpolation* order[6] = {&desiredTraj_.roll, &desiredTraj_.pitch, &desiredTraj_.yaw,
                                         &desiredTraj_.x,    &desiredTraj_.y,     &desiredTraj_.z};
    for (long k = 0; k < H; ++k) {
      const double tk = t + k * dt_;
      for (int j = 0; j < 6; ++j) {
        const SamplePoint s = (*order[j])(tk);
        xd_[kStates * k + j] = s.data()[0];
        xd_[kStates * k + 6 + j] = s.derivative()[0];
      }
      xd_[kStates * k + 12] = gravity_;
    }
  } else if (discreteFlag_) {
    discreteFlag_ = false;
  } else {
    xd_.resize(kStates * H);
    for (long k = 0; k < H; ++k) {
      for (int i = 0; i < 6; ++i) xd_[kStates * k + i] = x0_[i] + velCmd_[i] * k * dt_;
      xd_.segment<6>(kStates * k + 6) = velCmd_;
      xd_[kStates * k + 12] = gravity_;
    }
  }
}

void SRGB_MPC_IMPL::computeXDot_() {
  const long H = static_cast<long>(horizon_);
  xdot_.resize(kStates * H);
  long idx = 0;
  for (long k = 0; k < H; ++k) {
    computeAtBt(k);
    const Eigen::Matrix<double, 13, 1> xk = k == 0 ? x0_ : Eigen::Matrix<double, 13, 1>(Xopt_.segment<13>(kStates * (k - 1)));
    Eigen::Matrix<double, 13, 1> d = A_ * xk;
    const long m = B_.cols();
    if (m > 0) d += B_ * U_.segment(idx, m);
    xdot_.segment<13>(kStates * k) = d;
    idx += m;
  }
}

void SRGB_MPC_IMPL::solve(double t) {
  checkReady_();
  buildReference_(t);
  const long H = static_cast<long>(horizon_);
  const long n = table_.sum();
  n_ = n;
  computeSxSu();

  if (n == 0) {
    // Flight: no force to choose.
    U_.resize(0);
    Xopt_ = Sx_ * x0_;
    computeXDot_();
    for (auto& w : wrenches_) w.setZero();
    return;
  }

  const long nu = 3 * n, nc = 5 * n;
  Acon_.setZero(nc, nu);
  lbA_.setZero(nc);
  ubA_.resize(nc);
  Eigen::Matrix<double, 5, 3> pyramid;
  pyramid << 1 / mu_, 0, 1, -1 / mu_, 0, 1, 0, 1 / mu_, 1, 0, -1 / mu_, 1, 0, 0, 1;
  for (long j = 0; j < n; ++j) {
    Acon_.block<5, 3>(5 * j, 3 * j) = pyramid;
    ubA_.segment<4>(5 * j).setConstant(1e10);
    ubA_[5 * j + 4] = fmax_;
  }

  Qdiag_.resize(kStates * H);
  for (long i = 0; i < kStates * H; ++i) Qdiag_[i] = w_[i % kStates];
  Rdiag_.resize(nu);
  for (long i = 0; i < nu; ++i) Rdiag_[i] = r_[i % 3];

  const Eigen::MatrixXd QSu = Qdiag_.asDiagonal() * Su_;
  hessian_ = Rdiag_.asDiagonal();
  hessian_.noalias() += Su_.transpose() * QSu;
  gradient_.noalias() = QSu.transpose() * (Sx_ * x0_ - (xd_ - bias_));

  std::unique_ptr<qpOASES::QProblem> qp(
      new qpOASES::QProblem(static_cast<int>(nu), static_cast<int>(nc), qpOASES::HST_UNKNOWN, qpOASES::BT_TRUE));
  qp->reset();
  qpOASES::Options options;
  options.setToMPC();
  options.printLevel = qpOASES::PL_NONE;
  options.enableEqualities = qpOASES::BT_TRUE;
  qp->setOptions(options);
  options.ensureConsistency();
  qp->setPrintLevel(options.printLevel);
  int nWSR = 1000;
  qp->init(hessian_.data(), gradient_.data(), Acon_.data(), nullptr, nullptr, lbA_.data(), ubA_.data(), nWSR,
           nullptr);
  if (!qp->isSolved()) throw std::runtime_error("qp solver failed");
  U_.resize(nu);
  qp->getPrimalSolution(U_.data());
  qp.reset();

  Xopt_ = Sx_ * x0_ + Su_ * U_;
  computeXDot_();
  for (auto& w : wrenches_) w.setZero();
}

// ------------------------------------------------------------ solver thread

void SRGB_MPC_IMPL::start() {
  std::lock_guard<std::mutex> lock(startStopMutex_);
  if (thread_) {
    quor::mtrace(quor::TRACE_INFO, "SRGB_MPC", __LINE__, "start", true, "SRGB_MPC_IMPL::start already.");
    return;
  }
  if (!data_) {
    quor::mtrace(quor::TRACE_ERROR, "SRGB_MPC", __LINE__, "start", true,
                 "SRGB_MPC_IMPL::start: no MPCData record, solver thread not started.");
    return;
  }
  quor::mtrace(quor::TRACE_INFO, "SRGB_MPC", __LINE__, "start", true, "SRGB_MPC_IMPL::start.");
  std::cerr << "SRGB_MPC_IMPL::start()" << std::endl;
  stop_.store(false);
  thread_.reset(new std::thread(&SRGB_MPC_IMPL::solverCallback, this));
}

void SRGB_MPC_IMPL::stop() {
  std::lock_guard<std::mutex> lock(startStopMutex_);
  quor::mtrace(quor::TRACE_INFO, "SRGB_MPC", __LINE__, "stop", true, "SRGB_MPC_IMPL::stop begin.");
  stop_.store(true);
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  quor::mtrace(quor::TRACE_INFO, "SRGB_MPC", __LINE__, "stop", true, "SRGB_MPC_IMPL::stop end.");
}

void SRGB_MPC_IMPL::logError_(const char* what) {
  const auto now = std::chrono::steady_clock::now();
  if (errorLogged_ && now - lastErrorLog_ < std::chrono::seconds(1)) return;
  errorLogged_ = true;
  lastErrorLog_ = now;
  quor::mtrace(quor::TRACE_ERROR, "SRGB_MPC", __LINE__, "solverCallback", true,
               "SRGB_MPC_IMPL: input refused, no output: %s", what);
}

void SRGB_MPC_IMPL::handleInput_(const quor::controller_msgs::MPCInput& in) {
  if (inputPub_ && inputPub_->getNumSubscribers() > 0) inputPub_->publish(in);
  if (in.x0.size() == 13) setCurrentState(Eigen::Map<const Eigen::VectorXd>(in.x0.data(), 13));
  if (!in.xd.empty())
    setDesiredDiscreteTrajectory(Eigen::Map<const Eigen::VectorXd>(in.xd.data(), static_cast<long>(in.xd.size())));
  if (!in.contact_table.empty() && !in.contact_table[0].data.empty()) {
    const long rows = static_cast<long>(in.contact_table.size());
    const long cols = static_cast<long>(in.contact_table[0].data.size());
    RowMajorMatrixXi table(rows, cols);
    for (long c = 0; c < rows; ++c) {
      if (static_cast<long>(in.contact_table[c].data.size()) != cols)
        throw std::invalid_argument("[SRGB_MPC_IMPL::solverCallback] contact table rows differ in length");
      for (long k = 0; k < cols; ++k) table(c, k) = in.contact_table[c].data[k];
    }
    setContactTable(table);
  }
  setExternalWrench(Vector6d::Zero());
  if (!in.cp_current.empty() && in.cp_current[0].data.size() == 3) {
    std::vector<Eigen::Vector3d> points;
    for (const auto& p : in.cp_current) {
      if (p.data.size() < 3)
        throw std::invalid_argument("[SRGB_MPC_IMPL::solverCallback] contact point with fewer than 3 values");
      points.emplace_back(p.data[0], p.data[1], p.data[2]);
    }
    setContactPointPos(points);
  }
  solve(0.0);

  auto out = std::make_shared<quor::controller_msgs::MPCOutput>();
  const Eigen::VectorXd f = getCurrentDesiredContactForce();
  out->desired_contact_force.assign(f.data(), f.data() + f.size());
  out->discrete_optimized_trajectory.assign(Xopt_.data(), Xopt_.data() + Xopt_.size());
  out->xdot.assign(xdot_.data(), xdot_.data() + xdot_.size());
  if (outputPub_ && outputPub_->getNumSubscribers() > 0) outputPub_->publish(*out);
  out->updated = true;
  out->header.stamp = quor::Time::now();
  data_->mpc_output.writeNonRT(std::shared_ptr<const quor::controller_msgs::MPCOutput>(std::move(out)));
}

void SRGB_MPC_IMPL::solverCallback() {
  for (;;) {
    auto in = data_->mpc_input.readFromRT();
    // A new input is an object not solved before whose `updated` is set;
    // the buffer's objects are const, so it is remembered, not marked.
    if (in && in->updated && in != lastInput_) {
      lastInput_ = in;
      try {
        handleInput_(*in);
      } catch (const std::exception& e) {
        logError_(e.what());
      }
    }
    sleepNs(1000000);
    if (stop_.load()) return;
  }
}

}  // namespace SRGB_MPC
