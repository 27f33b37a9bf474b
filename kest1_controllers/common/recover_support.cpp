#include "kest1_controllers/common/recover_support.h"

#include <algorithm>
#include <filesystem>

#include "kest1_controllers/common/attitude.h"
#include "quor/os/core.h"
#include "quor/os/log.h"

namespace pointfoot {

bool loadRecoverModels(const std::string& dir, PolicyModel& policy, PolicyModel& encoder, PolicyModel& gait) {
  const std::string policyPath = dir + "policy.onnx", encoderPath = dir + "encoder.onnx",
                    gaitPath = dir + "gait_generator.onnx";
  const std::pair<const std::string*, const char*> checks[] = {{&policyPath, "policyModelPath: %s, no exists!"},
                                                               {&encoderPath, "encoderModelPath: %s, no exists!"},
                                                               {&gaitPath, "gaitGeneratorModelPath: %s, no exists!"}};
  for (const auto& c : checks) {
    std::error_code ec;
    if (!std::filesystem::exists(*c.first, ec)) {
      QUOR_TRACE_FN(quor::TRACE_ERROR, "loadModel", c.second, c.first->c_str());
      return false;
    }
  }
  loadPolicyModel(policy, policyPath, "load policy from");
  loadPolicyModel(encoder, encoderPath, "load policy from");
  loadPolicyModel(gait, gaitPath, "load gait generator from");
  QUOR_TRACE_FN(quor::TRACE_INFO, "loadModel", "Load Onnx model from successfully !!!");
  return true;
}

int64_t firstCount(const std::vector<quor::onnxrt::Shape>& shapes) {
  return shapes.empty() ? -1 : quor::onnxrt::elementCount(shapes.front());
}

bool checkModelSizes(const std::string& policyName, std::initializer_list<SizeNeed> needs) {
  for (const SizeNeed& n : needs) {
    if (n.atLeast ? n.have >= n.want : n.have == n.want) continue;
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "loadModel", true,
                 "Model sizes of %s do not fit: %s has %lld values, %s%lld configured", policyName.c_str(), n.what,
                 static_cast<long long>(n.have), n.atLeast ? "at least " : "", static_cast<long long>(n.want));
    return false;
  }
  return true;
}

void commitRecoverObservation(const std::vector<double>& obs, bool& first, int64_t historyValues, int slots,
                              double clipObs, ObservationSink out) {
  if (first) {
    out.history.assign(static_cast<size_t>(std::max<int64_t>(historyValues, 0)), 0.0f);
    RuntimeEnv::pushHistory(out.history, obs, static_cast<size_t>(slots), true);
    first = false;
  }
  RuntimeEnv::pushHistory(out.history, obs, static_cast<size_t>(slots), false);
  for (size_t j = 0; j < out.observations.size() && j < obs.size(); ++j) {
    const double o = static_cast<float>(obs[j]);
    out.observations[j] = static_cast<float>(std::max(std::min(o, clipObs), -clipObs));
  }
  std::copy(out.history.begin(), out.history.begin() + std::min(out.history.size(), out.historyCopy.size()),
            out.historyCopy.begin());
  out.message.obs.resize(obs.size());
  for (size_t j = 0; j < obs.size(); ++j) out.message.obs[j] = static_cast<float>(obs[j]);
}

void RecoverBuffers::printSizes(const char* prefix) const {
  printPolicySizes(prefix, actionsSize, commandsSize, observationSize, obsHistoryLength, gaitGeneratorOutputSize,
                   encoderInputSize, encoderOutputSize);
}

void RecoverBuffers::sizeBuffers(int gaitCommands, int policyCommands) {
  encoderInputSize = observationSize * obsHistoryLength;
  actions.resize(actionsSize);
  observations.resize(observationSize);
  obsHistoryCopy.resize(static_cast<size_t>(encoderInputSize));
  encoderOut.resize(encoderOutputSize);
  gaitGeneratorOut.resize(gaitGeneratorOutputSize);
  lastActions.assign(actionsSize, 0.0);
  obsBuffer.assign(observationSize, 0.0);
  obsMessage.obs.reserve(observationSize);
  gaitInput.assign(static_cast<size_t>(encoderInputSize) + gaitCommands, 0.0f);
  policyInput.assign(static_cast<size_t>(encoderOutputSize + observationSize + policyCommands + gaitGeneratorOutputSize),
                     0.0f);
}

double* writeAttitude(const quor::controller_msgs::IMUData& imu, double rollOffset, double pitchOffset,
                      double angVelScale, double* out) {
  const Eigen::Vector3d zyx = imuZyx(imu.quat);
  const Eigen::Vector3d gravity = getRotationMatrixFromZyxEulerAngles(zyx).inverse() * Eigen::Vector3d(0, 0, -1);
  const Eigen::Matrix3d rOff = getRotationMatrixFromZyxEulerAngles(Eigen::Vector3d(0, pitchOffset, rollOffset));
  const Eigen::Vector3d angVel = rOff * Eigen::Vector3d(imu.gyro[0], imu.gyro[1], imu.gyro[2]);
  const Eigen::Vector3d g = rOff * gravity;
  for (int k = 0; k < 3; ++k) *out++ = angVel(k) * angVelScale;
  for (int k = 0; k < 3; ++k) *out++ = g(k);
  return out;
}

void writeSideMove(quor::controller_msgs::JointCmd& cmd, size_t na, double r, const std::vector<double>& fall,
                   const std::vector<double>& target, bool sideFall, size_t offsetJoint, float coefficient) {
  for (size_t i = 0; i < na && i < fall.size() && i < target.size(); ++i) {
    if ((i + 1) % 4 == 0) {
      writeJoint(cmd, i, 0.0f, 0.0f, 0.0f, 1.0f);
      continue;
    }
    const double offset = (sideFall && i == offsetJoint) ? static_cast<float>((0.8 - r * r) * coefficient) : 0.0;
    writeJoint(cmd, i, static_cast<float>((1.0 - r) * fall[i] + r * target[i] + offset), 0.0f, 50.0f, 2.0f);
  }
}

bool endSideMove(const quor::controller_msgs::IMUData& imu, const quor::controller_msgs::JointState& state,
                 const std::vector<double>& target, bool singlePrecision, bool& right, bool& left, bool& middle) {
  const float roll = degrees(imuZyx(imu.quat)(2));
  const bool r = roll > 40 && roll < 110, l = roll > -110 && roll < -40, m = !r && !l;
  if (r != right || l != left || m != middle) {
    right = r;
    left = l;
    middle = m;
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", BOLD_BLUE("Fall pose changed, ignore angle diff"));
    return false;
  }
  const double e = std::abs(target[1] - state.q[1]) + std::abs(target[5] - state.q[5]);
  if (singlePrecision ? static_cast<float>(e) > 0.5f : e > 0.5) {
    QUOR_TRACE_FN(::quor::TRACE_WARN, "update", "Angle diff too large, recover failed!");
    return true;
  }
  return false;
}

bool commandFits(const quor::controller_msgs::JointCmd& cmd, size_t na) {
  return cmd.q.size() >= na && cmd.v.size() >= na && cmd.tau.size() >= na && cmd.kp.size() >= na &&
         cmd.kd.size() >= na && cmd.mode.size() >= na;
}

}  // namespace pointfoot
