#include "robotkit/stop_latch.h"

namespace robotkit {

bool StopButtons::fromMap(const std::map<std::string, int>& map, StopButtons* out, std::string* why) {
  StopButtons b;
  for (const char* must : {"L1", "X"})
    if (map.find(must) == map.end()) {
      *why = std::string("no \"") + must + "\" button";
      return false;
    }
  const std::pair<const char*, int*> keys[] = {{"L1", &b.l1}, {"X", &b.x}, {"B", &b.b},
                                               {"Y", &b.y}, {"R1", &b.r1}, {"L2", &b.l2}, {"R2", &b.r2}};
  for (const auto& k : keys) {
    const auto it = map.find(k.first);
    if (it == map.end()) continue;  // that release combination stays on the built-in index
    if (it->second < 0) {
      *why = std::string("button \"") + k.first + "\" has index " + std::to_string(it->second);
      return false;
    }
    *k.second = it->second;
  }
  *out = b;
  return true;
}

void StopLatch::latch() {
  if (!active_) damped_ = false;
  active_ = true;
}

StopLatch::Joy StopLatch::onButtons(const int32_t* buttons, size_t n) {
  if (n < static_cast<size_t>(b_.stopNeeds())) return Joy::kShort;
  const bool l1 = pressed(buttons, n, b_.l1);
  const bool release = (l1 && (pressed(buttons, n, b_.b) || pressed(buttons, n, b_.r1))) ||
                       (pressed(buttons, n, b_.l2) && (pressed(buttons, n, b_.r2) || pressed(buttons, n, b_.y)));
  const bool fresh = release && !release_down_;
  release_down_ = release;  // held through a stop, it must be let go first
  if (l1 && pressed(buttons, n, b_.x)) {
    latch();
    return Joy::kStop;
  }
  if (!fresh || !active_) return Joy::kNone;
  if (held_) return Joy::kHeld;
  if (!damped_) return Joy::kUndamped;
  active_ = false;
  return Joy::kRelease;
}

StopLatch::Outside StopLatch::onOutside(int level) {
  if (level == 2) {
    const bool was = held_ && active_;
    held_ = true;
    latch();
    return was ? Outside::kNone : Outside::kStop;
  }
  if (level == 0 && held_) {
    held_ = false;
    return Outside::kReleased;
  }
  return Outside::kNone;
}

}  // namespace robotkit
