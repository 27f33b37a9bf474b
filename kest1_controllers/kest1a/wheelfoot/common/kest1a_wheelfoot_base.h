#pragma once
// Base of the wheel-foot controllers (recover, prepare, damping, stair): the
// foot base (topics, operator-input hooks, tilt test) with the folded-hips
// fall test, the in-air test and the policy networks; and the
// configuration and run-time records of the wheel-foot policies.
// The classes live in the library kest1_wheelfoot and their records in
// kest1a::wheelfoot, apart from the sole-foot ones, so every foot type can
// share one controller host. Parameter files and models: etc folder,
// kest1a_wheelfoot_recover/policy_recover/ and kest1a_wheelfoot_stair/policy_stair/.
#include <Eigen/Core>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <controller_msgs/RobotObserver.h>

#include "kest1_controllers/common/foot_base.h"
#include "kest1_controllers/common/recover_support.h"
#include "kest1_controllers/common/robot_cfg.h"
#include "kest1_controllers/common/runtime_env.h"

namespace YAML {
class Node;
}

namespace kest1a {

using JointCmd = quor::controller_msgs::JointCmd;
using JointState = quor::controller_msgs::JointState;
using IMUData = quor::controller_msgs::IMUData;

// The wheel-foot records live in their own namespace: the point-foot and
// sole-foot controllers, loaded into the same host, have records of the
// same names.
namespace wheelfoot {

class RobotCfg {
 public:
  struct RlCfg {
    struct ObsScales {
      double linVel = 0, angVel = 0, dofPos = 0, dofVel = 0, dofTor = 0, heightMeasurements = 0;
      virtual ~ObsScales() = default;
      virtual void print(const char* prefix) const;
    };
  };
  using UserCmdCfg = pointfoot::RobotCfg::UserCmdCfg;
  struct ControlCfg {
    float stiffness = 0, damping = 0, action_scale_pos = 0, action_scale_vel = 0;
    int32_t decimation = 0;
    float user_torque_limit = 0, wheel_stiffness = 0, wheel_damping = 0, wheel_torque_limit = 0;
    virtual ~ControlCfg() = default;
    virtual void print(const char* prefix) const;
  };
  struct EstimationCfg {
    float threshold = 0, threshold_count = 0;
  };

  virtual ~RobotCfg() = default;
  virtual void print(const char* prefix) const;

  bool encoder_normalize = false;
  double clipActions = 0;
  double clipObs = 0;
  RlCfg::ObsScales obsScales;
  UserCmdCfg userCmdCfg;
  std::map<std::string, double> initState;
  ControlCfg controlCfg;
  EstimationCfg estimationCfg;
};

class RuntimeEnv : public pointfoot::RecoverBuffers {
 public:
  RuntimeEnv() = default;
  virtual ~RuntimeEnv() = default;
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;

  // Per-run state: the next observation seeds the history, heading hold,
  // gait phase and scaled commands at 0, last actions 0, commands 0 except
  // the fourth (kept when positive, else 0.8); clears the fallen flag.
  virtual void reset();
  virtual void print(const char* prefix) const;

  RobotCfg cfg;
  std::vector<double> defaultJointAngles;
  float commandsOffsetX = 0, maxBackXVelCmd = 0;
  std::vector<double> commands;
  std::vector<double> scaledCommands;
  double headingTarget = 0, headingYawRate = 0;
  // Gait clock of the stair policy, in [0, 1].
  double gaitPhase = 0;
  // In-air limits of ifAbleToSwitchInAir (rad); no recover key sets them.
  double inAirRollLimit = 0, inAirPitchLimit = 0;
};

// Reads a wheel-foot policy's params.yaml at path into env (the keys that the
// recover and stair policies share; `extra` reads further keys after them),
// sizes the buffers and logs the configuration with the prefix
// "policy_stair". decimation must lie in [1, maxDecimation]. False after an
// ERROR line.
bool loadParams(RuntimeEnv& env, const std::string& path, int maxDecimation,
                const std::function<void(const YAML::Node&)>& extra);
// Loads policy, encoder and gait generator from dir and checks them against
// the configured sizes and an observation of observationLayout values.
bool loadModels(RuntimeEnv& env, const std::string& dir, const std::string& policyName, int64_t observationLayout);
// Encoder over the history, gait generator over the history copy and the
// scaled commands.
void runEncoder(RuntimeEnv& env);
// Policy over encoder output, clipped observation, scaled commands and gait
// output into `actions`.
void runPolicy(RuntimeEnv& env);
// Joint commands of the first na joints from the actions, each limited so
// that the joint's PD (leg) or damping (wheel) torque stays within its
// limit; the limited action replaces the stored one. Leg kd is divided by
// kdDivisor. lastActions takes the limited action, or for a wheel with
// wheelLastBeforeLimit the action before the limit. debug gets six values
// per joint.
void writeCommands(RuntimeEnv& env, const JointState& state, JointCmd& cmd, float kdDivisor, bool wheelLastBeforeLimit,
                   std::vector<float>& debug);

inline bool isWheel(size_t joint) { return (joint + 1) % 4 == 0; }

// Starts a wheel-foot observation in env.obsBuffer (zeroed first) with the
// mounting offsets taken over into env: attitude (angular velocity and projected gravity),
// leg joint offsets from the default pose (actionsSize - 2 values; the wheel
// angles carry nothing), the velocities of every joint, then lastActions.
// Returns where the policy's own values follow.
double* startObservation(RuntimeEnv& env, const pointfoot::ImuOffset& offset, const IMUData& imu,
                         const JointState& state);

}  // namespace wheelfoot

class WheelfootBase : public pointfoot::FootBase<wheelfoot::RuntimeEnv> {
 public:
  // Fallen: a tilt above 0.7 rad, or |pitch| above 0.5 rad with both hips
  // commanded folded (q[1] > 1.0, q[5] < -1.0).
  bool fallOverCheck(RuntimeEnv& env, std::shared_ptr<JointCmd>& cmd, std::shared_ptr<const JointState>& state,
                     std::shared_ptr<const IMUData>& imu) override;
  virtual bool ifAbleToSwitchInAir(RuntimeEnv& env, std::shared_ptr<const IMUData>& imu);

  // The wheel-foot policy step's networks: encoder and gait generator, then
  // the policy (see runEncoder, runPolicy).
  void computeEncoder(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                      std::shared_ptr<const IMUData>&) {
    wheelfoot::runEncoder(env);
  }
  void computeActions(RuntimeEnv& env, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                      std::shared_ptr<const IMUData>&) {
    wheelfoot::runPolicy(env);
  }
};

}  // namespace kest1a
