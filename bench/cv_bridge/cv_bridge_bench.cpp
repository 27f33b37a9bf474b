// The camera relay's per-frame work: frame -> Image message -> JPEG
// CompressedImage, at 640 x 480 and 1280 x 720. The RSS counters show the
// process's resident size before and after the timed frames.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quor/cv_bridge/cv_bridge.h"

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_FrameToJpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  cv::Mat frame(h, w, CV_8UC3);
  cv::randu(frame, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(9, 9), 3.0);  // camera-like, not noise
  quor::sensor_msgs::Image image;
  size_t bytes = 0;
  // Warm-up so sizes are reached before the first RSS reading.
  for (int i = 0; i < 20; ++i) {
    quor::cv_bridge::CvImage(quor::std_msgs::Header(), "bgr8", frame).toImageMsg(image);
    quor::cv_bridge::encodeCompressedImage(image, "jpeg");
  }
  const long before = rssKiB();
  for (auto _ : state) {
    quor::cv_bridge::CvImage(quor::std_msgs::Header(), "bgr8", frame).toImageMsg(image);
    auto compressed = quor::cv_bridge::encodeCompressedImage(image, "jpeg");
    bytes = compressed->data.size();
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_after_KiB"] = static_cast<double>(rssKiB());
}

}  // namespace

BENCHMARK(BM_FrameToJpeg)->Args({640, 480})->Args({1280, 720})->Iterations(3000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
