#pragma once
// Newest-message hand-over from a subscriber callback to the 1 kHz loop: the
// callback stores the received object (a shared pointer to const, never
// changed afterwards) in a real-time buffer and then raises the ready flag;
// the loop lowers the flag and takes the newest object without waiting. A
// message that arrives while the loop takes raises the flag again, so it is
// taken in the next cycle. The loop never sees a half-written record.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "quor/realtime_tools/realtime_buffer.h"

template <class T>
void handOverPut(quor::realtime_tools::RealtimeBuffer<T>& record, std::atomic<std::uint8_t>& on,
                 const std::shared_ptr<const T>& msg) {
  record.writeNonRT(msg);
  on.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::this_thread::yield();
}

// The newest object, or null when nothing new arrived since the last take.
template <class T>
std::shared_ptr<const T> handOverTake(quor::realtime_tools::RealtimeBuffer<T>& record,
                                      std::atomic<std::uint8_t>& on) {
  if (on.exchange(0) != 1) return nullptr;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return record.readFromRT();
}
