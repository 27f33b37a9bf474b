#include "quor/tf/transform_listener.h"

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "quor/tf/transform_datatypes.h"

namespace quor {
namespace tf {

TransformListener::TransformListener(quor::Duration cache_length, const std::string& prefix)
    : Transformer(cache_length) {
  frame_prefix = prefix;
  last_update_ns_ = quor::Time::now().toNSec();

  frames_server_.reset(new quor::ServiceServer<quor::tf::FrameGraph, TransformListener>(
      "/tf_frames", &TransformListener::getFrames, this));
  tf_sub_.reset(new quor::Subscriber<quor::tf::tfMessage, TransformListener>(
      "/tf", &TransformListener::subscription_callback, this));
  tf_static_sub_.reset(new quor::Subscriber<quor::tf::tfMessage, TransformListener>(
      "/tf_static", &TransformListener::subscription_callback_static, this));
  tf2_sub_.reset(new quor::Subscriber<quor::tf2_msgs::TFMessage, TransformListener>(
      "/tf", &TransformListener::subscription_callback_tf2, this));
  tf2_static_sub_.reset(new quor::Subscriber<quor::tf2_msgs::TFMessage, TransformListener>(
      "/tf_static", &TransformListener::subscription_callback_tf2_static, this));

  quor::NodeHandleBase* nh = quor::nh();
  nh->subscribe(*tf_sub_, false, false, -1);
  nh->subscribe(*tf2_sub_, false, false, -1);
  nh->subscribe(*tf_static_sub_, true, false, -1);
  nh->subscribe(*tf2_static_sub_, true, false, -1);
  nh->advertiseService(*frames_server_);
}

TransformListener::~TransformListener() {
  // No delivery may start once destruction begins; the endpoints' own
  // destructors then wait for one in progress.
  tf_sub_->setEnabled(false);
  tf2_sub_->setEnabled(false);
  tf_static_sub_->setEnabled(false);
  tf2_static_sub_->setEnabled(false);
  frames_server_->setEnabled(false);
  tf_sub_.reset();
  tf_static_sub_.reset();
  tf2_sub_.reset();
  tf2_static_sub_.reset();
  frames_server_.reset();
}

bool TransformListener::ok() const { return quor::nh()->ok(); }

bool TransformListener::getFrames(const quor::tf::FrameGraphRequest&, quor::tf::FrameGraphResponse& response) {
  response.dot_graph = allFramesAsDot();
  return true;
}

void TransformListener::subscription_callback(const quor::tf::tfMessage& msg) {
  subscription_callback_impl(msg, false);
}

void TransformListener::subscription_callback_static(const std::shared_ptr<const quor::tf::tfMessage>& msg) {
  quor::tf::tfMessage copy;
  copy.transforms = msg->transforms;
  subscription_callback_impl(copy, true);
}

void TransformListener::subscription_callback_tf2(const std::shared_ptr<const quor::tf2_msgs::TFMessage>& msg) {
  quor::tf::tfMessage copy;
  copy.transforms = msg->transforms;
  subscription_callback_impl(copy, false);
}

void TransformListener::subscription_callback_tf2_static(
    const std::shared_ptr<const quor::tf2_msgs::TFMessage>& msg) {
  quor::tf::tfMessage copy;
  copy.transforms = msg->transforms;
  subscription_callback_impl(copy, true);
}

void TransformListener::subscription_callback_impl(const quor::tf::tfMessage& msg, bool static_frame) {
  uint64_t now_ns, last_ns;
  {
    std::lock_guard<std::mutex> lock(update_mutex_);
    now_ns = quor::Time::now().toNSec();
    last_ns = last_update_ns_;
    last_update_ns_ = now_ns;
  }
  if (now_ns < last_ns) {
    const double d = -static_cast<double>(last_ns - now_ns) * 1e-9;
    quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "subscription_callback_impl", true,
                 "Saw a negative time change of %f seconds, clearing the tf buffer.", d);
    clearNonStaticCaches();
  }
  for (const auto& tr : msg.transforms) {
    StampedTransform stamped;
    transformStampedMsgToTF(tr, stamped);
    const std::string authority = tr.header.frame_id + "->" + tr.child_frame_id;
    try {
      setTransform(stamped, static_frame, authority);
    } catch (const TransformException& e) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "subscription_callback_impl", true,
                   "Failure to set recieved transform from %s to %s with error: %s\n",
                   tr.child_frame_id.c_str(), tr.header.frame_id.c_str(), e.what());
    }
  }
}

}  // namespace tf
}  // namespace quor
