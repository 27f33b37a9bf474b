#include "kest1_controllers/common/runtime_env.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include "kest1_controllers/common/param_reader.h"
#include "quor/os/core.h"
#include "quor/os/log.h"

namespace pointfoot {

namespace fs = std::filesystem;
using namespace params;
using quor::onnxrt::elementCount;

std::string ContactDetectionModeToString(ContactDetectionMode mode) {
  switch (mode) {
    case DONT_DETECT: return "DONT_DETECT";
    case PRE_DETECT: return "PRE_DETECT";
    case DETECT: return "DETECT";
    case IN_AIR: return "IN_AIR";
  }
  return "UNKNOWN";
}

void PolicyModel::clear() {
  session.reset();
  inputNames.clear();
  outputNames.clear();
  inputShapes.clear();
  outputShapes.clear();
}

RuntimeEnv::RuntimeEnv(CfgForm form, int commandCount) : cfg(form), commands(commandCount, 0.0) {}


bool RuntimeEnv::loadCfg(const std::string& modeDir, const std::string& policyName, KeySet keys) {
  const std::string path = quor::path::etc() + modeDir + policyName + "/params.yaml";
  try {
    YAML::Node doc;
    if (!loadParamFile(path, doc)) return false;

    // Default joint pose, in file order.
    readJointAngles(doc, {"init_state", "default_joint_angle"}, jointNames, cfg.initState.defaultJointAngle);
    const size_t n = jointNames.size();
    defaultJointAngles.assign(cfg.initState.defaultJointAngle.size(), 0.0);
    for (size_t k = 0; k < n; ++k) defaultJointAngles[k] = cfg.initState.defaultJointAngle[jointNames[k]];

    const bool walk = keys == KeySet::Walk;
    // The torque window divides by the stiffness and the scale.
    cfg.control.stiffness = readAbove0(doc, {"control", "stiffness"});
    cfg.control.damping = readNotNegative(doc, {"control", "damping"});
    cfg.control.action_scale_pos = readAbove0(doc, {"control", "action_scale_pos"});
    const float decimation = read<float>(doc, {"control", "decimation"});
    if (!(decimation >= 1.0f)) throw std::runtime_error("LeggedRobotCfg/control/decimation must be at least 1");
    if (!(decimation < 2147483648.0f)) throw std::runtime_error("LeggedRobotCfg/control/decimation is too large");
    cfg.control.decimation = static_cast<int>(decimation);
    cfg.control.user_torque_limit = readAbove0(doc, {"control", "user_torque_limit"});
    if (walk) {
      oneHotEncoderOutputSize = readSize(doc, {"size", "one_hot_encoder_output_size"});
      oneHotEncoderObsHistoryLength = readSize(doc, {"size", "one_hot_encoder_obs_history_length"});
    }
    cfg.clipObs = readAbove0(doc, {"normalization", "clip_scales", "clip_observations"});
    cfg.clipActions = readAbove0(doc, {"normalization", "clip_scales", "clip_actions"});
    cfg.obsScales.linVel = read<float>(doc, {"normalization", "obs_scales", "lin_vel"});
    cfg.obsScales.angVel = read<float>(doc, {"normalization", "obs_scales", "ang_vel"});
    cfg.obsScales.dofPos = read<float>(doc, {"normalization", "obs_scales", "dof_pos"});
    cfg.obsScales.dofVel = read<float>(doc, {"normalization", "obs_scales", "dof_vel"});
    if (walk) cfg.obsScales.dofTor = read<float>(doc, {"normalization", "obs_scales", "dofTor"});
    cfg.obsScales.heightMeasurements = read<float>(doc, {"normalization", "obs_scales", "height_measurements"});
    cfg.encoder_normalize = read<bool>(doc, {"normalization", "encoder_normalize"});
    if (walk) {
      RobotCfg::EstimationCfg& e = cfg.estimation;
      e.open_estimation = read<int>(doc, {"estimation", "open_estimation"});
      e.start_threshold = read<float>(doc, {"estimation", "start_threshold"});
      e.end_threshold = read<float>(doc, {"estimation", "end_threshold"});
      e.threshold_count = static_cast<float>(read<int>(doc, {"estimation", "threshold_count"}));
      e.start_estimate_count = static_cast<float>(read<int>(doc, {"estimation", "start_estimate_count"}));
      e.no_command_count = read<int>(doc, {"estimation", "no_command_count"});
      e.imu_data_history_len = read<int>(doc, {"estimation", "imu_data_history_len"});
      e.start_imu_acc_xy_threshold = read<float>(doc, {"estimation", "start_imu_acc_xy_threshold"});
      e.imu_acc_xy_threshold = read<float>(doc, {"estimation", "imu_acc_xy_threshold"});
      if (cfg.form == CfgForm::Full) e.imu_acc_z_threshold = read<float>(doc, {"estimation", "imu_acc_z_threshold"});
      e.imu_x_threshold = read<float>(doc, {"estimation", "imu_x_threshold"});
      e.imu_y_threshold = read<float>(doc, {"estimation", "imu_y_threshold"});
      e.knee_tor_history_len = read<int>(doc, {"estimation", "knee_tor_history_len"});
      e.start_knee_tor_threshold = read<float>(doc, {"estimation", "start_knee_tor_threshold"});
      e.knee_tor_threshold = read<float>(doc, {"estimation", "knee_tor_threshold"});
    }
    actionsSize = readSize(doc, {"size", "actions_size"});
    observationSize = readSize(doc, {"size", "observations_size"});
    obsHistoryLength = readSize(doc, {"size", "obs_history_length"});
    encoderOutputSize = readSize(doc, {"size", "encoder_output_size"});
    gaitGeneratorOutputSize = readSize(doc, {"size", "gait_generator_output_size"});

    if (walk) {
      RobotCfg::UserCmdHeightCfg& u = cfg.userCmdHeightCfg;
      u.lin_vel_x = read<float>(doc, {"user_cmd_scales", "lin_vel_x"});
      u.lin_vel_y = read<float>(doc, {"user_cmd_scales", "lin_vel_y"});
      u.ang_vel_yaw = read<float>(doc, {"user_cmd_scales", "ang_vel_yaw"});
      u.base_pos_z = read<float>(doc, {"user_cmd_scales", "base_pos_z"});
      u.nominal_height = read<float>(doc, {"user_cmd_scales", "nominal_height"});
      u.height_change_scale = read<float>(doc, {"user_cmd_scales", "height_change_scale"});
    } else {
      const YAML::Node scales = at(doc, {"user_cmd_scales"}, true);
      const size_t count = (scales.IsMap() || scales.IsSequence()) ? scales.size() : 0;
      if (count == 3) {
        cfg.userCmdCfg.lin_vel_x = read<float>(doc, {"user_cmd_scales", "lin_vel_x"});
        cfg.userCmdCfg.lin_vel_y = read<float>(doc, {"user_cmd_scales", "lin_vel_y"});
        cfg.userCmdCfg.ang_vel_yaw = read<float>(doc, {"user_cmd_scales", "ang_vel_yaw"});
      } else if (count == 4) {
        cfg.userCmdPosZCfg.lin_vel_x = read<float>(doc, {"user_cmd_scales", "lin_vel_x"});
        cfg.userCmdPosZCfg.lin_vel_y = read<float>(doc, {"user_cmd_scales", "lin_vel_y"});
        cfg.userCmdPosZCfg.base_pos_z = read<float>(doc, {"user_cmd_scales", "base_pos_z"});
        cfg.userCmdPosZCfg.ang_vel_yaw = read<float>(doc, {"user_cmd_scales", "ang_vel_yaw"});
      }
    }

    if (static_cast<int64_t>(obsHistoryLength) * observationSize > std::numeric_limits<int>::max())
      throw std::runtime_error("LeggedRobotCfg/size: obs_history_length x observations_size is too large");
    encoderInputSize = obsHistoryLength * observationSize;
    actions.resize(actionsSize);
    observations.resize(observationSize);
    obsHistory.resize(static_cast<size_t>(observationSize) * obsHistoryLength);
    encoderOutput.resize(encoderOutputSize);
    lastActions.resize(actionsSize);
    gaitGeneratorOutput.resize(gaitGeneratorOutputSize);
    if (walk) oneHotEncoderOutput.resize(oneHotEncoderOutputSize);
    std::fill(lastActions.begin(), lastActions.end(), 0.0);
    // Working storage of the observation step, so that no policy step allocates.
    obsBuffer.assign(observationSize, 0.0);
    observer.obs.reserve(observationSize);
    if (walk) {
      contactObsBuffer.assign(3 * static_cast<size_t>(actionsSize) + 3, 0.0);
      imuAccHistory.reserve(static_cast<size_t>(std::max(cfg.estimation.imu_data_history_len, 0)) + 1);
      kneeTorqueHistory.reserve(static_cast<size_t>(std::max(cfg.estimation.knee_tor_history_len, 0)) + 1);
    }

    std::fill(commands.begin(), commands.end(), 0.0);
    rawCommand.fill(0.0);
    print(policyName.c_str());
  } catch (const std::exception& e) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, "loadCfg", "Error in the LeggedRobotCfg: %s", e.what());
    return false;
  }
  return true;
}

