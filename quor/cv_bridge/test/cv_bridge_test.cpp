// Image conversion module: encodings, conversion steps, malformed messages,
// display conversion and JPEG compression.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quor/cv_bridge/cv_bridge.h"

namespace cvb = quor::cv_bridge;
using quor::sensor_msgs::Image;

namespace {

Image makeImage(const std::string& encoding, uint32_t width, uint32_t height, uint32_t step, size_t size) {
  Image m;
  m.encoding = encoding;
  m.width = width;
  m.height = height;
  m.step = step;
  m.data.assign(size, 0);
  return m;
}

std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Gradient 640 x 480 "bgr8" with distinct channels.
Image gradient() {
  Image m = makeImage("bgr8", 640, 480, 640 * 3, 640 * 480 * 3);
  for (uint32_t r = 0; r < 480; ++r)
    for (uint32_t c = 0; c < 640; ++c) {
      uint8_t* p = &m.data[r * m.step + c * 3];
      p[0] = static_cast<uint8_t>(c * 255 / 639);
      p[1] = static_cast<uint8_t>(r * 255 / 479);
      p[2] = static_cast<uint8_t>((c + r) * 255 / 1118);
    }
  m.header.seq = 7;
  m.header.stamp = quor::Time(12, 345);
  m.header.frame_id = "cam";
  return m;
}

}  // namespace

TEST(CvBridge, CvTypeOfEncodings) {
  struct Case {
    const char* name;
    int type;
  };
  // OpenCV type numbers: depth + 8 * (channels - 1).
  const Case cases[] = {{"bgr8", 16},  {"rgb8", 16},   {"mono8", 0},  {"mono16", 2},   {"bgr16", 18},
                        {"rgba8", 24}, {"bgra16", 26}, {"yuv422", 8}, {"bayer_rggb8", 0}, {"bayer_grbg16", 2},
                        {"32FC1", 5},  {"16SC3", 19},  {"64F", 6},    {"8UC4", 24},    {"32SC2", 12}};
  for (const auto& c : cases) EXPECT_EQ(cvb::getCvType(c.name), c.type) << c.name;
  for (const char* bad : {"8UC", "gif", "", "8UC0", "8UC99999999999999999999", "8UC513", "bgr8 "})
    EXPECT_EQ(thrownText([&] { cvb::getCvType(bad); }), std::string("Unrecognized image encoding [") + bad + "]")
        << bad;
}

TEST(CvBridge, FormatsFamiliesAndDepths) {
  EXPECT_EQ(cvb::getFormat(cvb::JPEG), "jpeg");
  EXPECT_EQ(cvb::getFormat(cvb::TIF), "tif");
  EXPECT_EQ(cvb::getFormat(cvb::BMP), "bmp");
  EXPECT_EQ(thrownText([] { cvb::getFormat(static_cast<cvb::Format>(14)); }), "Unrecognized image format");
  EXPECT_EQ(thrownText([] { cvb::getFormat(static_cast<cvb::Format>(-1)); }), "Unrecognized image format");
  EXPECT_EQ(cvb::getEncoding("bgr16"), cvb::BGR);
  EXPECT_EQ(cvb::getEncoding("bayer_gbrg8"), cvb::BAYER_GBRG);
  EXPECT_EQ(cvb::getEncoding("8UC3"), cvb::INVALID);
  EXPECT_EQ(cvb::depthStrToInt("16S"), 3);
  EXPECT_EQ(cvb::depthStrToInt("64F"), 6);
  EXPECT_EQ(cvb::depthStrToInt("nonsense"), 6);
}

