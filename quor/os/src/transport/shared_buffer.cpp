// Large messages in shared memory: the publisher's pool of mapped memory
// files and the receiver's cache of their mappings.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "graph.h"
#include "shared_buffer.h"

namespace quor {
namespace core {

namespace {
// Free buffers a pool keeps for the next messages.
constexpr size_t kSpareFree = 2;
// Mappings a receiver keeps beyond those it holds messages in.
constexpr size_t kMaxMaps = 8;
constexpr size_t kMaxMappedBytes = 32u << 20;

size_t pageRound(size_t n) { return (n + kSlotPage - 1) / kSlotPage * kSlotPage; }

std::unique_ptr<PoolBuffer> makeBuffer(size_t length) {
  // Some room to spare, so messages that grow a little still fit.
  const size_t capacity = pageRound(length + length / 8);
  int fd = ::memfd_create("quor-msg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Sealed against shrinking: no receiver's mapping can fault.
  if (::ftruncate(fd, static_cast<off_t>(kSlotPage + capacity)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kSlotPage + capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto b = std::make_unique<PoolBuffer>();
  b->fd = fd;
  b->base = static_cast<uint8_t*>(p);
  b->capacity = capacity;
  b->head()->magic = kSharedMagic;
  b->head()->capacity = capacity;
  return b;
}
}  // namespace

PoolBuffer::~PoolBuffer() {
  if (base) ::munmap(base, kSlotPage + capacity);
  if (fd >= 0) ::close(fd);
}

void SharedPool::reclaim(const std::vector<const Outlet*>& alive, std::vector<int>& held,
                         std::vector<size_t>& held_bytes) {
  held.assign(alive.size(), 0);
  held_bytes.assign(alive.size(), 0);
  for (auto& b : buffers_) {
    auto& hs = b->holders;
    for (size_t i = 0; i < hs.size();) {
      auto o = hs[i].outlet.lock();
      const auto at = o ? std::find(alive.begin(), alive.end(), o.get()) : alive.end();
      if (at == alive.end() || b->head()->slots[hs[i].slot].load(std::memory_order_acquire) == 0) {
        hs[i] = std::move(hs.back());
        hs.pop_back();
        continue;
      }
      const size_t k = static_cast<size_t>(at - alive.begin());
      ++held[k];
      held_bytes[k] += b->length;
      ++i;
    }
  }
}

PoolBuffer* SharedPool::acquire(size_t length) {
  PoolBuffer* best = nullptr;
  for (auto& b : buffers_) {
    if (b->holders.empty() && b->capacity >= length && (!best || b->capacity < best->capacity)) best = b.get();
  }
  // Free buffers too small for this message go, and beyond a few spares
  // the others too.
  size_t spare = 0;
  for (size_t i = 0; i < buffers_.size();) {
    PoolBuffer* b = buffers_[i].get();
    if (b != best && b->holders.empty()) {
      if (b->capacity < length || spare == kSpareFree) {
        buffers_.erase(buffers_.begin() + static_cast<long>(i));
        continue;
      }
      ++spare;
    }
    ++i;
  }
  if (best) return best;
  auto b = makeBuffer(length);
  if (!b) return nullptr;
  buffers_.push_back(std::move(b));
  return buffers_.back().get();
}

void SharedPool::hold(PoolBuffer& b, const std::shared_ptr<Outlet>& outlet, uint32_t slot) {
  b.head()->slots[slot].store(1, std::memory_order_release);
  b.holders.push_back(PoolBuffer::Holder{outlet, slot});
}

void SharedPool::unhold(PoolBuffer& b) {
  if (b.holders.empty()) return;
  b.head()->slots[b.holders.back().slot].store(0, std::memory_order_release);
  b.holders.pop_back();
}

SharedMapping::~SharedMapping() {
  if (base) ::munmap(base, size);
}

void SharedHold::release() {
  if (!map_) return;
  reinterpret_cast<SharedHead*>(map_->base)->slots[slot_].store(0, std::memory_order_release);
  map_.reset();
}

bool SharedMapCache::take(int fd, size_t length, uint32_t slot, SharedHold& hold, const uint8_t*& data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  std::shared_ptr<SharedMapping> m;
  for (auto& c : maps_) {
    if (c->dev == st.st_dev && c->ino == st.st_ino) m = c;
  }
  if (m) {
    ::close(fd);
  } else {
    // Only a buffer that cannot shrink under the mapping is mapped.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    const size_t size = static_cast<size_t>(st.st_size);
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || size < kSlotPage) {
      ::close(fd);
      return false;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    m = std::make_shared<SharedMapping>();
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    m->base = static_cast<uint8_t*>(p);
    m->size = size;
    auto* h = reinterpret_cast<const SharedHead*>(m->base);
    if (h->magic != kSharedMagic || h->capacity > size - kSlotPage) return false;
    maps_.push_back(m);
    trim();
  }
  m->last_use = ++tick_;
  if (slot >= kMaxSlots) return false;
  hold = SharedHold(m, slot);
  if (length > m->size - kSlotPage) {
    hold.release();
    return false;
  }
  data = m->base + kSlotPage;
  return true;
}

void SharedMapCache::trim() {
  for (;;) {
    size_t bytes = 0;
    for (auto& c : maps_) bytes += c->size;
    if (maps_.size() <= kMaxMaps && bytes <= kMaxMappedBytes) return;
    // The least recently used mapping no message is held in.
    auto victim = maps_.end();
    for (auto it = maps_.begin(); it != maps_.end(); ++it) {
      if (it->use_count() == 1 && (victim == maps_.end() || (*it)->last_use < (*victim)->last_use)) victim = it;
    }
    if (victim == maps_.end()) return;
    maps_.erase(victim);
  }
}

}  // namespace core
}  // namespace quor
