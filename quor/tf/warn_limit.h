#pragma once
// Rate limit of the store's repeated warnings: each warning text has one
// process-wide timestamp and prints at most once per wall-clock second.
#include <atomic>

#include "quor/os/time.h"

namespace quor {
namespace tf {
namespace detail {

// True when the warning may print now (more than 1 s after the last one, or
// the wall clock went back); the timestamp is then renewed.
inline bool warnAllowed(std::atomic<double>& last) {
  const double now = quor::Time::WallTime().toSec();
  double prev = last.load();
  while (now - prev > 1.0 || now < prev) {
    if (last.compare_exchange_weak(prev, quor::Time::WallTime().toSec())) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace tf
}  // namespace quor
