#pragma once
// Single-rigid-body model-predictive controller. The body is driven by the
// ground reaction forces of two point feet; the state
//   x = (roll, pitch, yaw, px, py, pz, wx, wy, wz, vx, vy, vz, g)
// (world frame, Z-Y-X Euler angles, g = -9.81) is predicted over H steps of
// dt with a zero-order-hold discretisation of the linearised model, and the
// forces (fx, fy, fz) of every stance contact-step are chosen by one dense
// QP: min 1/2 |X - xd|_Q^2 + 1/2 |U|_R^2 under friction pyramids and
// 0 <= fz <= maximum force.
//
// Inputs that would make the problem meaningless (state of another size than
// 12 or 13, a reference of another size than 13H, a wrench index >= H, table
// entries other than 0/1, a stance contact without its point, non-finite
// values, a non-positive mass, an inertia that is not positive definite,
// pitch at +-90 degrees) throw std::invalid_argument and keep the old value.
// A table without any stance entry is flight: no QP, U empty, X* = Sx x0.
//
// start() runs solverCallback() on a thread of its own: each new input of the
// MPCData record is solved once and its output handed back; the model-based
// controller's 1 kHz loop never waits for the solver.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "SRGB_MPC/MPCData.h"
#include "Trajectory/Trajectory.h"

namespace quor {
class Publisher;
}

namespace SRGB_MPC {

enum CoordinateAxis { X = 0, Y = 1, Z = 2 };

// A six-dimensional pose trajectory: x, y, z, roll, pitch, yaw, each its own
// one-dimensional interpolation.
struct SixDimsPose_Trajectory {
  SixDimsPose_Trajectory();
  SixDimsPose_Trajectory(const SixDimsPose_Trajectory&) = default;
  SixDimsPose_Trajectory& operator=(const SixDimsPose_Trajectory&) = default;

  TrajectoryInterpolation x, y, z, roll, pitch, yaw;
};

class SRGB_MPC_IMPL {
 public:
  using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using RowMajorMatrixXi = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Vector6d = Eigen::Matrix<double, 6, 1>;

  // horizon >= 1 and a finite dt > 0, else std::invalid_argument. The
  // middleware should be initialised first (the debug publishers advertise).
  SRGB_MPC_IMPL(unsigned long horizon, double dt, MPCData* data);
  ~SRGB_MPC_IMPL();
  SRGB_MPC_IMPL(const SRGB_MPC_IMPL&) = delete;
  SRGB_MPC_IMPL& operator=(const SRGB_MPC_IMPL&) = delete;

  // ---- parameters ----
  // Weights, mass and inertia from the library's parameter record.
  void setMPCParameters();
  // q: 12 state weights (the gravity entry is never weighted); r: at least
  // three force weights.
  void setWeight(const Eigen::Ref<const Eigen::VectorXd>& q, const Eigen::Ref<const Eigen::VectorXd>& r);
  void setMassAndInertia(double mass, Eigen::Ref<Eigen::Matrix3d, 0, Eigen::OuterStride<>> inertia);
  void setFrictionCoefficient(double mu);
  void setMaxForce(double maxForce);

  // ---- inputs of the next solve ----
  void setCurrentState(const Eigen::Ref<const Eigen::VectorXd>& x0);
  void setContactTable(const Eigen::Ref<const RowMajorMatrixXi, 0, Eigen::OuterStride<>>& table);
  void setContactPointPos(std::vector<Eigen::Vector3d> points);
  void setExternalWrench(const Eigen::Ref<const Vector6d>& wrench);
  void setExternalWrench(const Eigen::Ref<const Vector6d>& wrench, unsigned long k);
  void setVelocityCmd(Vector6d cmd);
  void setDesiredDiscreteTrajectory(const Eigen::Ref<const Eigen::VectorXd>& xd);
  void setDesiredTrajectory(const SixDimsPose_Trajectory& traj);

  // ---- results ----
  Eigen::VectorXd getOptimalContactForce() const { return U_; }
  Eigen::VectorXd getDiscreteOptimizedTrajectory() const { return Xopt_; }
  Eigen::VectorXd getXDot() const { return xdot_; }
  // Forces to apply now: contact 0 then contact 1, zero for a swinging foot.
  Eigen::VectorXd getCurrentDesiredContactForce();
  SixDimsPose_Trajectory& getContinuousOptimizedTrajectory() { return continuousOptTraj_; }

