#pragma once
// Time stamps and spans of the middleware. The two 32-bit words are what
// messages encode; clocks, sleeping and simulated time live in the core.
#include <cstdint>

namespace quor {

void normalizeSecNSec(uint64_t& sec, uint64_t& nsec);
void normalizeSecNSec(uint32_t& sec, uint32_t& nsec);
void normalizeSecNSecSigned(int64_t& sec, int64_t& nsec);
void normalizeSecNSecSigned(int32_t& sec, int32_t& nsec);

class Duration {
 public:
  int32_t sec = 0;
  int32_t nsec = 0;

  Duration() = default;
  Duration(int32_t s, int32_t n) : sec(s), nsec(n) { normalizeSecNSecSigned(sec, nsec); }
  explicit Duration(double seconds);

  double toSec() const { return static_cast<double>(sec) + 1e-9 * static_cast<double>(nsec); }
  int64_t toNSec() const { return static_cast<int64_t>(sec) * 1000000000LL + nsec; }
  Duration& fromSec(double seconds);
  Duration& fromNSec(int64_t ns);
  bool isZero() const { return sec == 0 && nsec == 0; }

  Duration operator+(const Duration& o) const;
  Duration operator-(const Duration& o) const;
  Duration operator-() const;
  Duration operator*(double scale) const;
  Duration& operator+=(const Duration& o) { return *this = *this + o; }
  Duration& operator-=(const Duration& o) { return *this = *this - o; }
  bool operator==(const Duration& o) const { return sec == o.sec && nsec == o.nsec; }
  bool operator!=(const Duration& o) const { return !(*this == o); }
  bool operator<(const Duration& o) const { return toNSec() < o.toNSec(); }
  bool operator>(const Duration& o) const { return o < *this; }
  bool operator<=(const Duration& o) const { return !(o < *this); }
  bool operator>=(const Duration& o) const { return !(*this < o); }

  // Sleeps on the process clock (simulated time when switched).
  bool sleep() const;
  // Sleeps on the wall clock; resumes when a signal cuts the sleep short.
  bool wallSleep() const;
};

class Time {
 public:
  uint32_t sec = 0;
  uint32_t nsec = 0;

  Time() = default;
  Time(uint32_t s, uint32_t n) : sec(s), nsec(n) { normalizeSecNSec(sec, nsec); }
  explicit Time(double seconds);

  double toSec() const { return static_cast<double>(sec) + 1e-9 * static_cast<double>(nsec); }
  uint64_t toNSec() const { return static_cast<uint64_t>(sec) * 1000000000ULL + nsec; }
  Time& fromSec(double seconds);
  Time& fromNSec(uint64_t ns);
  bool isZero() const { return sec == 0 && nsec == 0; }

  Duration operator-(const Time& o) const;
  Time operator+(const Duration& d) const;
  Time operator-(const Duration& d) const;
  Time& operator+=(const Duration& d) { return *this = *this + d; }
  Time& operator-=(const Duration& d) { return *this = *this - d; }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool operator!=(const Time& o) const { return !(*this == o); }
  bool operator<(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool operator>(const Time& o) const { return o < *this; }
  bool operator<=(const Time& o) const { return !(o < *this); }
  bool operator>=(const Time& o) const { return !(*this < o); }

  // Process clock: wall time, or the simulated time fed from "/clock" once
  // setType selected it.
  static Time now();
  static Time WallTime();
  static Time monotonic();
  // 0: wall clock; 1: simulated time from "/clock".
  static void setType(int type);
  static int getType();
};

extern const Duration QUOR_DURATION_MAX;
extern const Duration QUOR_DURATION_MIN;
extern const Time TIME_MAX;
extern const Time TIME_MIN;

class Rate {
 public:
  explicit Rate(double hz);
  // Sleeps until the next period boundary; false when the loop overran.
  bool sleep();
  void reset();
  Duration expectedCycleTime() const { return period_; }
  Duration cycleTime() const { return actual_; }

 private:
  Time start_;
  Duration period_;
  Duration actual_;
};

}  // namespace quor