void printPolicySizes(const char* prefix, int actionsSize, int commandsSize, int observationSize,
                      int obsHistoryLength, int gaitGeneratorOutputSize, int encoderInputSize, int encoderOutputSize) {
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s actionsSize: %d", prefix, actionsSize);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s commandsSize: %d", prefix, commandsSize);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s observationSize: %d", prefix, observationSize);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s obsHistoryLength: %d", prefix, obsHistoryLength);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s gaitGeneratorOutputSize: %d", prefix, gaitGeneratorOutputSize);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s encoderInputSize: %d", prefix, encoderInputSize);
  QUOR_TRACE_FN(quor::TRACE_INFO, "print", "%s encoderOutputSize: %d", prefix, encoderOutputSize);
}

void RuntimeEnv::print(const char* prefix) const {
  cfg.print(prefix);
  printPolicySizes(prefix, actionsSize, commandsSize, observationSize, obsHistoryLength, gaitGeneratorOutputSize,
                   encoderInputSize, encoderOutputSize);
}

void RuntimeEnv::reset() {
  gaitPhase = 0;
  std::fill(commands.begin(), commands.end(), 0.0);
  rawCommand.fill(0.0);
  contactProbability = {0.0, 0.0};
  firstObservation = true;
  contactDetectionMode = DONT_DETECT;
  contactReported = false;
  maxImuAccX = maxImuAccY = minImuAccZ = maxLeftKneeTorque = maxRightKneeTorque = 0;
  imuAccXyThreshold = kneeTorqueThreshold = 0;
  contactEndCount = 0;
  std::fill(lastActions.begin(), lastActions.end(), 0.0);
  inAirJointPose.assign({0.0, -0.4, -0.8, 0.0, 0.4, 0.8});
}

