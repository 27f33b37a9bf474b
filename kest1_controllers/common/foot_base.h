#pragma once
// What the sole-foot and wheel-foot controller bases share, written once over
// the foot type's run-time record: the four policy topics, the operator-input
// hooks, the tilt test, the finite rules of the control path and the steps
// with which a policy controller starts (parameters, models, joint bounds)
// and takes its inputs.
#include <Eigen/Core>
#include <cmath>
#include <initializer_list>
#include <memory>

#include <controller_msgs/IMUData.h>
#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <geometry_msgs/Twist.h>
#include <std_msgs/Float64Array.h>

#include "kest1_controllers/common/attitude.h"
#include "kest1_controllers/common/joint_bounds.h"
#include "kest1_controllers/common/pointfoot_base.h"
#include "kest1_controllers/common/policy_topics.h"
#include "kest1_controllers/common/recover_support.h"
#include "kest1_controllers/common/tick_guard.h"
#include "quor/realtime_tools/realtime_buffer.h"
#include "quor/robot_common/robot_controller.h"

namespace pointfoot {

template <class Env>
class FootBase : public quor::robot_common::RobotController {
 public:
  using RuntimeEnv = Env;
  using JointCmd = quor::controller_msgs::JointCmd;
  using JointState = quor::controller_msgs::JointState;
  using IMUData = quor::controller_msgs::IMUData;

  using quor::robot_common::RobotController::init;
  bool init(quor::robot_common::RobotHW*, QUORYAML::Node&) override {
    topics_.open(this);
    return true;
  }

  virtual void cmdVelCallback(const std::shared_ptr<const quor::geometry_msgs::Twist>&) {}
  virtual void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>&) {}

  // Fallen: |pitch| or |roll| above 0.7 rad (NaN counts as upright).
  virtual bool fallOverCheck(RuntimeEnv&, std::shared_ptr<JointCmd>&, std::shared_ptr<const JointState>&,
                             std::shared_ptr<const IMUData>& imu) {
    const Eigen::Vector3d zyx = imuZyx(imu->quat);
    return std::abs(zyx(1)) > 0.7 || std::abs(zyx(2)) > 0.7;
  }
  virtual bool ifAbletToSwitchContact(std::shared_ptr<const IMUData>& imu) {
    return levelForContact(imuZyx(imu->quat));
  }

  bool hasTopics() const { return topics_.obs_data_pub_ != nullptr; }

 protected:
  void report(const char* frame_id, int code, int level = 0) const {
    reportDiagnostic(frame_id, code, level, this->controller_name);
  }
  // False (and a rate-limited ERROR) for operator or offset values that are
  // not finite; the message is then ignored.
  bool inputFinite(std::initializer_list<double> values, const char* topic) {
    return inputGuard_.accept(values, this->controller_name, topic);
  }

  // The start of a policy controller once its parameters and models are
  // loaded: the joint bounds of the policy's joints, then the topics.
  bool initPolicy(quor::robot_common::RobotHW* hw, QUORYAML::Node& node, const RuntimeEnv& env, bool loaded) {
    if (!loaded) return false;
    guard_.setBounds(JointBounds::forJoints(env.jointNames, JointBounds::robotUrdf()));
    return FootBase::init(hw, node);
  }

  // Hands a "/imu_offset" value with at least two finite entries to the
  // control thread; anything else is ignored.
  void storeImuOffset(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) {
    if (!msg || msg->data.size() < 2) return;
    if (!inputFinite({msg->data[0], msg->data[1]}, "\"/imu_offset\"")) return;
    auto rec = std::make_shared<ImuOffset>();
    rec->roll = msg->data[0];
    rec->pitch = msg->data[1];
    offset_.writeNonRT(std::shared_ptr<const ImuOffset>(std::move(rec)));
  }

  // A policy tick can use the joint data: the state holds the policy's joint
  // count in every array and the command as many. Otherwise the once-a-second
  // "No joint states available" warning (with the flag `warnFlag`).
  bool policyInputsFit(const JointState& state, const JointCmd& cmd, size_t joints, bool warnFlag) {
    const size_t na = state.na;
    if (na == joints && state.q.size() >= na && state.v.size() >= na && state.tau.size() >= na && commandFits(cmd, na))
      return true;
    warnNoJointStates(last_warning_, warnFlag);
    return false;
  }

  // Finite rule of the control path (see tick_guard.h).
  TickGuard guard_;
  bool forceStep_ = false;
  InputGuard inputGuard_;

  PolicyTopics<FootBase> topics_;
  // The newest mounting correction of a policy controller.
  quor::realtime_tools::RealtimeBuffer<ImuOffset> offset_;

 private:
  double last_warning_ = -1.0;
};

}  // namespace pointfoot
