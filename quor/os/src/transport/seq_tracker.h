#pragma once
// Losses of one subscriber, counted from the per-publisher sequence numbers of
// the packets in its inbox. Every publisher numbers its messages to each
// subscriber from 1; a number skipped is a message lost on the way (a full
// inbox). One entry per publisher link: made by the link's first packet,
// removed when the publisher goes, so the table is as large as the number of
// live publishers and never forgets one that still sends. Pure: no I/O, no
// locks; the subscriber's delivery thread owns it.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace quor {
namespace core {

class SeqTracker {
 public:
  struct Key {
    uint32_t pid, eid;  // publisher process and endpoint
  };
  // A message numbered `seq` arrived: the messages of that publisher lost
  // just before it.
  [[nodiscard]] uint64_t onMessage(Key key, uint64_t seq);
  // The sender dropped every message up to and including `seq`: those not
  // counted yet.
  [[nodiscard]] uint64_t onGap(Key key, uint64_t seq);
  // The publisher went: its numbers are no longer expected.
  void forget(Key key);
  // Every publisher of process `pid` went.
  void forgetProcess(uint32_t pid);
  void clear() { next_.clear(); }
  size_t size() const { return next_.size(); }

 private:
  static uint64_t pack(Key k) { return (static_cast<uint64_t>(k.pid) << 32) | k.eid; }
  std::unordered_map<uint64_t, uint64_t> next_;  // the number expected next
};

}  // namespace core
}  // namespace quor