void RuntimeEnv::resetFilters() {
  // The gait clock restarts with the history, as at the start of a run.
  gaitPhase = 0;
  firstObservation = true;
  std::fill(lastActions.begin(), lastActions.end(), 0.0);
  std::fill(actions.begin(), actions.end(), 0.0f);
  imuAccHistory.clear();
  kneeTorqueHistory.clear();
  contactProbability = {0.0, 0.0};
  maxImuAccX = maxImuAccY = minImuAccZ = maxLeftKneeTorque = maxRightKneeTorque = 0;
  imuAccXyThreshold = kneeTorqueThreshold = 0;
  contactEndCount = 0;
  if (contactDetectionMode != IN_AIR) contactDetectionMode = DONT_DETECT;
}

void loadPolicyModel(PolicyModel& model, const std::string& path, const char* what) {
  QUOR_TRACE_FN(quor::TRACE_INFO, "loadModel", "%s %s", what, path.c_str());
  model.session.reset(new quor::onnxrt::Session(path));
  model.inputNames.clear();
  model.outputNames.clear();
  model.inputShapes.clear();
  model.outputShapes.clear();
  for (const auto& in : model.session->inputs()) {
    model.inputNames.push_back(in.name);
    model.inputShapes.push_back(in.shape);
    QUOR_TRACE_FN(quor::TRACE_INFO, "loadModel", "%s: %s", in.name.c_str(), quor::onnxrt::shapeText(in.shape).c_str());
  }
  for (const auto& out : model.session->outputs()) {
    model.outputNames.push_back(out.name);
    model.outputShapes.push_back(out.shape);
    QUOR_TRACE_FN(quor::TRACE_INFO, "loadModel", "%s: %s", out.name.c_str(),
                  quor::onnxrt::shapeText(out.shape).c_str());
  }
}