TEST(CvBridge, ConversionCodes) {
  using V = std::vector<int>;
  struct Case {
    const char* src;
    const char* dst;
    V codes;
  };
  // OpenCV's numeric colour codes, as the conversion table names them.
  const Case cases[] = {
      {"rgb8", "bgr16", V{4, -1}},       {"bgr8", "bgr16", V{-1}},       {"mono8", "mono16", V{-1}},
      {"bgr8", "8UC3", V{-1}},           {"mono8", "bgr8", V{8}},        {"rgba8", "mono8", V{11}},
      {"bgra16", "rgba8", V{5, -1}},     {"yuv422", "bgra8", V{112}},    {"yuv422", "yuv422", V{-1}},
      {"bayer_rggb8", "bgr8", V{46}},    {"bayer_bggr8", "rgb8", V{46}}, {"bayer_gbrg16", "mono16", V{89}},
      {"bayer_grbg8", "bgr16", V{47, -1}}, {"8UC3", "16UC3", V{-1}},     {"bgr8", "rgba8", V{2}},
  };
  for (const auto& c : cases) EXPECT_EQ(cvb::getConversionCode(c.src, c.dst), c.codes) << c.src << "->" << c.dst;

  EXPECT_EQ(thrownText([] { cvb::getConversionCode("8UC3", "bgr8"); }),
            "[8UC3] is not a color format. but [bgr8] is. The conversion does not make sense");
  EXPECT_EQ(thrownText([] { cvb::getConversionCode("bgr8", "8UC1"); }),
            "[bgr8] is a color format but [8UC1] is not so they must have the same OpenCV type, CV_8UC3, CV16UC1 ....");
  EXPECT_EQ(thrownText([] { cvb::getConversionCode("8UC3", "8UC1"); }),
            "[8UC3] and [8UC1] do not have the same number of channel");
  EXPECT_EQ(thrownText([] { cvb::getConversionCode("bayer_rggb8", "rgba8"); }),
            "Unsupported conversion from [bayer_rggb8] to [rgba8]");
  EXPECT_EQ(thrownText([] { cvb::getConversionCode("bgr8", "yuv422"); }),
            "Unsupported conversion from [bgr8] to [yuv422]");
  EXPECT_EQ(thrownText([] { cvb::getConversionCode("bogus", "bgr8"); }), "Unknown encoding bogus");
}

TEST(CvBridge, CopyConvertsAndScales) {
  // mono8 -> mono16 scales by 257: 255 becomes 65535.
  Image m = makeImage("mono8", 3, 1, 3, 3);
  m.data = {0, 1, 255};
  auto out = cvb::toCvCopy(m, "mono16");
  ASSERT_EQ(out->image.type(), CV_16UC1);
  EXPECT_EQ(out->encoding, "mono16");
  EXPECT_EQ(out->image.at<uint16_t>(0, 0), 0);
  EXPECT_EQ(out->image.at<uint16_t>(0, 1), 257);
  EXPECT_EQ(out->image.at<uint16_t>(0, 2), 65535);

  // rgb8 -> bgr16: swap, then scale.
  Image c = makeImage("rgb8", 1, 1, 3, 3);
  c.data = {10, 20, 30};
  auto bgr = cvb::toCvCopy(c, "bgr16");
  ASSERT_EQ(bgr->image.type(), CV_16UC3);
  const auto px = bgr->image.at<cv::Vec<uint16_t, 3>>(0, 0);
  EXPECT_EQ(px[0], 30 * 257);
  EXPECT_EQ(px[1], 20 * 257);
  EXPECT_EQ(px[2], 10 * 257);

  // A copy never shares the message's bytes.
  auto same = cvb::toCvCopy(c);
  c.data[0] = 99;
  EXPECT_EQ(same->image.at<cv::Vec3b>(0, 0)[0], 10);
}

TEST(CvBridge, MalformedMessagesAreRefused) {
  EXPECT_EQ(thrownText([] { cvb::matFromImage(makeImage("bgr8", 640, 480, 1000, 480 * 1000)); }),
            "Image is wrongly formed: step < width * byte_depth * num_channels  or  1000 != 640 * 1 * 3");
  EXPECT_EQ(thrownText([] { cvb::matFromImage(makeImage("bgr8", 640, 480, 1920, 100)); }),
            "Image is wrongly formed: height * step != size  or  480 * 1920 != 100");
  EXPECT_EQ(thrownText([] { cvb::matFromImage(makeImage("mono16", 10, 2, 19, 38)); }),
            "Image is wrongly formed: step < width * byte_depth * num_channels  or  19 != 10 * 2 * 1");
  // Counts that overflow 32-bit products still get caught.
  EXPECT_EQ(thrownText([] { cvb::matFromImage(makeImage("bgra16", 0x40000000u, 4, 0xFFFFFFFFu, 16)); }),
            "Image is wrongly formed: step < width * byte_depth * num_channels  or  4294967295 != 1073741824 * 2 * 4");
  EXPECT_EQ(thrownText([] { cvb::matFromImage(makeImage("mono8", 1, 0x10000, 0x10000, 0)); }),
            "Image is wrongly formed: height * step != size  or  65536 * 65536 != 0");
  // A message that fits is borrowed, not copied.
  Image ok = makeImage("bgr8", 4, 2, 16, 32);
  cv::Mat view = cvb::matFromImage(ok);
  EXPECT_EQ(view.data, ok.data.data());
  EXPECT_EQ(view.step[0], 16u);
}

