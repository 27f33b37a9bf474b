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

void DampingController::starting(const quor::Time&) {
  tick_ = 0;
  report("damping", 0);
}

void DampingController::update(const quor::Time&, const quor::Duration&) {
  std::shared_ptr<const JointState> state = robot_hw_->joint_state_buffer.readFromRT();
  JointCmd& cmd = *robot_hw_->joint_cmd;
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
  for (uint32_t i = 0; i < na; ++i) {
    cmd.q[i] = 0.0f;
    cmd.v[i] = 0.0f;
    cmd.kp[i] = 0.0f;
    cmd.kd[i] = 6.0f;
    cmd.tau[i] = 0.0f;
    cmd.mode[i] = 0;
  }
  if (tick_ == 1) report("damping", 1);
  ++tick_;
}

}  // namespace pointfoot
