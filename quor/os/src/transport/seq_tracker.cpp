#include "seq_tracker.h"

namespace quor {
namespace core {

uint64_t SeqTracker::onMessage(Key key, uint64_t seq) {
  if (seq == 0) return 0;  // not numbered
  auto it = next_.find(pack(key));
  if (it == next_.end()) {
    // The link's first packet: numbers before it were sent and lost.
    next_.emplace(pack(key), seq + 1);
    return seq - 1;
  }
  uint64_t lost = 0;
  if (seq >= it->second) {
    lost = seq - it->second;
  } else {
    // A lower number: the pair was matched again and numbering restarted.
    lost = seq - 1;
  }
  it->second = seq + 1;
  return lost;
}

uint64_t SeqTracker::onGap(Key key, uint64_t seq) {
  if (seq == 0) return 0;
  auto it = next_.find(pack(key));
  if (it == next_.end()) {
    next_.emplace(pack(key), seq + 1);
    return seq;
  }
  if (seq < it->second) return 0;  // already counted from a later message
  const uint64_t lost = seq - it->second + 1;
  it->second = seq + 1;
  return lost;
}

void SeqTracker::forget(Key key) { next_.erase(pack(key)); }

void SeqTracker::forgetProcess(uint32_t pid) {
  for (auto it = next_.begin(); it != next_.end();) {
    if (static_cast<uint32_t>(it->first >> 32) == pid) {
      it = next_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace core
}  // namespace quor