TEST(CvBridge, BigEndianMono16IsSwappedCopy) {
  Image m = makeImage("mono16", 2, 1, 4, 4);
  m.is_bigendian = 1;
  m.data = {0x12, 0x34, 0xAB, 0xCD};
  cv::Mat mat = cvb::matFromImage(m);
  ASSERT_EQ(mat.type(), CV_16UC1);
  EXPECT_NE(mat.data, m.data.data());
  EXPECT_EQ(mat.at<uint16_t>(0, 0), 0x1234);
  EXPECT_EQ(mat.at<uint16_t>(0, 1), 0xABCD);
  auto owner = std::make_shared<Image>(m);
  auto shared = cvb::toCvShare(*owner, owner);
  EXPECT_NE(shared->image.data, owner->data.data());
  EXPECT_EQ(shared->image.at<uint16_t>(0, 1), 0xABCD);

  auto little = std::make_shared<Image>(m);
  little->is_bigendian = 0;
  auto borrowed = cvb::toCvShare(little);
  EXPECT_EQ(borrowed->image.data, little->data.data());
  EXPECT_EQ(borrowed->owner.get(), little.get());
}

TEST(CvBridge, ImageMessageFromRegionPacksRows) {
  cv::Mat big(4, 5, CV_8UC3);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) big.at<cv::Vec3b>(r, c) = cv::Vec3b(r, c, r * 10 + c);
  cv::Mat roi = big(cv::Rect(1, 1, 3, 2));
  ASSERT_FALSE(roi.isContinuous());
  cvb::CvImage img(quor::std_msgs::Header(), "bgr8", roi);
  Image msg;
  img.toImageMsg(msg);
  EXPECT_EQ(msg.width, 3u);
  EXPECT_EQ(msg.height, 2u);
  EXPECT_EQ(msg.step, 9u);
  EXPECT_EQ(msg.is_bigendian, 0);
  ASSERT_EQ(msg.data.size(), 18u);
  // Row 1 of the region is row 2 of the matrix, columns 1..3.
  EXPECT_EQ(msg.data[9], 2);
  EXPECT_EQ(msg.data[10], 1);
  EXPECT_EQ(msg.data[11], 21);
  EXPECT_EQ(msg.data[17], 23);

  Image empty;
  cvb::CvImage().toImageMsg(empty);
  EXPECT_EQ(empty.step, 0u);
  EXPECT_TRUE(empty.data.empty());
}

TEST(CvBridge, JpegRoundTripOfGradient) {
  const Image src = gradient();
  auto compressed = cvb::encodeCompressedImage(src, "jpeg");
  EXPECT_EQ(compressed->format, "bgr8; jpeg compressed bgr8");
  EXPECT_EQ(compressed->header.seq, 7u);
  EXPECT_EQ(compressed->header.stamp, quor::Time(12, 345));
  EXPECT_EQ(compressed->header.frame_id, "cam");
  ASSERT_GT(compressed->data.size(), 2u);
  EXPECT_EQ(compressed->data[0], 0xFF);
  EXPECT_EQ(compressed->data[1], 0xD8);

  // Decoded independently of the module: PSNR against the source pixels.
  cv::Mat decoded = cv::imdecode(compressed->data, cv::IMREAD_COLOR);
  ASSERT_EQ(decoded.rows, 480);
  ASSERT_EQ(decoded.cols, 640);
  double se = 0;
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c)
      for (int k = 0; k < 3; ++k) {
        const double d = double(decoded.at<cv::Vec3b>(r, c)[k]) - src.data[r * src.step + c * 3 + k];
        se += d * d;
      }
  const double mse = se / (640.0 * 480.0 * 3.0);
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GT(psnr, 30.0);

  // The module's own decoder gives the image back as bgr8.
  auto back = cvb::CvImage().toImageMsg(
      std::shared_ptr<const quor::sensor_msgs::CompressedImage>(compressed));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encoding, "bgr8");
  EXPECT_EQ(back->width, 640u);
  EXPECT_EQ(back->height, 480u);
}

