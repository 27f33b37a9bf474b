#pragma once
// The simulated time of the clock publisher: start + 1/rate at the first
// tick, one 1/rate step per tick.
#include <cmath>
#include <cstdint>

namespace quor {
namespace clock {

class SimClock {
 public:
  SimClock(double start, int rate) : step_(1.0 / rate), t_(start + 1.0 / rate) {}

  // Seconds rounded down and nanoseconds rounded to the nearest; a fraction
  // that rounds up to a whole second carries into the seconds, so the
  // nanoseconds stay below 1000000000.
  void stamp(uint32_t* sec, uint32_t* nsec) const {
    double whole = std::floor(t_);
    long long ns = std::llround(1e9 * (t_ - whole));
    long long s = static_cast<long long>(whole);
    if (ns >= 1000000000LL) {
      s += 1;
      ns -= 1000000000LL;
    }
    *sec = static_cast<uint32_t>(s);
    *nsec = static_cast<uint32_t>(ns);
  }
  void advance() { t_ += step_; }
  double seconds() const { return t_; }

 private:
  double step_;
  double t_;
};

}  // namespace clock
}  // namespace quor
