#pragma once
// Outgoing text frames of one websocket connection, shared by the websocket
// servers of the robot's programs. Any thread may queue a frame; only the
// server thread writes to the socket (`writeOne` from its writable callback).
//
// The state is owned through a shared pointer: a writer, executer or relay
// that keeps a queue after its connection has gone queues nothing, and the
// server's context is woken only while it is alive (`ContextWaker`).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

struct lws;
struct lws_context;
struct lws_ring;

namespace wsq {

// The context a server thread runs, for waking it from other threads. The
// server sets it after creating the context and clears it before destroying it.
class ContextWaker {
 public:
  void set(lws_context* context);
  void clear();
  // lws_cancel_service on the live context; nothing once cleared.
  void wake();

 private:
  std::mutex mutex_;
  lws_context* context_ = nullptr;
};

// Levels of this layer's log lines, as the sink of ws_server.h receives them.
enum LogLevel { kLogWarn = 1, kLogError = 2 };

// A line for the program's log (the sink of ws_server.h).
void log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

class FrameQueue {
 public:
  enum class Result { Queued, Closed, Full, NoMemory };
  static constexpr unsigned kFrames = 100;

  // `wsi` is the connection the server thread writes to. At most `frames`
  // frames and (when not 0) `max_bytes` bytes wait; `binary` frames are
  // written as binary messages, else as text.
  FrameQueue(std::shared_ptr<ContextWaker> waker, lws* wsi, unsigned frames = kFrames, size_t max_bytes = 0,
             bool binary = false);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // False when the ring could not be created.
  bool ok() const { return ring_ != nullptr; }

  // Any thread: queues a copy of the bytes as one text frame and wakes the
  // server. A full ring drops the frame (logged once per second with the
  // count); a closed connection drops it silently.
  Result push(const void* data, size_t length);

  // Server thread: writes the oldest frame. 0 when written or nothing was
  // queued, -1 when the socket took less than the frame (close it).
  int writeOne();
  // Server thread: the connection is gone; later pushes are dropped and the
  // queued frames are freed.
  void close();

  bool closed() const;
  size_t queued() const;
  uint64_t dropped() const { return dropped_.load(); }
  lws* wsi() const { return wsi_; }

 private:
  mutable std::mutex mutex_;
  lws_ring* ring_ = nullptr;
  uint32_t tail_ = 0;
  size_t bytes_ = 0;  // frame bytes waiting
  const size_t max_bytes_;
  const bool binary_;
  bool closed_ = false;
  lws* const wsi_;
  const std::shared_ptr<ContextWaker> waker_;
  std::atomic<uint64_t> dropped_{0};
  int64_t last_drop_log_ms_ = -1;
};

}  // namespace wsq
