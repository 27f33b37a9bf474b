#pragma once
// Reads one video stream and, while someone listens to the compressed
// image topic, publishes each frame as JPEG with its camera info and a
// status text.
#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/CompressedImage.h>
#include <sensor_msgs/Image.h>

#include "quor/os/publisher.h"

namespace vidlink {

class RtspCameraRelay {
 public:
  RtspCameraRelay(const std::string& url, const std::string& topic_prefix);
  ~RtspCameraRelay();
  RtspCameraRelay(const RtspCameraRelay&) = delete;
  RtspCameraRelay& operator=(const RtspCameraRelay&) = delete;

  bool init(const std::string& url);
  bool reset(const std::string& url);
  // Capture loop; returns when the node stops.
  void spin();
  std::shared_ptr<quor::sensor_msgs::CompressedImage> convertCvToQUorImg(const cv::Mat& frame,
                                                                        quor::sensor_msgs::Image& image,
                                                                        quor::sensor_msgs::CameraInfo& info);

 private:
  bool open();

  cv::VideoCapture cap_;
  int backend_ = cv::CAP_ANY;  // the back-end that opened the stream
  std::string url_;
  std::string status_;
  std::string topic_prefix_;
  std::unique_ptr<quor::Publisher> compressed_pub_;
  std::unique_ptr<quor::Publisher> camera_info_pub_;
  std::unique_ptr<quor::Publisher> status_pub_;
};

}  // namespace vidlink
