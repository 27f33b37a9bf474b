#pragma once
// Large messages in shared memory (shared_buffer.cpp). A publisher encodes
// a large message once, straight into a memory file it keeps mapped and
// reuses (its pool); each subscriber it goes to gets the file's descriptor in
// its inbox packet, maps it (once: the mapping is cached) and decodes from
// the mapping. Every receiver has a byte of its own in the file's first page
// (its slot), raised by the publisher before the packet goes and lowered by
// the receiver once it has delivered or thrown the message away; a buffer
// whose slots are all down is free again. The raised slots also count what a
// subscriber holds, so a stopped one pins a bounded number of messages.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quor {
namespace core {

struct Outlet;

// Messages from this size on take the shared-memory path: below it, one more
// copy through the socket costs less than passing and looking up a file.
constexpr size_t kSharedMin = 16 << 10;
// A subscriber may hold this many shared messages of one publisher whatever
// their size, and more only while they stay within its inbox's byte bound.
constexpr int kPinnedMessages = 4;

// Layout of a buffer: the slot page, then the encoded message.
constexpr size_t kSlotPage = 4096;
constexpr uint64_t kSharedMagic = 0x3162667372756f71ULL;  // "quorsfb1"
struct SharedHead {
  uint64_t magic;
  uint64_t capacity;  // bytes after the slot page
  // One byte per receiver of the current message; 1: not released yet.
  std::atomic<uint8_t> slots[kSlotPage - 16];
};
static_assert(sizeof(SharedHead) == kSlotPage, "slot page layout");
constexpr uint32_t kMaxSlots = kSlotPage - 16;

// One buffer of a publisher's pool.
struct PoolBuffer {
  int fd = -1;
  uint8_t* base = nullptr;
  size_t capacity = 0;  // message bytes it can take
  size_t length = 0;    // of the message in it
  uint32_t next_slot = 0;  // slots rotate: a late release never lowers a new receiver's
  struct Holder {
    std::weak_ptr<Outlet> outlet;
    uint32_t slot;
  };
  std::vector<Holder> holders;  // receivers that have not released it
  ~PoolBuffer();
  SharedHead* head() const { return reinterpret_cast<SharedHead*>(base); }
  uint8_t* data() const { return base + kSlotPage; }
};

// A publisher's buffers (guarded by the publisher's lock).
class SharedPool {
 public:
  // Drops holders that released (or whose subscriber is no longer among
  // `alive`), then counts what each outlet of `alive` still holds.
  void reclaim(const std::vector<const Outlet*>& alive, std::vector<int>& held, std::vector<size_t>& held_bytes);
  // A free buffer of at least `length` bytes (made when none is free), or
  // nullptr. The buffer stays the caller's until it adds holders.
  PoolBuffer* acquire(size_t length);
  // Marks `slot` of `b` raised for `outlet` (before its packet goes).
  void hold(PoolBuffer& b, const std::shared_ptr<Outlet>& outlet, uint32_t slot);
  // Takes back the last hold (its packet could not be sent).
  void unhold(PoolBuffer& b);
  size_t size() const { return buffers_.size(); }

 private:
  std::vector<std::unique_ptr<PoolBuffer>> buffers_;
};

// A receiver's mapping of one publisher's buffer.
struct SharedMapping {
  dev_t dev = 0;
  ino_t ino = 0;
  uint8_t* base = nullptr;
  size_t size = 0;
  uint64_t last_use = 0;
  ~SharedMapping();
};

// One message a receiver holds in a shared buffer; lowers its slot when it
// lets go (delivered, thrown away or replaced).
class SharedHold {
 public:
  SharedHold() = default;
  SharedHold(std::shared_ptr<SharedMapping> m, uint32_t slot) : map_(std::move(m)), slot_(slot) {}
  SharedHold(SharedHold&& o) noexcept : map_(std::move(o.map_)), slot_(o.slot_) {}
  SharedHold& operator=(SharedHold&& o) noexcept {
    if (this != &o) {
      release();
      map_ = std::move(o.map_);
      slot_ = o.slot_;
    }
    return *this;
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  ~SharedHold() { release(); }
  void release();
  explicit operator bool() const { return static_cast<bool>(map_); }

 private:
  std::shared_ptr<SharedMapping> map_;
  uint32_t slot_ = 0;
};

// A receiver's mappings, reused while the publisher reuses its buffers
// (one thread only: the subscriber's reader).
class SharedMapCache {
 public:
  // Maps (or finds) the buffer behind `fd` (which it closes) and checks that
  // `length` bytes and `slot` fit in it; false when the file is not a
  // well-formed buffer.
  bool take(int fd, size_t length, uint32_t slot, SharedHold& hold, const uint8_t*& data);
  void clear() { maps_.clear(); }

 private:
  void trim();
  std::vector<std::shared_ptr<SharedMapping>> maps_;
  uint64_t tick_ = 0;
};

}  // namespace core
}  // namespace quor
