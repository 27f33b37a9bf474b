#pragma once
// The endpoint graph: what an endpoint announces, and where a publisher
// writes for each subscriber that matches it (graph.cpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base.h"

namespace quor {
namespace core {

struct SubscriberState;
class Link;

struct EndpointInfo {
  uint32_t eid;
  bool publisher;
  int32_t kind;
  bool latch;
  bool reliable;
  int32_t queue;
  std::string topic, type, md5;
  bool matches(const EndpointInfo& other) const {
    return topic == other.topic && type == other.type && md5 == other.md5;
  }
};

// Where a publisher writes for one subscriber: a local subscriber's inbox or
// the inbox end a peer passed us.
struct Outlet {
  int fd = -1;
  uint32_t eid = 0;  // subscriber id
  uint32_t pid = 0;  // its process
  std::shared_ptr<SubscriberState> local;
  const Link* link = nullptr;  // identity only
  std::shared_ptr<std::atomic<uint64_t>> link_sent;  // frames queued on that link
  bool wants_bytes = true;
  bool reliable = false;  // bounds what it may hold of our shared buffers
  ~Outlet();
};

struct Target {
  std::shared_ptr<Outlet> outlet;
  uint64_t seq = 0;
  // The last message was dropped and no later one told the subscriber yet.
  bool unreported = false;
};

}  // namespace core
}  // namespace quor