TEST(CvBridge, CompressionEdgeCases) {
  // mono8 keeps one channel; the target part of the format stays empty.
  Image mono = makeImage("mono8", 64, 32, 64, 64 * 32);
  auto m = cvb::encodeCompressedImage(mono, "jpeg");
  EXPECT_EQ(m->format, "mono8; jpeg compressed ");
  ASSERT_FALSE(m->data.empty());
  EXPECT_EQ(cv::imdecode(m->data, cv::IMREAD_UNCHANGED).channels(), 1);

  // rgb8 is swapped to bgr8 before encoding: a red pixel stays red.
  Image rgb = makeImage("rgb8", 16, 16, 48, 16 * 48);
  for (size_t i = 0; i < rgb.data.size(); i += 3) rgb.data[i] = 255;
  auto r = cvb::encodeCompressedImage(rgb, "jpeg");
  EXPECT_EQ(r->format, "rgb8; jpeg compressed bgr8");
  cv::Mat rd = cv::imdecode(r->data, cv::IMREAD_COLOR);
  EXPECT_GT(rd.at<cv::Vec3b>(8, 8)[2], 200);
  EXPECT_LT(rd.at<cv::Vec3b>(8, 8)[0], 50);

  // Failures return header and format, never data.
  testing::internal::CaptureStderr();
  auto f = cvb::encodeCompressedImage(makeImage("32FC1", 4, 4, 16, 64), "jpeg");
  auto g = cvb::encodeCompressedImage(mono, "gif");
  auto z = cvb::encodeCompressedImage(makeImage("bgr8", 0, 0, 0, 0), "jpeg");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f->format, "32FC1; jpeg compressed ");
  EXPECT_TRUE(f->data.empty());
  EXPECT_NE(err.find("JPEG compression requires 8/16-bit color format (input format is: 32FC1)"), std::string::npos)
      << err;
  EXPECT_EQ(g->format, "mono8");
  EXPECT_TRUE(g->data.empty());
  EXPECT_NE(err.find("Unknown compression type 'gif', valid options are 'jpeg' and 'png'"), std::string::npos) << err;
  EXPECT_EQ(z->format, "bgr8; jpeg compressed bgr8");
  EXPECT_TRUE(z->data.empty());

  EXPECT_EQ(thrownText([&] { cvb::encodeCompressedImage(makeImage("nope", 1, 1, 1, 1), "jpeg"); }),
            "Unknown encoding nope");

  // A malformed message is reported, not read past.
  testing::internal::CaptureStderr();
  auto bad = cvb::encodeCompressedImage(makeImage("bgr8", 640, 480, 1920, 100), "jpeg");
  const std::string bad_err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(bad->data.empty());
  EXPECT_NE(bad_err.find("480 * 1920 != 100"), std::string::npos) << bad_err;

  // PNG: lossless, 16-bit colour kept.
  Image c16 = makeImage("rgb16", 2, 1, 12, 12);
  const uint16_t vals[6] = {1000, 2000, 3000, 40000, 50000, 60000};
  std::memcpy(c16.data.data(), vals, 12);
  auto p = cvb::encodeCompressedImage(c16, "png");
  EXPECT_EQ(p->format, "rgb16; png compressed bgr16");
  cv::Mat pd = cv::imdecode(p->data, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(pd.type(), CV_16UC3);
  const auto px = pd.at<cv::Vec<uint16_t, 3>>(0, 1);
  EXPECT_EQ(px[0], 60000);
  EXPECT_EQ(px[2], 40000);
}

