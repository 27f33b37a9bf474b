#pragma once
// Steps that the sole-foot and wheel-foot recover policies share: model
// loading with size checks, the observation history, the encoder and gait
// generator, and joint command writing.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <controller_msgs/RobotObserver.h>

#include "kest1_controllers/common/param_reader.h"
#include "kest1_controllers/common/runtime_env.h"
#include "quor/os/core.h"

// BOLD_BLUE wraps a literal in the terminal's bold blue.
#define BOLD_BLUE(text) "\033[1m\033[34m" text "\033[0m"

namespace pointfoot {

// The networks and buffers of a sole-foot or wheel-foot policy: sizes from
// the parameter file, buffers sized at load so that a step never allocates.
struct RecoverBuffers {
  PolicyModel encoder, policy, gaitGenerator;
  std::vector<float> obsHistory;  // encoder input, oldest observation first
  std::vector<float> actions;
  std::vector<float> observations;  // newest observation, clipped
  std::vector<float> encoderOut;
  std::vector<float> gaitGeneratorOut;
  std::vector<float> obsHistoryCopy;  // gait generator input
  std::vector<double> lastActions;
  std::vector<std::string> jointNames;
  double imuRollOffset = 0, imuPitchOffset = 0;
  int32_t actionsSize = 0, commandsSize = 0, observationSize = 0, obsHistoryLength = 0, gaitGeneratorOutputSize = 0,
          encoderInputSize = 0, encoderOutputSize = 0;
  quor::controller_msgs::RobotObserver obsMessage;
  // The next observation seeds the whole history.
  bool firstObservation = true;
  // Set by a controller that has switched to damping after a fall.
  bool fallen = false;
  std::vector<double> obsBuffer;
  std::vector<float> gaitInput;
  std::vector<float> policyInput;

  // Logs the seven sizes at INFO, each line beginning with prefix.
  void printSizes(const char* prefix) const;
  // What a non-finite input may have poisoned: the observation history (the
  // next observation seeds it) and the actions.
  void resetPolicyHistory() {
    firstObservation = true;
    std::fill(actions.begin(), actions.end(), 0.0f);
    std::fill(lastActions.begin(), lastActions.end(), 0.0);
  }
  // encoderInputSize and every buffer from the sizes; gaitCommands values
  // follow the history in the gait input, policyCommands the observation in
  // the policy input.
  void sizeBuffers(int gaitCommands, int policyCommands);
};

// Writes the angular velocity times angVelScale and the projected gravity,
// both turned by the mounting offsets (roll, pitch), into out[0..5]; returns
// out + 6.
double* writeAttitude(const quor::controller_msgs::IMUData& imu, double rollOffset, double pitchOffset,
                      double angVelScale, double* out);

// Checks that policy.onnx, encoder.onnx and gait_generator.onnx exist in dir
// (logging the first missing one at ERROR and giving false), then loads the
// three. Model errors leave as quor::onnxrt::Error.
bool loadRecoverModels(const std::string& dir, PolicyModel& policy, PolicyModel& encoder, PolicyModel& gait);

// Element count of a model's first input or output; -1 when open or absent.
int64_t firstCount(const std::vector<quor::onnxrt::Shape>& shapes);

struct SizeNeed {
  const char* what;
  int64_t have, want;
  bool atLeast;  // have may exceed want (outputs)
};
// False after an ERROR line naming the first size that does not fit.
bool checkModelSizes(const std::string& policyName, std::initializer_list<SizeNeed> needs);

// A recover observation history: `history` holds `slots` observations of
// obs.size() values, oldest first.
struct ObservationSink {
  std::vector<float>& history;
  std::vector<float>& historyCopy;
  std::vector<float>& observations;
  quor::controller_msgs::RobotObserver& message;
};
// Seeds the history when first (sized to historyValues), pushes obs, fills
// the clipped observations, the history copy and the observer message.
void commitRecoverObservation(const std::vector<double>& obs, bool& first, int64_t historyValues, int slots,
                              double clipObs, ObservationSink out);

// Encoder over history, gait generator over historyCopy followed by commands
// (as floats, into gaitInput); with normalize, the gait output is scaled to
// unit length (a zero output stays zero).
template <class Commands>
void runEncoderAndGait(PolicyModel& encoder, PolicyModel& gait, const std::vector<float>& history,
                       const std::vector<float>& historyCopy, const Commands& commands, std::vector<float>& gaitInput,
                       std::vector<float>& encoderOut, std::vector<float>& gaitOut, bool normalize) {
  encoder.session->run(history.data(), history.size(), encoderOut.data(), encoderOut.size());
  float* in = std::copy(historyCopy.begin(), historyCopy.end(), gaitInput.data());
  for (double c : commands) *in++ = static_cast<float>(c);
  gait.session->run(gaitInput.data(), gaitInput.size(), gaitOut.data(), gaitOut.size());
  float sum = 0.0f;
  for (float v : gaitOut) sum += v * v;
  if (normalize && !gaitOut.empty() && sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : gaitOut) v /= norm;
  }
}

