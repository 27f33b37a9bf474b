#include "quor/tools/controllerhost/robot_hardware.h"

#include <atomic>
#include <chrono>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "robotkit/damping.h"

namespace quor {
namespace controllerhost {

RobotHardware::RobotHardware(const std::string& topic_imu, const std::string& topic_jointstate,
                             const std::string& topic_jointcmd) {
  if (!topic_imu.empty()) {
    imu_sub_ = std::make_shared<quor::Subscriber<quor::controller_msgs::IMUData, RobotHardware>>(
        topic_imu, &RobotHardware::imuCallback, this);
    quor::nh()->subscribe(*imu_sub_, false, false, -1);
  }
  if (!topic_jointstate.empty()) {
    joint_state_sub_ = std::make_shared<quor::Subscriber<quor::controller_msgs::JointState, RobotHardware>>(
        topic_jointstate, &RobotHardware::jointStateCallback, this);
    quor::nh()->subscribe(*joint_state_sub_, false, false, -1);
  }
  if (!topic_jointcmd.empty()) {
    joint_cmd_pub_ = std::make_shared<quor::Publisher>(topic_jointcmd, quor::controller_msgs::JointCmd());
    quor::nh()->advertise(*joint_cmd_pub_, false, 50);
  }
}

RobotHardware::~RobotHardware() {
  // Publisher first, then the subscribers (whose destruction waits for a
  // delivery in progress), then the buffers with the base.
  joint_cmd_pub_.reset();
  joint_state_sub_.reset();
  imu_sub_.reset();
}

bool RobotHardware::malformed(const quor::controller_msgs::JointState& state) {
  return state.na > state.q.size() || state.na > state.v.size() || state.na > state.tau.size();
}

void RobotHardware::reportMalformed(const quor::controller_msgs::JointState& state) {
  // At most one line a second: a faulty peer publishes at the loop rate.
  static std::atomic<int64_t> last_ns{INT64_MIN / 2};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_ns.load();
  if (now - last < 1000000000LL || !last_ns.compare_exchange_strong(last, now)) return;
  quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "jointStateCallback", true,
               "Malformed joint state dropped: na %u but q %zu, v %zu, tau %zu entries", state.na,
               state.q.size(), state.v.size(), state.tau.size());
}

void RobotHardware::jointStateCallback(const std::shared_ptr<const quor::controller_msgs::JointState>& msg) {
  // Controllers index the state's arrays up to na; such a state never
  // reaches them.
  if (malformed(*msg)) {
    reportMalformed(*msg);
    return;
  }
  joint_state_buffer.writeNonRT(msg);
}

void RobotHardware::imuCallback(const std::shared_ptr<const quor::controller_msgs::IMUData>& msg) {
  imu_buffer.writeNonRT(msg);
}

void RobotHardware::read(const quor::Time& time, const quor::Duration& period) {
  std::shared_ptr<const quor::controller_msgs::JointState> state = joint_state_buffer.readFromRT();
  const uint32_t na = state->na;
  if (na == 0 || na == joint_cmd->na) return;
  if (malformed(*state)) {
    reportMalformed(*state);
    return;
  }
  quor::controller_msgs::JointCmd& cmd = *joint_cmd;
  cmd.na = na;
  cmd.q.assign(na, 0.0f);
  cmd.v.assign(na, 0.0f);
  cmd.tau.assign(na, 0.0f);
  // Damping until a controller writes: a host that runs no controller yet
  // (a fresh start, or a restart under a standing robot) must not send
  // zero gains, which leave the joints neither stiff nor damped.
  cmd.kp.assign(na, 0.0f);
  cmd.kd.assign(na, robotkit::kDampingKd);
  cmd.mode.assign(na, 0);
}

void RobotHardware::write(const quor::Time& time, const quor::Duration& period) {
  if (joint_cmd->na == 0 || !joint_cmd_pub_ || joint_cmd_pub_->getNumSubscribers() <= 0) return;
  joint_cmd->header.stamp = quor::Time::now();
  joint_cmd->header.seq += 1;
  // Encodes a copy: the controller keeps writing into the same object.
  joint_cmd_pub_->publish(*joint_cmd);
}

}  // namespace controllerhost
}  // namespace quor
