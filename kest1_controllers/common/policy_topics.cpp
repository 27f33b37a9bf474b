#include "kest1_controllers/common/policy_topics.h"

namespace pointfoot {

namespace {
MonotonicClock& clock() {
  static MonotonicClock c;
  return c;
}
}  // namespace

void setMonotonicClock(MonotonicClock c) { clock() = std::move(c); }

quor::Time monotonicNow() { return clock() ? clock()() : quor::Time::monotonic(); }

void warnNoJointStates(double& last, bool flag) {
  const double now = quor::Time::WallTime().toSec();
  const double since = now - last;
  if (last >= 0 && since <= 1.0 && since >= 0) return;
  last = now;
  quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "update", flag, "No joint states available");
}

}  // namespace pointfoot
