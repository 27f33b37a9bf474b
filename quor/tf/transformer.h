#pragma once
// The tree of coordinate frames: per frame, the recent transforms to its
// parent in a time cache. setTransform feeds it; lookups walk the tree.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quor/os/time.h"
#include "quor/tf/resolve.h"
#include "quor/tf/stamped_transform.h"
#include "quor/tf/time_cache.h"

namespace quor {
namespace tf {

class Transformer {
 public:
  explicit Transformer(quor::Duration cache_length = quor::Duration(10, 0));
  virtual ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  virtual bool ok() const { return true; }

  // The number of a frame name, creating the frame when it is new.
  uint32_t lookupOrInsertFrameNumber(const std::string& frame_name);

  // Stores one transform; false (after an error or warning log) when it is
  // rejected. A static transform replaces the frame's single static sample.
  bool setTransform(const StampedTransform& transform, bool static_frame = false,
                    const std::string& authority = "default_authority");

  // Transform that maps coordinates in source_frame to target_frame at time
  // (zero: the latest time both chains have data for). Throws
  // TransformException when the frames are unknown or not connected, or the
  // time lies outside the stored data.
  void lookupTransform(const std::string& target_frame, const std::string& source_frame,
                       const quor::Time& time, StampedTransform& transform) const;
  bool canTransform(const std::string& target_frame, const std::string& source_frame,
                    const quor::Time& time, std::string* error_msg = nullptr) const;

  // Graphviz text of the whole tree.
  std::string allFramesAsDot() const;

  // Registers a function called after every accepted transform; gives its id.
  uint32_t addTransformsChangedListener(std::function<void()> callback);
  void removeTransformsChangedListener(uint32_t id);

  quor::Duration getCacheLength() const { return cache_length; }
  const std::string& getFramePrefix() const { return frame_prefix; }

 protected:
  // Drops the time-stamped samples of every non-static frame; frames, names,
  // authorities and static samples stay.
  void clearNonStaticCaches();

  // Number of a known frame, or 0.
  uint32_t lookupFrameNumber(const std::string& frame_name) const;
  quor::Time now() const;

  std::unordered_map<std::string, uint32_t> frameIDs_;
  std::vector<std::string> frameIDs_reverse_;
  std::map<uint32_t, std::string> frame_authority_;
  quor::Duration cache_length;
  std::vector<std::unique_ptr<TimeCache>> frames_;
  mutable std::recursive_mutex frame_mutex_;
  std::string frame_prefix;

  std::map<uint32_t, std::function<void()>> transforms_changed_;
  uint32_t transforms_changed_next_id_ = 0;
  std::mutex transforms_changed_mutex_;
  std::mutex notify_mutex_;

  bool use_wall_time_ = false;

 private:
  struct Chain;
  // Walks from frame n towards the root at time, accumulating the transform
  // from n to each frame passed.
  void walkChain(uint32_t n, const quor::Time& time, Chain& chain) const;
  quor::Time latestCommonTime(uint32_t target, uint32_t source) const;
};

}  // namespace tf
}  // namespace quor
