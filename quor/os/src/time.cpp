// Time, Duration and Rate, with simulated time fed from "/clock".
#include "quor/os/time.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "transport/runtime.h"

namespace quor {

void normalizeSecNSec(uint64_t& sec, uint64_t& nsec) {
  sec += nsec / 1000000000ULL;
  nsec %= 1000000000ULL;
}
void normalizeSecNSec(uint32_t& sec, uint32_t& nsec) {
  uint64_t s = sec, n = nsec;
  normalizeSecNSec(s, n);
  sec = static_cast<uint32_t>(s);
  nsec = static_cast<uint32_t>(n);
}
void normalizeSecNSecSigned(int64_t& sec, int64_t& nsec) {
  int64_t carry = nsec / 1000000000LL;
  nsec %= 1000000000LL;
  if (nsec < 0) {
    nsec += 1000000000LL;
    --carry;
  }
  sec += carry;
}
void normalizeSecNSecSigned(int32_t& sec, int32_t& nsec) {
  int64_t s = sec, n = nsec;
  normalizeSecNSecSigned(s, n);
  sec = static_cast<int32_t>(s);
  nsec = static_cast<int32_t>(n);
}

namespace {
Duration makeDuration(int32_t s, int32_t n) {
  Duration d;
  d.sec = s;
  d.nsec = n;
  return d;
}
Time makeTime(uint32_t s, uint32_t n) {
  Time t;
  t.sec = s;
  t.nsec = n;
  return t;
}
int64_t roundNs(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

Time fromClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return makeTime(static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

std::atomic<int> g_type{0};
std::atomic<uint64_t> g_sim_ns{0};
// Never destroyed: the clock feed's delivery thread may run past exit.
std::mutex& g_sim_mutex = *new std::mutex;
std::condition_variable& g_sim_cond = *new std::condition_variable;

// Receives "/clock" (rosgraph_msgs/Clock: one time, 8 bytes) once simulated
// time is selected.
class ClockFeed : public SubscriberBase {
 public:
  ClockFeed() {
    msg_type = "rosgraph_msgs/Clock";
    msg_md5 = "a9c97c1d230cfc112e270351a944ee47";
    setTopic("/clock");
  }
  ~ClockFeed() override { unsubscribe(); }
  void callback(uint8_t* buffer, int length) override {
    if (length < CALLER_ID_SIZE + 8) return;
    uint32_t s, n;
    std::memcpy(&s, buffer + CALLER_ID_SIZE, 4);
    std::memcpy(&n, buffer + CALLER_ID_SIZE + 4, 4);
    {
      std::lock_guard<std::mutex> lock(g_sim_mutex);
      g_sim_ns = static_cast<uint64_t>(s) * 1000000000ULL + n;
    }
    g_sim_cond.notify_all();
  }
  void intraProcess(const std::shared_ptr<const quor::Msg>& msg) override {
    // Same process: encode to read the time the same way.
    uint8_t buf[CALLER_ID_SIZE + 16] = {};
    if (msg->serializedLength() > 16) return;
    int n = msg->serialize(buf + CALLER_ID_SIZE, 16);
    callback(buf, CALLER_ID_SIZE + n);
  }
};

std::mutex& g_feed_mutex = *new std::mutex;
ClockFeed* g_feed = nullptr;

void ensureFeed() {
  if (g_type.load() != 1 || !core::Core::get().inited()) return;
  std::lock_guard<std::mutex> lock(g_feed_mutex);
  if (g_feed) return;
  g_feed = new ClockFeed();  // kept for the life of the process
  g_feed->subscribe(quor::nh(), false, false, 1);
}
}  // namespace

void startClockFeed() { ensureFeed(); }

const Duration QUOR_DURATION_MAX = makeDuration(2147483647, 999999999);
const Duration QUOR_DURATION_MIN = makeDuration(-2147483647 - 1, 0);
const Time TIME_MAX = makeTime(4294967295u, 999999999u);
const Time TIME_MIN = makeTime(0, 1);

// ---------------------------------------------------------------- Duration

Duration::Duration(double seconds) { fromSec(seconds); }

Duration& Duration::fromSec(double seconds) { return fromNSec(roundNs(seconds)); }

Duration& Duration::fromNSec(int64_t ns) {
  int64_t s = ns / 1000000000LL, n = ns % 1000000000LL;
  normalizeSecNSecSigned(s, n);
  sec = static_cast<int32_t>(s);
  nsec = static_cast<int32_t>(n);
  return *this;
}

Duration Duration::operator+(const Duration& o) const { return Duration().fromNSec(toNSec() + o.toNSec()); }
Duration Duration::operator-(const Duration& o) const { return Duration().fromNSec(toNSec() - o.toNSec()); }
Duration Duration::operator-() const { return Duration().fromNSec(-toNSec()); }
Duration Duration::operator*(double scale) const {
  return Duration().fromNSec(static_cast<int64_t>(std::llround(static_cast<double>(toNSec()) * scale)));
}

bool Duration::wallSleep() const {
  if (toNSec() <= 0) return true;
  timespec req{sec, nsec}, rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  return true;
}

bool Duration::sleep() const {
  if (Time::getType() != 1) return wallSleep();
  Time end = Time::now() + *this;
  std::unique_lock<std::mutex> lock(g_sim_mutex);
  while (Time::getType() == 1 && Time::now() < end) {
    g_sim_cond.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------- Time

Time::Time(double seconds) { fromSec(seconds); }

Time& Time::fromSec(double seconds) {
  if (seconds <= 0) return fromNSec(0);
  return fromNSec(static_cast<uint64_t>(roundNs(seconds)));
}

Time& Time::fromNSec(uint64_t ns) {
  sec = static_cast<uint32_t>(ns / 1000000000ULL);
  nsec = static_cast<uint32_t>(ns % 1000000000ULL);
  return *this;
}

Duration Time::operator-(const Time& o) const {
  return Duration().fromNSec(static_cast<int64_t>(toNSec()) - static_cast<int64_t>(o.toNSec()));
}
Time Time::operator+(const Duration& d) const {
  int64_t ns = static_cast<int64_t>(toNSec()) + d.toNSec();
  return Time().fromNSec(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}
Time Time::operator-(const Duration& d) const {
  int64_t ns = static_cast<int64_t>(toNSec()) - d.toNSec();
  return Time().fromNSec(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

Time Time::now() {
  if (g_type.load(std::memory_order_relaxed) == 1) return Time().fromNSec(g_sim_ns.load());
  return fromClock(CLOCK_REALTIME);
}
Time Time::WallTime() { return fromClock(CLOCK_REALTIME); }
Time Time::monotonic() { return fromClock(CLOCK_MONOTONIC); }

void Time::setType(int type) {
  g_type = type == 1 ? 1 : 0;
  g_sim_cond.notify_all();
  ensureFeed();
}
int Time::getType() { return g_type.load(); }

// ---------------------------------------------------------------- Rate

Rate::Rate(double hz) : start_(Time::now()), period_(hz > 0 ? Duration(1.0 / hz) : Duration()), actual_() {}

void Rate::reset() { start_ = Time::now(); }

bool Rate::sleep() {
  Time expected_end = start_ + period_;
  Time actual_end = Time::now();
  // The clock went backwards: start over from now.
  if (actual_end < start_) expected_end = actual_end + period_;
  Duration sleep_time = expected_end - actual_end;
  actual_ = actual_end - start_;
  start_ = expected_end;
  if (sleep_time <= Duration()) {
    // Overran by more than a period: do not try to catch up.
    if (actual_end > expected_end + period_) start_ = actual_end;
    return false;
  }
  return sleep_time.sleep();
}

}  // namespace quor