  // ---- model ----
  Eigen::Matrix3d coordinateRotation(CoordinateAxis axis, double angle) const;
  // World-to-body rotation Cx(roll) Cy(pitch) Cz(yaw).
  Eigen::Matrix3d rpyToRotMat(const Eigen::Ref<const Eigen::Vector3d>& rpy) const;
  void computeAtBt(unsigned long k);
  void computeAtBtAndBiasTraj(unsigned long k);
  void computeSxSu();
  // Throws std::runtime_error "qp solver failed" when the QP is not solved.
  void solve(double t);

  // ---- read-only views of the last model and QP (inspection, tests) ----
  unsigned long horizon() const { return horizon_; }
  double dt() const { return dt_; }
  double mass() const { return mass_; }
  const Eigen::Matrix3d& inertia() const { return Ibody_; }
  double frictionCoefficient() const { return mu_; }
  double maxForce() const { return fmax_; }
  const Eigen::Matrix<double, 13, 1>& stateWeights() const { return w_; }
  const Eigen::Vector3d& forceWeights() const { return r_; }
  const Eigen::Matrix<double, 13, 1>& currentState() const { return x0_; }
  const RowMajorMatrixXi& contactTable() const { return table_; }
  const std::vector<Eigen::Vector3d>& contactPoints() const { return contactPoints_; }
  const Eigen::VectorXd& desiredDiscreteTrajectory() const { return xd_; }
  const Eigen::VectorXd& biasTrajectory() const { return bias_; }
  const RowMajorMatrixXd& A() const { return A_; }
  const RowMajorMatrixXd& B() const { return B_; }
  const Eigen::MatrixXd& Sx() const { return Sx_; }
  const Eigen::MatrixXd& Su() const { return Su_; }
  const RowMajorMatrixXd& hessian() const { return hessian_; }
  const Eigen::VectorXd& gradient() const { return gradient_; }
  const RowMajorMatrixXd& constraintMatrix() const { return Acon_; }
  const Eigen::VectorXd& constraintLowerBound() const { return lbA_; }
  const Eigen::VectorXd& constraintUpperBound() const { return ubA_; }
  long contactSteps() const { return n_; }

  // ---- solver thread ----
  void start();
  void stop();
  void solverCallback();

 private:
  int stanceCount_(unsigned long k) const;
  void buildModel_(unsigned long k);
  void buildReference_(double t);
  void checkReady_() const;
  void computeXDot_();
  void handleInput_(const quor::controller_msgs::MPCInput& in);
  void logError_(const char* what);

  Eigen::Matrix<double, 6, 1> currentForce_ = Eigen::Matrix<double, 6, 1>::Zero();
  unsigned long horizon_;
  double dt_;
  double gravity_ = -9.81;
  double mu_ = 0.4;
  double fmax_ = 500;
  MPCData* data_;
  double mass_ = 1;
  Eigen::Matrix3d Ibody_ = Eigen::Matrix3d::Identity();
  SixDimsPose_Trajectory continuousOptTraj_;
  SixDimsPose_Trajectory desiredTraj_;
  bool trajFlag_ = false;
  bool discreteFlag_ = false;
  Eigen::VectorXd xd_;
  Eigen::VectorXd bias_;
  Eigen::VectorXd Xopt_;
  Eigen::VectorXd U_;
  RowMajorMatrixXi table_;
  std::vector<Eigen::Vector3d> contactPoints_;
  Vector6d velCmd_ = Vector6d::Zero();
  Eigen::Matrix<double, 13, 1> x0_;
  std::vector<Vector6d> wrenches_;
  Eigen::Matrix3d T_, Rb_, Iw_, IwInv_;
  RowMajorMatrixXd A_, B_;
  Eigen::MatrixXd Ad_, Bd_;
  Eigen::MatrixXd Sx_, Su_;
  RowMajorMatrixXd Acon_;
  Eigen::VectorXd ubA_, lbA_;
  Eigen::VectorXd xdot_;
  Eigen::Matrix<double, 13, 1> w_ = Eigen::Matrix<double, 13, 1>::Zero();
  Eigen::Vector3d r_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd Qdiag_, Rdiag_;
  RowMajorMatrixXd hessian_;
  Eigen::VectorXd gradient_;
  long n_ = 0;

  // Solver thread. The stop flag is cleared by start() before the thread
  // exists, never by the thread, so a stop() right after start() holds.
  std::atomic<bool> stop_{false};
  std::mutex startStopMutex_;
  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<quor::Publisher> inputPub_;
  std::shared_ptr<quor::Publisher> outputPub_;
  // The input solved last: a new input is a different object with `updated`.
  std::shared_ptr<const quor::controller_msgs::MPCInput> lastInput_;
  std::chrono::steady_clock::time_point lastErrorLog_{};
  bool errorLogged_ = false;
};

}  // namespace SRGB_MPC