bool RuntimeEnv::loadModel(const std::string& modeDir, const std::string& policyName, bool oneHot) {
  const std::string base = quor::path::etc() + modeDir + policyName + "/policy/";
  const std::string policyPath = base + "policy.onnx";
  const std::string encoderPath = base + "encoder.onnx";
  const std::string gaitPath = base + "gait_generator.onnx";
  const std::string oneHotPath = base + "one_hot_encoder.onnx";
  struct Check {
    const std::string& path;
    const char* text;
  };
  std::vector<Check> checks = {{policyPath, "policyModelPath: %s, no exists!"},
                               {encoderPath, "encoderModelPath: %s, no exists!"},
                               {gaitPath, "gaitGeneratorModelPath: %s, no exists!"}};
  if (oneHot) checks.push_back({oneHotPath, "oneHotEncoderModelPath: %s, no exists!"});
  for (const Check& c : checks) {
    std::error_code ec;
    if (!fs::exists(c.path, ec)) {
      QUOR_TRACE_FN(quor::TRACE_ERROR, "loadModel", c.text, c.path.c_str());
      return false;
    }
  }
  loadPolicyModel(policy, policyPath, "load policy from");
  loadPolicyModel(encoder, encoderPath, "load policy from");
  loadPolicyModel(gaitGenerator, gaitPath, "load gait generator from");
  if (oneHot) loadPolicyModel(oneHotEncoder, oneHotPath, "load policy from");
  QUOR_TRACE_FN(quor::TRACE_INFO, "loadModel", "Load Onnx model from successfully !!!");
  return checkSizes(policyName, oneHot);
}

namespace {

// Element count of a model's first input (or output); -1 when open.
int64_t firstCount(const std::vector<quor::onnxrt::Shape>& shapes) {
  return shapes.empty() ? -1 : elementCount(shapes.front());
}

}  // namespace

bool RuntimeEnv::checkSizes(const std::string& policyName, bool oneHot) {
  const int64_t ncmd = static_cast<int64_t>(commands.size());
  const int64_t joints = static_cast<int64_t>(defaultJointAngles.size());
  const int64_t mapJoints = static_cast<int64_t>(cfg.initState.defaultJointAngle.size());
  const int64_t contactSize = 3 * static_cast<int64_t>(actionsSize) + 3;
  struct Need {
    const char* what;
    int64_t have;
    int64_t want;
    bool atLeast;  // have may exceed want (outputs)
  };
  std::vector<Need> needs = {
      {"observations_size against the observation layout", observationSize, 12 + joints + mapJoints + actionsSize,
       false},
      {"encoder input", firstCount(encoder.inputShapes), encoderInputSize, false},
      {"encoder output", firstCount(encoder.outputShapes), encoderOutputSize, true},
      {"gait generator input", firstCount(gaitGenerator.inputShapes),
       static_cast<int64_t>(obsHistory.size()) + ncmd, false},
      {"gait generator output", firstCount(gaitGenerator.outputShapes), gaitGeneratorOutputSize, true},
      {"policy input", firstCount(policy.inputShapes),
       encoderOutputSize + static_cast<int64_t>(observationSize) + ncmd + gaitGeneratorOutputSize, false},
      {"policy output", firstCount(policy.outputShapes), actionsSize, true},
  };
  if (oneHot) {
    needs.push_back({"one-hot encoder input", firstCount(oneHotEncoder.inputShapes),
                     oneHotEncoderObsHistoryLength * contactSize, false});
    needs.push_back({"one_hot_encoder_output_size", oneHotEncoderOutputSize, 1, true});
    needs.push_back({"one-hot encoder output", firstCount(oneHotEncoder.outputShapes), oneHotEncoderOutputSize, true});
  }
  for (const Need& n : needs) {
    bool ok = n.atLeast ? n.have >= n.want : n.have == n.want;
    if (!ok) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "loadModel", true,
                   "Model sizes of %s do not fit: %s has %lld values, %s%lld configured", policyName.c_str(), n.what,
                   static_cast<long long>(n.have), n.atLeast ? "at least " : "", static_cast<long long>(n.want));
      return false;
    }
  }
  encoderInput.assign(static_cast<size_t>(encoderInputSize), 0.0f);
  gaitInput.assign(obsHistory.size() + commands.size(), 0.0f);
  policyInput.assign(encoderOutputSize + observationSize + commands.size() + gaitGeneratorOutputSize, 0.0f);
  if (oneHot) oneHotEncoderInput.assign(static_cast<size_t>(oneHotEncoderObsHistoryLength * contactSize), 0.0f);
  return true;
}

