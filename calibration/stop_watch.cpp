#include "calibration/stop_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace calibration {

void StopWatch::begin(int direction, double push, const StopRules& rules) {
  *this = StopWatch();
  rules_ = rules;
  direction_ = direction > 0 ? 1 : direction < 0 ? -1 : 0;
  push_ = std::fabs(push);
}

void StopWatch::sample(double t, double q, double v, double tau) {
  if (!started_) {
    started_ = true;
    q0_ = q;
  }
  last_v_ = v;
  last_tau_ = tau;
  travel_ = std::max(travel_, direction_ * (q - q0_));
  if (travel_ >= rules_.min_travel) moved_ = true;
  const bool slow = std::fabs(v) < rules_.rest_velocity;
  const bool pushing = direction_ * tau >= rules_.push_share * push_ && direction_ != 0;
  if (!(moved_ && slow && pushing)) {
    if (settling_ && direction_ * v <= -rules_.rest_velocity) ++bounces_;
    settling_ = false;
    at_stop_ = false;
    return;
  }
  if (!settling_ || std::max(q_max_, q) - std::min(q_min_, q) > rules_.still) {
    settling_ = true;
    at_stop_ = false;
    since_ = t;
    q_min_ = q_max_ = q;
  }
  q_min_ = std::min(q_min_, q);
  q_max_ = std::max(q_max_, q);
  position_ = q;
  if (t - since_ >= rules_.settle) at_stop_ = true;
}

std::string StopWatch::missing() const {
  char buf[160];
  if (!started_) return "no reading of it in this step";
  if (at_stop_) return "at its stop";
  if (!moved_)
    std::snprintf(buf, sizeof buf, "it did not move towards its stop (%.3f rad of %.3f rad)", travel_,
                  rules_.min_travel);
  else if (bounces_ > 0)
    std::snprintf(buf, sizeof buf, "it bounced off its stop %d times and never settled", bounces_);
  else if (std::fabs(last_v_) >= rules_.rest_velocity)
    std::snprintf(buf, sizeof buf, "it is still moving (%.3f rad/s)", last_v_);
  else if (direction_ * last_tau_ < rules_.push_share * push_)
    std::snprintf(buf, sizeof buf, "it rests without pushing against a stop (torque %.3f, push %.3f)", last_tau_,
                  push_);
  else
    std::snprintf(buf, sizeof buf, "it has not been still for %.2f s", rules_.settle);
  return buf;
}

}  // namespace calibration
