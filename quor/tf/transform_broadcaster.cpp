#include "quor/tf/transform_broadcaster.h"

#include <utility>

#include <tf/tfMessage.h>

#include "quor/os/node_handle_base.h"
#include "quor/tf/resolve.h"

namespace quor {
namespace tf {

TransformBroadcaster::TransformBroadcaster(std::string frame_prefix)
    : frame_prefix_(std::move(frame_prefix)),
      publisher_(std::make_shared<quor::Publisher>("/tf", quor::tf::tfMessage())),
      pool_(1, "tf") {
  quor::nh()->advertise(*publisher_, false, 50);
}

TransformBroadcaster::~TransformBroadcaster() { pool_.shutdown(3); }

void TransformBroadcaster::sendTransform(const std::vector<quor::geometry_msgs::TransformStamped>& transforms) {
  auto msg = std::make_shared<quor::tf::tfMessage>();
  msg->transforms.reserve(transforms.size());
  for (const auto& t : transforms) {
    msg->transforms.push_back(t);
    auto& copy = msg->transforms.back();
    copy.header.frame_id = resolve(frame_prefix_, copy.header.frame_id);
    copy.child_frame_id = resolve(frame_prefix_, copy.child_frame_id);
  }
  // The task owns what it uses: it never touches the broadcaster itself.
  std::shared_ptr<quor::Publisher> publisher = publisher_;
  pool_.schedule([publisher, msg] { publisher->publish(std::shared_ptr<const quor::tf::tfMessage>(msg)); }, 100);
}

}  // namespace tf
}  // namespace quor
