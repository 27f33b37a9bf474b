#include "quor/ws_server/frame_queue.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <cstring>


namespace wsq {
namespace {

struct Element {
  unsigned char* payload;  // LWS_PRE bytes of headroom, then the frame
  size_t length;
};

void destroyElement(void* p) {
  auto* e = static_cast<Element*>(p);
  std::free(e->payload);
  e->payload = nullptr;
  e->length = 0;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ContextWaker::set(lws_context* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = context;
}

void ContextWaker::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = nullptr;
}

void ContextWaker::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (context_) lws_cancel_service(context_);
}

FrameQueue::FrameQueue(std::shared_ptr<ContextWaker> waker, lws* wsi, unsigned frames, size_t max_bytes,
                       bool binary)
    : max_bytes_(max_bytes), binary_(binary), wsi_(wsi), waker_(std::move(waker)) {
  ring_ = lws_ring_create(sizeof(Element), frames, destroyElement);
}

FrameQueue::~FrameQueue() {
  if (ring_) lws_ring_destroy(ring_);
}

FrameQueue::Result FrameQueue::push(const void* data, size_t length) {
  Result result = Result::Queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !ring_) return Result::Closed;
    if (lws_ring_get_count_free_elements(ring_) == 0 || (max_bytes_ && bytes_ + length > max_bytes_)) {
      result = Result::Full;
    } else {
      Element e{static_cast<unsigned char*>(std::malloc(length + LWS_PRE)), length};
      if (!e.payload) {
        result = Result::NoMemory;
      } else {
        if (length) std::memcpy(e.payload + LWS_PRE, data, length);
        if (lws_ring_insert(ring_, &e, 1) != 1) {
          std::free(e.payload);
          result = Result::Full;
        } else {
          bytes_ += length;
        }
      }
    }
    if (result != Result::Queued) {
      const uint64_t n = ++dropped_;
      const int64_t now = nowMs();
      if (last_drop_log_ms_ < 0 || now - last_drop_log_ms_ >= 1000) {
        last_drop_log_ms_ = now;
        if (result == Result::NoMemory)
          log(kLogError, "OOM: malloc dropping! (%llu dropped)", static_cast<unsigned long long>(n));
        else
          log(kLogError, "OOM: ringbuffer dropping! (%llu dropped; the client is not reading: %zu bytes wait)",
              static_cast<unsigned long long>(n), bytes_);
      }
      return result;
    }
  }
  if (waker_) waker_->wake();
  return result;
}

int FrameQueue::writeOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !ring_) return 0;
  const auto* e = static_cast<const Element*>(lws_ring_get_element(ring_, &tail_));
  if (!e) return 0;
  const int n = lws_write(wsi_, e->payload + LWS_PRE, e->length, binary_ ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
  if (n < static_cast<int>(e->length)) {
    log(kLogError, "ERROR %d writing to ws socket", n);
    return -1;
  }
  bytes_ -= e->length;
  lws_ring_consume(ring_, &tail_, nullptr, 1);
  lws_ring_update_oldest_tail(ring_, tail_);
  if (lws_ring_get_element(ring_, &tail_)) lws_callback_on_writable(wsi_);
  return 0;
}

void FrameQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  bytes_ = 0;
  if (ring_) {
    lws_ring_destroy(ring_);
    ring_ = nullptr;
  }
}

bool FrameQueue::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

size_t FrameQueue::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ring_) return 0;
  uint32_t tail = tail_;
  return lws_ring_get_count_waiting_elements(ring_, &tail);
}

}  // namespace wsq
