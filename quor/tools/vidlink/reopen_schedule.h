#pragma once
// When the relay opens its stream again after the camera went away (a camera
// reboot, a cable pulled): the first try shortly after the first failed read,
// then tries further apart, doubling up to a longest gap, so a camera that
// stays away costs little and one that comes back is seen within that gap.
// At most one WARN line a minute for the tries. Pure: the caller passes the
// time (seconds, monotonic); one thread owns it.
#include <algorithm>
#include <limits>

namespace vidlink {

class ReopenSchedule {
 public:
  explicit ReopenSchedule(double first = 0.5, double longest = 4.0, double warn_every = 60.0)
      : first_(first), longest_(longest), warn_every_(warn_every), gap_(first) {}

  // A frame arrived: the stream is healthy again.
  void frame() {
    lost_ = false;
    tries_ = 0;
    gap_ = first_;
  }
  // A read failed at `now`: true when a try to open the stream is due.
  bool due(double now) {
    if (!lost_) {
      lost_ = true;
      next_ = now + first_;
    }
    return now >= next_;
  }
  // A try was made at `now`; the next one waits twice as long, at most `longest`.
  void tried(double now) {
    ++tries_;
    next_ = now + gap_;
    gap_ = std::min(gap_ * 2.0, longest_);
  }
  // Whether the try made at `now` gets a WARN line.
  bool warn(double now) {
    if (now - last_warn_ < warn_every_) return false;
    last_warn_ = now;
    return true;
  }
  bool lost() const { return lost_; }
  int tries() const { return tries_; }

 private:
  double first_, longest_, warn_every_;
  double gap_;
  double next_ = 0.0;
  double last_warn_ = -std::numeric_limits<double>::infinity();
  bool lost_ = false;
  int tries_ = 0;
};

}  // namespace vidlink
