#include "quor/tf/time_cache.h"

#include <atomic>

#include "quor/os/core.h"
#include "quor/tf/warn_limit.h"

namespace quor {
namespace tf {

namespace {
std::atomic<double> g_last_too_old{0.0};
std::atomic<double> g_last_same_time{0.0};
}  // namespace

TimeCache::TimeCache(bool static_frame_, quor::Duration keep_duration_)
    : static_frame(static_frame_), keep_duration(keep_duration_) {}

bool TimeCache::getData(quor::Time time, TransformStorage& sample, std::string* /*error_text*/) const {
  if (static_frame) {
    sample = static_sample;
    sample.stamp = time;
    return true;
  }
  if (samples.empty()) return false;
  if (time.isZero()) {
    sample = *samples.rbegin();
    return true;
  }
  if (samples.size() == 1) {
    if (samples.begin()->stamp != time) return false;
    sample = *samples.begin();
    return true;
  }
  const TransformStorage& oldest = *samples.begin();
  const TransformStorage& newest = *samples.rbegin();
  if (time == newest.stamp) {
    sample = newest;
    return true;
  }
  if (time == oldest.stamp) {
    sample = oldest;
    return true;
  }
  if (time > newest.stamp || time < oldest.stamp) return false;

  TransformStorage key;
  key.stamp = time;
  auto later = samples.upper_bound(key);
  auto earlier = std::prev(later);
  if (earlier->frame_id != later->frame_id) {
    // The parent changed in between: no meaningful blend.
    sample = *earlier;
    return true;
  }
  if (earlier->stamp == later->stamp) {
    sample = *later;
    return true;
  }
  const double t0 = earlier->stamp.toSec();
  const double r = (time.toSec() - t0) / (later->stamp.toSec() - t0);
  sample = *earlier;
  sample.translation = later->translation * r + earlier->translation * (1.0 - r);
  sample.rotation = earlier->rotation.slerp(later->rotation, r);
  return true;
}

bool TimeCache::insertData(const TransformStorage& sample) {
  if (!samples.empty()) {
    const quor::Time newest = samples.rbegin()->stamp;
    if (newest > sample.stamp + keep_duration) {
      if (detail::warnAllowed(g_last_too_old))
        quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "insertData", true,
                     "Trying to add data that dates back longer than we want to keep history");
      return false;
    }
    if (!(newest < sample.stamp)) {
      auto same = samples.find(sample);
      if (same != samples.end()) {
        samples.erase(same);
        if (detail::warnAllowed(g_last_same_time))
          quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "insertData", true,
                       "Already have data at that exact time, delete it to ensure the latest data is stored");
      }
    }
  }
  samples.insert(sample);
  const quor::Time newest = samples.rbegin()->stamp;
  while (samples.size() > 1 && samples.begin()->stamp + keep_duration < newest) samples.erase(samples.begin());
  return true;
}

}  // namespace tf
}  // namespace quor
