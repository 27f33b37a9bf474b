#include "kest1_controllers/common/damping.h"

#include "quor/os/core.h"

namespace pointfoot {

namespace {
// Wall-clock time of the last "No joint states available" warning, shared by
// every damping controller of the process; -1 lets the first one through.
double g_lastWarning = -1.0;

double wallSeconds() {
  const quor::Time t = quor::Time::WallTime();
  return t.sec + t.nsec * 1e-9;
}
}  // namespace

void DampingController::starting(const quor::Time&) { cycle_.starting(controller_name); }

void DampingController::update(const quor::Time&, const quor::Duration&) { cycle_.update(*robot_hw_, controller_name); }

void DampingCycle::starting(const std::string& name) {
  tick_ = 0;
  reportDiagnostic("damping", 0, 0, name);
}

void DampingCycle::update(quor::robot_common::RobotHW& hw, const std::string& name) {
  std::shared_ptr<const JointState> state = hw.joint_state_buffer.readFromRT();
  JointCmd& cmd = *hw.joint_cmd;
  const uint32_t na = state->na;
  if (na == 0) {
    const double since = wallSeconds() - g_lastWarning;
    if (since > 1.0 || since < 0) {
      g_lastWarning = wallSeconds();
      quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "update", true, "No joint states available");
    }
    return;
  }
  // A command sized for another joint count is left alone this tick.
  if (cmd.q.size() < na || cmd.v.size() < na || cmd.tau.size() < na || cmd.kp.size() < na || cmd.kd.size() < na ||
      cmd.mode.size() < na)
    return;
  writeDamping(cmd, na);
  if (tick_ == 1) reportDiagnostic("damping", 1, 0, name);
  ++tick_;
}

}  // namespace pointfoot
