#pragma once
// Publishes transforms on "/tf" as tf/tfMessage from a private one-thread
// pool "tf", so the caller (a control loop) never waits for the middleware.
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>

#include "quor/os/publisher.h"
#include "quor/os/threadpool.h"

namespace quor {
namespace tf {

class TransformBroadcaster {
 public:
  explicit TransformBroadcaster(std::string frame_prefix = "");
  // Drops the publications still pending.
  ~TransformBroadcaster();
  TransformBroadcaster(const TransformBroadcaster&) = delete;
  TransformBroadcaster& operator=(const TransformBroadcaster&) = delete;

  // One tf/tfMessage with all the given transforms, frame names resolved
  // under the prefix; at most 100 publications wait, the oldest go first.
  void sendTransform(const std::vector<quor::geometry_msgs::TransformStamped>& transforms);

 private:
  std::string frame_prefix_;
  // Shared with the queued tasks, which may outlive the broadcaster.
  std::shared_ptr<quor::Publisher> publisher_;
  quor::ThreadPool pool_;
};

}  // namespace tf
}  // namespace quor