// Every action limited to +-clip (in double, stored back as single precision).
inline void clipActions(std::vector<float>& actions, double clip) {
  for (float& a : actions) a = static_cast<float>(std::max(std::min(static_cast<double>(a), clip), -clip));
}

// The command's arrays hold at least na joints.
bool commandFits(const quor::controller_msgs::JointCmd& cmd, size_t na);
// One joint: q, v, kp, kd, tau 0, mode 0.
inline void writeJoint(quor::controller_msgs::JointCmd& cmd, size_t i, float q, float v, float kp, float kd) {
  cmd.q[i] = q;
  cmd.v[i] = v;
  cmd.kp[i] = kp;
  cmd.kd[i] = kd;
  cmd.tau[i] = 0.0f;
  cmd.mode[i] = 0;
}

// One cycle of a recover side move at progress r for the first na joints:
// every fourth joint free (kd 1.0); the others ramp from fall to target
// (kp 50, kd 2), the offset joint of a side fall with the extra
// (0.8 - r^2) * coefficient (rounded to single precision).
void writeSideMove(quor::controller_msgs::JointCmd& cmd, size_t na, double r, const std::vector<double>& fall,
                   const std::vector<double>& target, bool sideFall, size_t offsetJoint, float coefficient);

// End of a side move: the roll zone now (right 40..110 deg, left -110..-40,
// else middle). Same zone as recorded: logs and returns true when the two
// hips (joints 1 and 5) are more than 0.5 rad off the target together (the
// sum compared in single precision when asked). Another zone: the recorded
// flags follow it and the hip check is skipped.
bool endSideMove(const quor::controller_msgs::IMUData& imu, const quor::controller_msgs::JointState& state,
                 const std::vector<double>& target, bool singlePrecision, bool& right, bool& left, bool& middle);

// The normalization block of a recover or stair parameter file: clip
// limits, the five observation scales and encoder_normalize.
template <class Cfg>
void readNormalization(const YAML::Node& doc, Cfg& cfg) {
  using params::read;
  cfg.clipObs = params::readAbove0(doc, {"normalization", "clip_scales", "clip_observations"});
  cfg.clipActions = params::readAbove0(doc, {"normalization", "clip_scales", "clip_actions"});
  cfg.obsScales.linVel = read<float>(doc, {"normalization", "obs_scales", "lin_vel"});
  cfg.obsScales.angVel = read<float>(doc, {"normalization", "obs_scales", "ang_vel"});
  cfg.obsScales.dofPos = read<float>(doc, {"normalization", "obs_scales", "dof_pos"});
  cfg.obsScales.dofVel = read<float>(doc, {"normalization", "obs_scales", "dof_vel"});
  cfg.obsScales.heightMeasurements = read<float>(doc, {"normalization", "obs_scales", "height_measurements"});
  cfg.encoder_normalize = read<bool>(doc, {"normalization", "encoder_normalize"});
}

// Degrees of an angle in rad, rounded to single precision.
inline float degrees(double rad) { return static_cast<float>(rad * 180.0 / M_PI); }

}  // namespace pointfoot
