#pragma once
// A transform store that fills itself from "/tf" and "/tf_static" (both
// transform-list types) and serves the frame graph on "/tf_frames".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <tf/FrameGraph.h>
#include <tf/tfMessage.h>
#include <tf2_msgs/TFMessage.h>

#include "quor/os/service_server.h"
#include "quor/os/subscriber.h"
#include "quor/tf/transformer.h"

namespace quor {
namespace tf {

class TransformListener : public Transformer {
 public:
  TransformListener(quor::Duration cache_length = quor::Duration(10, 0), const std::string& frame_prefix = "");
  ~TransformListener() override;

  // The node's state.
  bool ok() const override;

  bool getFrames(const quor::tf::FrameGraphRequest& request, quor::tf::FrameGraphResponse& response);

  void subscription_callback(const quor::tf::tfMessage& msg);
  void subscription_callback_static(const std::shared_ptr<const quor::tf::tfMessage>& msg);
  void subscription_callback_tf2(const std::shared_ptr<const quor::tf2_msgs::TFMessage>& msg);
  void subscription_callback_tf2_static(const std::shared_ptr<const quor::tf2_msgs::TFMessage>& msg);

 private:
  void subscription_callback_impl(const quor::tf::tfMessage& msg, bool static_frame);

  // Process-clock time of the last received list, in nanoseconds. Callbacks
  // run on several delivery threads at once: the clock is read and compared
  // under the lock, so one thread's earlier reading is never taken for the
  // clock going back.
  std::mutex update_mutex_;
  uint64_t last_update_ns_ = 0;
  std::unique_ptr<quor::ServiceServer<quor::tf::FrameGraph, TransformListener>> frames_server_;
  std::unique_ptr<quor::Subscriber<quor::tf::tfMessage, TransformListener>> tf_sub_;
  std::unique_ptr<quor::Subscriber<quor::tf::tfMessage, TransformListener>> tf_static_sub_;
  std::unique_ptr<quor::Subscriber<quor::tf2_msgs::TFMessage, TransformListener>> tf2_sub_;
  std::unique_ptr<quor::Subscriber<quor::tf2_msgs::TFMessage, TransformListener>> tf2_static_sub_;
};

}  // namespace tf
}  // namespace quor
