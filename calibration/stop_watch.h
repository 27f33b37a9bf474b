#pragma once
// Whether one joint rests at its mechanical stop during one calibrate step,
// judged only from measured readings: the joint has travelled towards the
// stop in this step, and then, for a settle time without a break, its
// velocity stays near zero, its position stays put and the drive reports the
// torque of the step's push. A joint that is held short, never moves, keeps
// bouncing off the stop or rests without pushing never counts, so an offset
// is never taken where a joint merely stands. Pure: no I/O, no clock of its
// own; the calibration thread owns one per joint of the running step.
#include <string>

namespace calibration {

struct StopRules {
  double rest_velocity = 0.05;  // rad/s: slower than this counts as at rest
  double settle = 0.2;          // s at rest, without a break, before it counts
  double still = 0.003;         // rad: position span allowed while settling
  double min_travel = 0.05;     // rad moved towards the stop in this step
  // Share of the commanded push (kp * lead + kd * speed) the measured torque
  // must reach; drives report torque scaled by their torque-to-current ratio.
  double push_share = 0.25;
};

class StopWatch {
 public:
  // A new step: `direction` +1 / -1 is the way the joint is driven, `push`
  // the torque the step's command produces against a stop (>= 0).
  void begin(int direction, double push, const StopRules& rules = {});
  // One new reading at time `t` (s).
  void sample(double t, double q, double v, double tau);
  // The joint rests at its stop now (settled and still resting).
  bool atStop() const { return at_stop_; }
  // The latest reading at the stop; meaningful while atStop().
  double position() const { return position_; }
  // Why the joint does not count as at its stop, for the error line.
  std::string missing() const;

 private:
  StopRules rules_;
  int direction_ = 0;
  double push_ = 0.0;
  bool started_ = false, moved_ = false, settling_ = false, at_stop_ = false;
  double q0_ = 0.0, travel_ = 0.0, since_ = 0.0, q_min_ = 0.0, q_max_ = 0.0, position_ = 0.0;
  double last_v_ = 0.0, last_tau_ = 0.0;
  int bounces_ = 0;
};

}  // namespace calibration
