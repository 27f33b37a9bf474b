#pragma once
// Run-time record of one learned policy: configuration, models, buffers,
// observation history and the walk's contact-estimation state. All buffers
// get their sizes at load time, so a policy step never allocates.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <controller_msgs/RobotObserver.h>

#include "kest1_controllers/common/attitude.h"
#include "kest1_controllers/common/robot_cfg.h"
#include "platform/onnxrt/onnxrt.h"

namespace pointfoot {

// Parameter keys that a plug-in reads.
enum class KeySet { Walk, StandSit };

// One network: session plus the names and shapes its file declares.
struct PolicyModel {
  std::unique_ptr<quor::onnxrt::Session> session;
  std::vector<std::string> inputNames, outputNames;
  std::vector<quor::onnxrt::Shape> inputShapes, outputShapes;
  bool loaded() const { return session != nullptr; }
  void clear();
};

// Logs the seven sizes of a policy at INFO, each line beginning with prefix.
void printPolicySizes(const char* prefix, int actionsSize, int commandsSize, int observationSize,
                      int obsHistoryLength, int gaitGeneratorOutputSize, int encoderInputSize, int encoderOutputSize);

// Logs "<what> <path>", opens the model and records its names and shapes,
// logging "<name>: Shape: [...]" per input and output. Throws
// quor::onnxrt::Error.
void loadPolicyModel(PolicyModel& model, const std::string& path, const char* what);

class RuntimeEnv {
 public:
  // commandCount: length of `commands` (walk 4, stand 3, sit 4, sorla walk 3).
  RuntimeEnv(CfgForm form, int commandCount);
  virtual ~RuntimeEnv() = default;
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;

  virtual void reset();
  // Clears what a non-finite input may have poisoned (observation and
  // acceleration/torque histories, actions, contact estimate, gait clock)
  // without touching the commands or the controller's schedule; the next
  // observation seeds the history again.
  void resetFilters();
  virtual void print(const char* prefix) const;

  // Reads etc + modeDir + policy + "/params.yaml" (Part of every policy
  // controller's init). False after an ERROR log line.
  bool loadCfg(const std::string& modeDir, const std::string& policy, KeySet keys);
  // Loads the policy, encoder, gait generator and, with oneHot, the one-hot
  // encoder from etc + modeDir + policy + "/policy/"; then checks that the
  // models fit the configured sizes. False after an ERROR log line; errors of
  // the model layer leave as quor::onnxrt::Error.
  bool loadModel(const std::string& modeDir, const std::string& policy, bool oneHot);

  void computeEncoder();
  void computeOneHotEncoder();
  void computeActions();

  // Observation of the stand-type layout into obsBuffer (doubles), from the
  // joint state's first na positions and velocities (zeros beyond) and the
  // IMU; advances the gait clock. Commands are the caller's.
  template <class State, class Imu>
  void buildObservation(const State& state, uint32_t na, const Imu& imu);
  // Pushes obsBuffer into the histories, `observations` (clipped) and the
  // observer message.
  void commitObservation();

  RobotCfg cfg;
  PolicyModel encoder, oneHotEncoder, policy, gaitGenerator;

  std::vector<float> encoderInput;
  std::vector<float> oneHotEncoderInput;
  int oneHotEncoderOutputSize = 0;
  int oneHotEncoderObsHistoryLength = 0;
  std::vector<double> inAirJointPose;
  std::vector<float> actions;
  std::vector<float> observations;
  std::vector<float> encoderOutput;
  std::vector<float> gaitGeneratorOutput;
  std::vector<float> oneHotEncoderOutput;
  std::vector<float> obsHistory;
  // Newest last; at most imu_data_history_len + 1 (knee_tor_history_len + 1)
  // entries, capacity reserved at load.
  std::vector<std::array<double, 3>> imuAccHistory;
  std::vector<std::array<float, 2>> kneeTorqueHistory;
  std::vector<double> lastActions;
  std::vector<std::string> jointNames;
  std::vector<double> defaultJointAngles;
  double imuRollOffset = 0;
  double imuPitchOffset = 0;
  int actionsSize = 0, commandsSize = 0, observationSize = 0, obsHistoryLength = 0, gaitGeneratorOutputSize = 0,
      encoderInputSize = 0, encoderOutputSize = 0;
  std::vector<double> commands;
  // Raw operator values that `commands` scale: the walk's user command
  // (x, y, yaw, z), the sit's four-value block, the stand's triple.
  std::array<double, 4> rawCommand{};
  quor::controller_msgs::RobotObserver observer;
  double gaitPhase = 0;
  bool firstObservation = true;

  std::array<double, 2> contactProbability{};
  ContactDetectionMode contactDetectionMode = DONT_DETECT;
  float maxImuAccX = 0, maxImuAccY = 0, minImuAccZ = 0, maxLeftKneeTorque = 0, maxRightKneeTorque = 0,
        imuAccXyThreshold = 0, kneeTorqueThreshold = 0;
  int32_t contactEndCount = 0;
  bool inAir = false;
  bool contactReported = false;

  // Working storage sized at load: the observation in double precision, the
  // walk's contact observation, and the assembled gait and policy inputs.
  std::vector<double> obsBuffer;
  std::vector<double> contactObsBuffer;
  std::vector<float> gaitInput;
  std::vector<float> policyInput;

  // Shift history of `slots` items of item.size() values, newest last; with
  // fill every slot receives the item.
  static void pushHistory(std::vector<float>& history, const std::vector<double>& item, size_t slots,
                          bool fill);

 private:
  bool checkSizes(const std::string& policy, bool oneHot);
};

// Values of the mounting correction handed from "/imu_offset" to the loop.
struct ImuOffset {
  double roll = 0;
  double pitch = 0;
};

template <class State, class Imu>
void RuntimeEnv::buildObservation(const State& state, uint32_t na, const Imu& imu) {
  const Eigen::Vector3d zyx = imuZyx(imu.quat);
  const Eigen::Matrix3d r = getRotationMatrixFromZyxEulerAngles(zyx);
  const Eigen::Vector3d gravity = r.inverse() * Eigen::Vector3d(0, 0, -1);
  const Eigen::Matrix3d rOff =
      getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(0, imuPitchOffset, imuRollOffset));
  const Eigen::Vector3d angVel = rOff * Eigen::Vector3d(imu.gyro[0], imu.gyro[1], imu.gyro[2]);
  const Eigen::Vector3d g = rOff * gravity;

  double p = gaitPhase + 0.04;
  if (p > 1.0) p = 0;
  gaitPhase = p;

  const size_t j = defaultJointAngles.size();
  const size_t n = cfg.initState.defaultJointAngle.size();
  double* o = obsBuffer.data();
  for (int k = 0; k < 3; ++k) *o++ = angVel(k) * cfg.obsScales.angVel;
  for (int k = 0; k < 3; ++k) *o++ = g(k);
  for (size_t i = 0; i < j; ++i) {
    const double q = i < na ? static_cast<double>(state.q[i]) : 0.0;
    *o++ = (q - defaultJointAngles[i]) * cfg.obsScales.dofPos;
  }
  for (size_t i = 0; i < n; ++i) {
    const double v = i < na ? static_cast<double>(state.v[i]) : 0.0;
    *o++ = v * cfg.obsScales.dofVel;
  }
  for (double a : lastActions) *o++ = a;
  *o++ = std::sin(2 * M_PI * p);
  *o++ = std::cos(2 * M_PI * p);
  *o++ = 2.0;
  *o++ = 0.5;
  *o++ = 0.5;
  *o++ = 0.1;
}

}  // namespace pointfoot
