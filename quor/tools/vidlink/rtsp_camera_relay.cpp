#include "quor/tools/vidlink/rtsp_camera_relay.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>

#include <std_msgs/String.h>

#include "quor/cv_bridge/cv_bridge.h"
#include "quor/os/quor.h"
#include "quor/tools/vidlink/reopen_schedule.h"

namespace vidlink {

namespace {
// After a failed read: without a pause a dead stream spins a core.
const quor::Duration kReadFailurePause(0, 100000000);
constexpr int kReopenTimeoutMs = 3000;
}  // namespace

RtspCameraRelay::RtspCameraRelay(const std::string& url, const std::string& topic_prefix)
    : url_(url), topic_prefix_(topic_prefix) {
  compressed_pub_ =
      std::make_unique<quor::Publisher>(topic_prefix_ + "/image/compressed", quor::sensor_msgs::CompressedImage());
  quor::nh()->advertise(*compressed_pub_, false, 50);
  camera_info_pub_ = std::make_unique<quor::Publisher>(topic_prefix_ + "/camera_info", quor::sensor_msgs::CameraInfo());
  quor::nh()->advertise(*camera_info_pub_, false, 50);
  status_pub_ = std::make_unique<quor::Publisher>(topic_prefix_ + "/status", quor::std_msgs::String());
  quor::nh()->advertise(*status_pub_, false, 50);
}

RtspCameraRelay::~RtspCameraRelay() {
  cap_.release();
  status_pub_.reset();
  camera_info_pub_.reset();
  compressed_pub_.reset();
}

bool RtspCameraRelay::open() {
  // The URL can carry credentials: OpenCV's back-ends print it when they
  // fail to open, so their log stays quiet while the stream opens.
  const auto level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  bool opened = false;
  if (backend_ == cv::CAP_ANY) {
    opened = cap_.open(url_, cv::CAP_ANY);
    if (opened) backend_ = static_cast<int>(cap_.get(cv::CAP_PROP_BACKEND));
  } else {
    // Again: the back-end that opened the stream first, with a bound on the
    // wait, so a camera still booting never holds the loop for long.
    opened = cap_.open(url_, backend_, {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, kReopenTimeoutMs});
  }
  cv::utils::logging::setLogLevel(level);
  return opened;
}

bool RtspCameraRelay::init(const std::string& url) {
  url_ = url;
  return open();
}

bool RtspCameraRelay::reset(const std::string& url) {
  cap_.release();
  url_ = url;
  return open();
}

std::shared_ptr<quor::sensor_msgs::CompressedImage> RtspCameraRelay::convertCvToQUorImg(
    const cv::Mat& frame, quor::sensor_msgs::Image& image, quor::sensor_msgs::CameraInfo& info) {
  quor::cv_bridge::CvImage cv_image(quor::std_msgs::Header(), "bgr8", frame);
  cv_image.toImageMsg(image);
  image.header.stamp = quor::Time::now();
  info.header = image.header;
  info.height = image.height;
  info.width = image.width;
  return quor::cv_bridge::encodeCompressedImage(image, "jpeg");
}

void RtspCameraRelay::spin() {
  quor::sensor_msgs::Image image;
  quor::sensor_msgs::CameraInfo info;
  quor::std_msgs::String status;
  cv::Mat frame;
  // A camera that reboots ends the stream for good: the capture is opened
  // again, on a back-off, until frames come back.
  ReopenSchedule reopen;
  while (quor::nh()->ok()) {
    if (cap_.isOpened() && cap_.read(frame)) {
      if (reopen.lost())
        QUOR_TRACE(quor::TRACE_INFO, "Rtsp Camera : frames again after %d tries to reopen the stream", reopen.tries());
      reopen.frame();
      status_ = "live";
    } else {
      status_ = "No frame from camera";
      frame.release();
      const double now = quor::Time::monotonic().toSec();
      if (reopen.due(now)) {
        if (reopen.warn(now))
          QUOR_TRACE(quor::TRACE_WARN, "Rtsp Camera : no frame from camera, opening the stream again (try %d)",
                     reopen.tries() + 1);
        cap_.release();
        open();
        reopen.tried(quor::Time::monotonic().toSec());
      }
      kReadFailurePause.wallSleep();
    }
    status.data = status_;
    if (compressed_pub_->getNumSubscribers() > 0) {
      auto compressed = convertCvToQUorImg(frame, image, info);
      compressed_pub_->publish(compressed);
      camera_info_pub_->publish(info);
      status_pub_->publish(status);
    }
    cv::waitKey(1);
  }
}

}  // namespace vidlink