void RuntimeEnv::pushHistory(std::vector<float>& history, const std::vector<double>& item, size_t slots, bool fill) {
  const size_t n = item.size();
  if (n == 0 || slots == 0 || history.size() < n * slots) return;
  if (fill) {
    for (size_t s = 0; s < slots; ++s)
      for (size_t k = 0; k < n; ++k) history[s * n + k] = static_cast<float>(item[k]);
    return;
  }
  std::copy(history.begin() + n, history.begin() + n * slots, history.begin());
  for (size_t k = 0; k < n; ++k) history[(slots - 1) * n + k] = static_cast<float>(item[k]);
}

void RuntimeEnv::commitObservation() {
  pushHistory(encoderInput, obsBuffer, static_cast<size_t>(obsHistoryLength), firstObservation);
  firstObservation = false;
  const double clip = cfg.clipObs;
  for (size_t i = 0; i < observations.size(); ++i) {
    observations[i] = static_cast<float>(obsBuffer[i]);
  }
  std::copy(encoderInput.begin(), encoderInput.begin() + std::min(encoderInput.size(), obsHistory.size()),
            obsHistory.begin());
  for (float& o : observations) o = static_cast<float>(std::max(std::min(static_cast<double>(o), clip), -clip));
  observer.obs.resize(obsBuffer.size());
  for (size_t i = 0; i < obsBuffer.size(); ++i) observer.obs[i] = static_cast<float>(obsBuffer[i]);
}

void RuntimeEnv::computeEncoder() {
  encoder.session->run(encoderInput.data(), encoderInput.size(), encoderOutput.data(), encoderOutput.size());

  float* in = gaitInput.data();
  in = std::copy(obsHistory.begin(), obsHistory.end(), in);
  for (double c : commands) *in++ = static_cast<float>(c);
  gaitGenerator.session->run(gaitInput.data(), gaitInput.size(), gaitGeneratorOutput.data(),
                             gaitGeneratorOutput.size());
  float sum = 0.0f;
  for (float v : gaitGeneratorOutput) sum += v * v;
  // A zero output has no direction; it stays zero rather than turning NaN.
  if (cfg.encoder_normalize && gaitGeneratorOutputSize > 0 && sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : gaitGeneratorOutput) v /= norm;
  }
}

void RuntimeEnv::computeOneHotEncoder() {
  oneHotEncoder.session->run(oneHotEncoderInput.data(), oneHotEncoderInput.size(), oneHotEncoderOutput.data(),
                             oneHotEncoderOutput.size());
  contactProbability[0] = oneHotEncoderOutput.empty() ? 0.0 : static_cast<double>(oneHotEncoderOutput[0]);
  contactProbability[1] = 0.0;
}

void RuntimeEnv::computeActions() {
  float* in = policyInput.data();
  in = std::copy(encoderOutput.begin(), encoderOutput.end(), in);
  in = std::copy(observations.begin(), observations.end(), in);
  for (double c : commands) *in++ = static_cast<float>(c);
  std::copy(gaitGeneratorOutput.begin(), gaitGeneratorOutput.end(), in);
  policy.session->run(policyInput.data(), policyInput.size(), actions.data(), actions.size());
}

}  // namespace pointfoot
