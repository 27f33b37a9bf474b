#pragma once
// Per-frame history of transforms to the parent frame.
#include <cstdint>
#include <set>
#include <string>

#include "quor/os/time.h"
#include "quor/tf/linear_math.h"

namespace quor {
namespace tf {

// One sample of a frame: its transform to the parent frame at a stamp.
struct TransformStorage {
  Quaternion rotation;
  Vector3 translation;
  quor::Time stamp;
  uint32_t frame_id = 0;        // number of the parent frame
  uint32_t child_frame_id = 0;  // number of the frame itself

  TransformStorage() = default;
  TransformStorage(const Quaternion& r, const Vector3& t, const quor::Time& s, uint32_t parent,
                   uint32_t child)
      : rotation(r), translation(t), stamp(s), frame_id(parent), child_frame_id(child) {}

  // Samples are ordered by stamp alone.
  bool operator<(const TransformStorage& o) const { return stamp < o.stamp; }
};

class TimeCache {
 public:
  explicit TimeCache(bool static_frame = false, quor::Duration keep_duration = quor::Duration(10, 0));

  // The sample at `time`: the static sample of a static frame (stamped with
  // `time`), the newest for time zero, an exact sample, or the interpolation
  // between the two around `time`. No extrapolation. error_text is unused.
  bool getData(quor::Time time, TransformStorage& sample, std::string* error_text = nullptr) const;

  // Adds a sample to a non-static cache; false when it is older than the
  // window allows.
  bool insertData(const TransformStorage& sample);
  // Replaces the static sample.
  void setStaticData(const TransformStorage& sample) { static_sample = sample; }
  // Drops every time-stamped sample.
  void clearList() { samples.clear(); }

  size_t getListLength() const { return samples.size(); }
  quor::Time getLatestTimestamp() const { return samples.empty() ? quor::Time() : samples.rbegin()->stamp; }
  quor::Time getOldestTimestamp() const { return samples.empty() ? quor::Time() : samples.begin()->stamp; }

  bool static_frame;
  std::set<TransformStorage> samples;
  quor::Duration keep_duration;
  TransformStorage static_sample;
};

}  // namespace tf
}  // namespace quor