TEST(CvBridge, DisplayConversion) {
  EXPECT_EQ(thrownText([] { cvb::cvtColorForDisplay(nullptr); }),
            "cv_bridge.cvtColorForDisplay() called with empty image.");
  auto mono8 = std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "mono8", cv::Mat(2, 2, CV_8UC1, 7));
  EXPECT_EQ(thrownText([&] { cvb::cvtColorForDisplay(mono8, "mono16"); }),
            "cv_bridge.cvtColorForDisplay() does not have an output encoding that is color or mono, and has is bit in "
            "depth");
  auto f64 = std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "64FC1", cv::Mat(2, 2, CV_64FC1, 1.0));
  EXPECT_EQ(thrownText([&] { cvb::cvtColorForDisplay(f64); }),
            "cv_bridge.cvtColorForDisplay() output encoding is empty and cannot be guessed.");
  auto unknown = std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "what", cv::Mat(2, 2, CV_8UC1, 1));
  EXPECT_EQ(thrownText([&] { cvb::cvtColorForDisplay(unknown); }),
            "cv_bridge.cvtColorForDisplay() output encoding is empty and cannot be guessed.");

  // Equal bounds without scaling: same encoding returns the source itself.
  EXPECT_EQ(cvb::cvtColorForDisplay(mono8, "mono8").get(), mono8.get());
  auto as_bgr = cvb::cvtColorForDisplay(mono8);
  EXPECT_EQ(as_bgr->encoding, "bgr8");
  EXPECT_EQ(as_bgr->image.at<cv::Vec3b>(1, 1), cv::Vec3b(7, 7, 7));

  // Labels: background black, negative black, others from the palette.
  cv::Mat labels = (cv::Mat_<int>(1, 5) << 0, 1, -3, 9, 146 + 145);
  cvb::CvtColorForDisplayOptions opt;
  opt.background_label = 0;
  auto lab = cvb::cvtColorForDisplay(
      std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "32SC1", labels), "", opt);
  EXPECT_EQ(lab->encoding, "bgr8");
  EXPECT_EQ(lab->image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(lab->image.at<cv::Vec3b>(0, 1), cv::Vec3b(214, 235, 249));
  EXPECT_EQ(lab->image.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(lab->image.at<cv::Vec3b>(0, 3), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(lab->image.at<cv::Vec3b>(0, 4), cv::Vec3b(49, 205, 154));
  opt.background_label = 5;
  cv::Mat zero = (cv::Mat_<int>(1, 1) << 0);
  auto lab0 = cvb::cvtColorForDisplay(std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "32SC1", zero), "bgr8",
                                      opt);
  EXPECT_EQ(lab0->image.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 248, 239));

  // Dynamic scaling of a flat image: grey 128 everywhere.
  cvb::CvtColorForDisplayOptions dyn;
  dyn.dynamic_scaling = true;
  auto flat = cvb::cvtColorForDisplay(mono8, "bgr8", dyn);
  EXPECT_EQ(flat->image.type(), CV_8UC3);
  EXPECT_EQ(flat->image.at<cv::Vec3b>(0, 0), cv::Vec3b(128, 128, 128));

  // Scaling a float image into 0..255, NaN black under a colour map.
  cv::Mat depth = (cv::Mat_<float>(1, 3) << 1.0f, 2.0f, NAN);
  cvb::CvtColorForDisplayOptions range;
  range.min_value = 1.0;
  range.max_value = 3.0;
  auto scaled = cvb::cvtColorForDisplay(std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "32FC1", depth),
                                        "mono8", range);
  EXPECT_EQ(scaled->image.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(scaled->image.at<uint8_t>(0, 1), 128);
  range.colormap = cv::COLORMAP_JET;
  auto colored = cvb::cvtColorForDisplay(std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "32FC1", depth),
                                         "bgr8", range);
  EXPECT_EQ(colored->image.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 0, 0));
  EXPECT_NE(colored->image.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));

  auto three = std::make_shared<cvb::CvImage>(quor::std_msgs::Header(), "bgr8", cv::Mat(1, 2, CV_8UC3, 3));
  EXPECT_EQ(thrownText([&] { cvb::cvtColorForDisplay(three, "bgr8", range); }),
            "cv_bridge.cvtColorForDisplay() scaling for images with more than one channel is unsupported");
}
