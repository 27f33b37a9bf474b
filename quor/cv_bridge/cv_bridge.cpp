#include "quor/cv_bridge/cv_bridge.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quor/msgs/sensor_msgs/image_encodings.h"
#include "quor/os/core.h"
#include "quor/os/time.h"

namespace enc = quor::sensor_msgs::image_encodings;

namespace quor {
namespace cv_bridge {

namespace {

bool isBayer(const std::string& e) {
  return e == enc::BAYER_RGGB8 || e == enc::BAYER_BGGR8 || e == enc::BAYER_GBRG8 || e == enc::BAYER_GRBG8 ||
         e == enc::BAYER_RGGB16 || e == enc::BAYER_BGGR16 || e == enc::BAYER_GBRG16 || e == enc::BAYER_GRBG16;
}

bool isColorFormat(const std::string& e) {
  return enc::isColor(e) || e == enc::MONO8 || e == enc::MONO16 || isBayer(e) || e == enc::YUV422;
}

std::map<std::pair<Encoding, Encoding>, std::vector<int>>& codeTable() {
  static std::map<std::pair<Encoding, Encoding>, std::vector<int>> table;
  static std::once_flag once;
  std::call_once(once, [] { table = getConversionCodes(); });
  return table;
}

}  // namespace

std::map<std::pair<Encoding, Encoding>, std::vector<int>> getConversionCodes() {
  std::map<std::pair<Encoding, Encoding>, std::vector<int>> t;
  for (Encoding e : {MONO, RGB, BGR, RGBA, BGRA, YUV422}) t[{e, e}] = {SAME_FORMAT};
  t[{MONO, RGB}] = {cv::COLOR_GRAY2RGB};
  t[{MONO, BGR}] = {cv::COLOR_GRAY2BGR};
  t[{MONO, RGBA}] = {cv::COLOR_GRAY2RGBA};
  t[{MONO, BGRA}] = {cv::COLOR_GRAY2BGRA};
  t[{RGB, MONO}] = {cv::COLOR_RGB2GRAY};
  t[{RGB, BGR}] = {cv::COLOR_RGB2BGR};
  t[{RGB, RGBA}] = {cv::COLOR_RGB2RGBA};
  t[{RGB, BGRA}] = {cv::COLOR_RGB2BGRA};
  t[{BGR, MONO}] = {cv::COLOR_BGR2GRAY};
  t[{BGR, RGB}] = {cv::COLOR_BGR2RGB};
  t[{BGR, RGBA}] = {cv::COLOR_BGR2RGBA};
  t[{BGR, BGRA}] = {cv::COLOR_BGR2BGRA};
  t[{RGBA, MONO}] = {cv::COLOR_RGBA2GRAY};
  t[{RGBA, RGB}] = {cv::COLOR_RGBA2RGB};
  t[{RGBA, BGR}] = {cv::COLOR_RGBA2BGR};
  t[{RGBA, BGRA}] = {cv::COLOR_RGBA2BGRA};
  t[{BGRA, MONO}] = {cv::COLOR_BGRA2GRAY};
  t[{BGRA, RGB}] = {cv::COLOR_BGRA2RGB};
  t[{BGRA, BGR}] = {cv::COLOR_BGRA2BGR};
  t[{BGRA, RGBA}] = {cv::COLOR_BGRA2RGBA};
  t[{YUV422, MONO}] = {cv::COLOR_YUV2GRAY_UYVY};
  t[{YUV422, RGB}] = {cv::COLOR_YUV2RGB_UYVY};
  t[{YUV422, BGR}] = {cv::COLOR_YUV2BGR_UYVY};
  t[{YUV422, RGBA}] = {cv::COLOR_YUV2RGBA_UYVY};
  t[{YUV422, BGRA}] = {cv::COLOR_YUV2BGRA_UYVY};
  // Bayer patterns are named by their first row pair, OpenCV's by the second.
  t[{BAYER_RGGB, MONO}] = {cv::COLOR_BayerBG2GRAY};
  t[{BAYER_RGGB, RGB}] = {cv::COLOR_BayerBG2RGB};
  t[{BAYER_RGGB, BGR}] = {cv::COLOR_BayerBG2BGR};
  t[{BAYER_BGGR, MONO}] = {cv::COLOR_BayerRG2GRAY};
  t[{BAYER_BGGR, RGB}] = {cv::COLOR_BayerRG2RGB};
  t[{BAYER_BGGR, BGR}] = {cv::COLOR_BayerRG2BGR};
  t[{BAYER_GBRG, MONO}] = {cv::COLOR_BayerGR2GRAY};
  t[{BAYER_GBRG, RGB}] = {cv::COLOR_BayerGR2RGB};
  t[{BAYER_GBRG, BGR}] = {cv::COLOR_BayerGR2BGR};
  t[{BAYER_GRBG, MONO}] = {cv::COLOR_BayerGB2GRAY};
  t[{BAYER_GRBG, RGB}] = {cv::COLOR_BayerGB2RGB};
  t[{BAYER_GRBG, BGR}] = {cv::COLOR_BayerGB2BGR};
  return t;
}

Encoding getEncoding(const std::string& e) {
  if (e == enc::MONO8 || e == enc::MONO16) return MONO;
  if (e == enc::RGB8 || e == enc::RGB16) return RGB;
  if (e == enc::BGR8 || e == enc::BGR16) return BGR;
  if (e == enc::RGBA8 || e == enc::RGBA16) return RGBA;
  if (e == enc::BGRA8 || e == enc::BGRA16) return BGRA;
  if (e == enc::YUV422) return YUV422;
  if (e == enc::BAYER_RGGB8 || e == enc::BAYER_RGGB16) return BAYER_RGGB;
  if (e == enc::BAYER_BGGR8 || e == enc::BAYER_BGGR16) return BAYER_BGGR;
  if (e == enc::BAYER_GBRG8 || e == enc::BAYER_GBRG16) return BAYER_GBRG;
  if (e == enc::BAYER_GRBG8 || e == enc::BAYER_GRBG16) return BAYER_GRBG;
  return INVALID;
}

std::string getFormat(Format format) {
  static const char* const kNames[] = {"bmp", "dib", "jpg", "jpeg", "jpe", "jp2", "png",
                                       "pbm", "pgm", "ppm", "sr",   "ras", "tiff", "tif"};
  int i = static_cast<int>(format);
  if (i < 0 || i > 13) throw Exception("Unrecognized image format");
  return kNames[i];
}

int depthStrToInt(const std::string& depth) {
  if (depth == "8U") return CV_8U;
  if (depth == "8S") return CV_8S;
  if (depth == "16U") return CV_16U;
  if (depth == "16S") return CV_16S;
  if (depth == "32S") return CV_32S;
  if (depth == "32F") return CV_32F;
  return CV_64F;
}

int getCvType(const std::string& e) {
  if (e == enc::BGR8 || e == enc::RGB8) return CV_8UC3;
  if (e == enc::MONO8) return CV_8UC1;
  if (e == enc::MONO16) return CV_16UC1;
  if (e == enc::BGR16 || e == enc::RGB16) return CV_16UC3;
  if (e == enc::BGRA8 || e == enc::RGBA8) return CV_8UC4;
  if (e == enc::BGRA16 || e == enc::RGBA16) return CV_16UC4;
  if (e == enc::BAYER_RGGB8 || e == enc::BAYER_BGGR8 || e == enc::BAYER_GBRG8 || e == enc::BAYER_GRBG8)
    return CV_8UC1;
  if (e == enc::BAYER_RGGB16 || e == enc::BAYER_BGGR16 || e == enc::BAYER_GBRG16 || e == enc::BAYER_GRBG16)
    return CV_16UC1;
  if (e == enc::YUV422) return CV_8UC2;

  static const std::regex kWithChannels("(8U|8S|16U|16S|32S|32F|64F)C([0-9]+)");
  static const std::regex kDepthOnly("(8U|8S|16U|16S|32S|32F|64F)");
  std::smatch m;
  if (std::regex_match(e, m, kWithChannels)) {
    // A channel count OpenCV cannot hold would make a type of another
    // depth (or overflow): refused like an unknown name.
    const std::string digits = m[2].str();
    if (digits.size() <= 4) {
      int n = std::stoi(digits);
      if (n >= 1 && n <= CV_CN_MAX) return CV_MAKETYPE(depthStrToInt(m[1].str()), n);
    }
  } else if (std::regex_match(e, m, kDepthOnly)) {
    return CV_MAKETYPE(depthStrToInt(m[1].str()), 1);
  }
  throw Exception("Unrecognized image encoding [" + e + "]");
}

std::vector<int> getConversionCode(std::string src, std::string dst) {
  const bool src_color = isColorFormat(src);
  const bool dst_color = isColorFormat(dst);
  const int src_channels = enc::numChannels(src);
  const int dst_channels = enc::numChannels(dst);
  if (!src_color) {
    if (dst_color)
      throw Exception("[" + src + "] is not a color format. but [" + dst +
                      "] is. The conversion does not make sense");
    if (src_channels != dst_channels)
      throw Exception("[" + src + "] and [" + dst + "] do not have the same number of channel");
    return {SAME_FORMAT};
  }
  if (!dst_color) {
    if (src_channels != dst_channels)
      throw Exception("[" + src + "] is a color format but [" + dst + "] " +
                      "is not so they must have the same OpenCV type, CV_8UC3, CV16UC1 ....");
    return {SAME_FORMAT};
  }
  const Encoding src_family = getEncoding(src);
  const Encoding dst_family = getEncoding(dst);
  const auto& table = codeTable();
  auto it = table.find({src_family, dst_family});
  if (it == table.end()) throw Exception("Unsupported conversion from [" + src + "] to [" + dst + "]");
  std::vector<int> codes = it->second;
  if (enc::bitDepth(src) != enc::bitDepth(dst) && src_family != dst_family) codes.push_back(SAME_FORMAT);
  return codes;
}

cv::Mat matFromImage(const quor::sensor_msgs::Image& source) {
  const int type = getCvType(source.encoding);
  const int byte_depth = enc::bitDepth(source.encoding) / 8;
  const int channels = enc::numChannels(source.encoding);
  const uint64_t row_bytes = uint64_t(source.width) * uint64_t(byte_depth) * uint64_t(channels);
  if (uint64_t(source.step) < row_bytes) {
    throw Exception("Image is wrongly formed: step < width * byte_depth * num_channels  or  " +
                    std::to_string(source.step) + " != " + std::to_string(source.width) + " * " +
                    std::to_string(byte_depth) + " * " + std::to_string(channels));
  }
  if (uint64_t(source.height) * uint64_t(source.step) != uint64_t(source.data.size())) {
    throw Exception("Image is wrongly formed: height * step != size  or  " + std::to_string(source.height) + " * " +
                    std::to_string(source.step) + " != " + std::to_string(source.data.size()));
  }
  // OpenCV counts rows and columns in int.
  if (source.height > uint32_t(std::numeric_limits<int>::max()) ||
      source.width > uint32_t(std::numeric_limits<int>::max()))
    throw Exception("Image is wrongly formed: height or width beyond the matrix range");
  const int rows = static_cast<int>(source.height);
  const int cols = static_cast<int>(source.width);
  uint8_t* bytes = const_cast<uint8_t*>(source.data.data());
  cv::Mat mat(rows, cols, type, bytes, source.step);
  if (source.is_bigendian == 0 || byte_depth == 1) return mat;

  // Reverse the bytes of every value.
  const int byte_channels = channels * byte_depth;
  cv::Mat in(rows, cols, CV_8UC(byte_channels), bytes, source.step);
  cv::Mat out(rows, cols, type);
  cv::Mat out_bytes(rows, cols, CV_8UC(byte_channels), out.data, out.step);
  std::vector<int> pairs;
  for (int i = 0; i < channels; ++i)
    for (int j = 0; j < byte_depth; ++j) {
      pairs.push_back(byte_depth * i + j);
      pairs.push_back(byte_depth * i + byte_depth - 1 - j);
    }
  cv::mixChannels(&in, 1, &out_bytes, 1, pairs.data(), pairs.size() / 2);
  return out;
}

CvImagePtr toCvCopyImpl(const cv::Mat& source, const quor::std_msgs::Header& src_header,
                        const std::string& src_encoding, const std::string& dst_encoding) {
  auto ptr = std::make_shared<CvImage>();
  ptr->header = src_header;
  if (dst_encoding.empty() || dst_encoding == src_encoding) {
    ptr->encoding = src_encoding;
    source.copyTo(ptr->image);
    return ptr;
  }
  const std::vector<int> codes = getConversionCode(src_encoding, dst_encoding);
  cv::Mat current = source;
  for (int code : codes) {
    cv::Mat next;
    if (code == SAME_FORMAT) {
      const int depth = CV_MAT_DEPTH(getCvType(dst_encoding));
      const int src_bits = enc::bitDepth(src_encoding);
      const int dst_bits = enc::bitDepth(dst_encoding);
      double scale = 1.0;
      if (src_bits == 8 && dst_bits == 16)
        scale = 65535.0 / 255.0;
      else if (src_bits == 16 && dst_bits == 8)
        scale = 255.0 / 65535.0;
      current.convertTo(next, CV_MAKETYPE(depth, current.channels()), scale);
    } else {
      cv::cvtColor(current, next, code);
    }
    current = next;
  }
  ptr->image = current;
  ptr->encoding = dst_encoding;
  return ptr;
}

void CvImage::toImageMsg(quor::sensor_msgs::Image& msg) const {
  msg.header = header;
  msg.height = static_cast<uint32_t>(image.rows);
  msg.width = static_cast<uint32_t>(image.cols);
  msg.encoding = encoding;
  msg.is_bigendian = 0;
  const size_t row_bytes = image.dims > 0 ? size_t(image.cols) * image.elemSize() : 0;
  msg.step = static_cast<uint32_t>(row_bytes);
  msg.data.resize(row_bytes * size_t(image.rows));
  if (msg.data.empty()) return;
  if (image.isContinuous()) {
    std::memcpy(msg.data.data(), image.data, msg.data.size());
  } else {
    for (int r = 0; r < image.rows; ++r) std::memcpy(&msg.data[row_bytes * size_t(r)], image.ptr(r), row_bytes);
  }
}

std::shared_ptr<quor::sensor_msgs::Image> CvImage::toImageMsg() const {
  auto msg = std::make_shared<quor::sensor_msgs::Image>();
  toImageMsg(*msg);
  return msg;
}

std::shared_ptr<quor::sensor_msgs::Image> CvImage::toImageMsg(
    const std::shared_ptr<const quor::sensor_msgs::CompressedImage>& compressed) const {
  if (!compressed) return nullptr;
  CvImage out(compressed->header, "");
  try {
    const cv::Mat raw(1, static_cast<int>(compressed->data.size()), CV_8UC1,
                      const_cast<uint8_t*>(compressed->data.data()));
    out.image = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
    const std::string& format = compressed->format;
    const size_t split = format.find(';');
    if (split == std::string::npos) {
      const int channels = out.image.channels();
      if (channels == 1)
        out.encoding = enc::MONO8;
      else if (channels == 3)
        out.encoding = enc::BGR8;
      else
        QUOR_TRACE(TRACE_ERROR, "Unsupported number of channels: %i", channels);
    } else {
      out.encoding = format.substr(0, split);
      if (enc::isColor(out.encoding)) {
        const std::string& e = out.encoding;
        const bool from_bgr = format.find("compressed bgr", split) != std::string::npos;
        if (from_bgr) {
          if (e == enc::RGB8 || e == enc::RGB16) cv::cvtColor(out.image, out.image, cv::COLOR_BGR2RGB);
          if (e == enc::RGBA8 || e == enc::RGBA16) cv::cvtColor(out.image, out.image, cv::COLOR_BGR2RGBA);
          if (e == enc::BGRA8 || e == enc::BGRA16) cv::cvtColor(out.image, out.image, cv::COLOR_BGR2BGRA);
        } else {
          if (e == enc::BGR8 || e == enc::BGR16) cv::cvtColor(out.image, out.image, cv::COLOR_RGB2BGR);
          if (e == enc::BGRA8 || e == enc::BGRA16) cv::cvtColor(out.image, out.image, cv::COLOR_RGB2BGRA);
          if (e == enc::RGBA8 || e == enc::RGBA16) cv::cvtColor(out.image, out.image, cv::COLOR_RGB2RGBA);
        }
      }
    }
  } catch (const cv::Exception& e) {
    QUOR_TRACE(TRACE_ERROR, "%s", e.what());
  }
  if (out.image.rows > 0 && out.image.cols > 0) return out.toImageMsg();
  return nullptr;
}

void CvImage::toCompressedImageMsg(quor::sensor_msgs::CompressedImage& msg, Format dst_format) const {
  msg.header = header;
  cv::Mat matrix;
  if (encoding == enc::BGR8 || encoding == enc::BGRA8 || encoding == enc::MONO8 || encoding == enc::MONO16) {
    matrix = image;
  } else {
    const bool alpha = encoding == enc::RGBA8 || encoding == enc::BGRA8 || encoding == enc::RGBA16 ||
                       encoding == enc::BGRA16;
    auto shared = std::make_shared<CvImage>(header, encoding, image);
    matrix = cvtColor(shared, alpha ? enc::BGRA8 : enc::BGR8)->image;
  }
  msg.format = getFormat(dst_format);
  cv::imencode("." + msg.format, matrix, msg.data);
}

std::shared_ptr<quor::sensor_msgs::CompressedImage> CvImage::toCompressedImageMsg(Format dst_format) const {
  auto msg = std::make_shared<quor::sensor_msgs::CompressedImage>();
  toCompressedImageMsg(*msg, dst_format);
  return msg;
}

CvImagePtr toCvCopy(const quor::sensor_msgs::Image& source, const std::string& encoding) {
  return toCvCopyImpl(matFromImage(source), source.header, source.encoding, encoding);
}

CvImagePtr toCvCopy(const std::shared_ptr<const quor::sensor_msgs::Image>& source, const std::string& encoding) {
  return toCvCopy(*source, encoding);
}

CvImagePtr toCvCopy(const quor::sensor_msgs::CompressedImage& source, const std::string& encoding) {
  const cv::Mat raw(1, static_cast<int>(source.data.size()), CV_8UC1, const_cast<uint8_t*>(source.data.data()));
  const cv::Mat decoded = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
  if (encoding == enc::MONO16) return toCvCopyImpl(decoded, source.header, enc::MONO16, encoding);
  switch (decoded.channels()) {
    case 1:
      return toCvCopyImpl(decoded, source.header, enc::MONO8, encoding);
    case 3:
      return toCvCopyImpl(decoded, source.header, enc::BGR8, encoding);
    case 4:
      return toCvCopyImpl(decoded, source.header, enc::BGRA8, encoding);
    default:
      return nullptr;
  }
}

CvImagePtr toCvCopy(const std::shared_ptr<const quor::sensor_msgs::CompressedImage>& source,
                    const std::string& encoding) {
  return toCvCopy(*source, encoding);
}

CvImageConstPtr toCvShare(const quor::sensor_msgs::Image& source, const std::shared_ptr<const void>& owner,
                          const std::string& encoding) {
  if ((!encoding.empty() && encoding != source.encoding) || source.is_bigendian != 0)
    return toCvCopyImpl(matFromImage(source), source.header, source.encoding, encoding);
  auto ptr = std::make_shared<CvImage>();
  ptr->header = source.header;
  ptr->encoding = source.encoding;
  ptr->owner = owner;
  ptr->image = matFromImage(source);
  return ptr;
}

CvImageConstPtr toCvShare(const std::shared_ptr<const quor::sensor_msgs::Image>& source,
                          const std::string& encoding) {
  return toCvShare(*source, source, encoding);
}

CvImagePtr cvtColor(const CvImageConstPtr& source, const std::string& encoding) {
  return toCvCopyImpl(source->image, source->header, source->encoding, encoding);
}

namespace {

// Label colours (blue, green, red) of cvtColorForDisplay. Rows 0, 1, 7, 9,
// 130, 131, 142 and 145 are fixed; the others are spread over the colour cube.
const std::vector<cv::Vec3b>& labelPalette() {
  static const std::vector<cv::Vec3b> palette = [] {
    std::vector<cv::Vec3b> p(146);
    for (int i = 0; i < 146; ++i) {
      // Golden-ratio hue steps at two brightness levels: neighbours differ.
      const double h = std::fmod(i * 0.618033988749895, 1.0) * 6.0;
      const double v = (i % 2) ? 200.0 : 255.0;
      const double f = h - std::floor(h);
      const double q = v * (1 - f), t = v * f;
      double r, g, b;
      switch (static_cast<int>(h)) {
        case 0: r = v; g = t; b = 0; break;
        case 1: r = q; g = v; b = 0; break;
        case 2: r = 0; g = v; b = t; break;
        case 3: r = 0; g = q; b = v; break;
        case 4: r = t; g = 0; b = v; break;
        default: r = v; g = 0; b = q; break;
      }
      p[i] = cv::Vec3b(cv::saturate_cast<uchar>(b), cv::saturate_cast<uchar>(g), cv::saturate_cast<uchar>(r));
    }
    p[0] = {255, 248, 239};
    p[1] = {214, 235, 249};
    p[7] = {0, 0, 0};
    p[9] = {255, 0, 0};
    p[130] = {144, 128, 111};
    p[131] = {144, 128, 111};
    p[142] = {255, 255, 255};
    p[145] = {49, 205, 154};
    return p;
  }();
  return palette;
}

}  // namespace

CvImageConstPtr cvtColorForDisplay(const CvImageConstPtr& source, const std::string& encoding_out,
                                   const CvtColorForDisplayOptions options) {
  if (!source) throw Exception("cv_bridge.cvtColorForDisplay() called with empty image.");
  std::string out = encoding_out;
  if (!out.empty()) {
    const bool ok = (enc::isColor(out) || out == enc::MONO8 || out == enc::MONO16) && enc::bitDepth(out) == 8;
    if (!ok)
      throw Exception(
          "cv_bridge.cvtColorForDisplay() does not have an output encoding that is color or mono, and has is bit in "
          "depth");
  } else {
    bool guessed = false;
    try {
      const int channels = enc::numChannels(source->encoding);
      const int bits = enc::bitDepth(source->encoding);
      if (channels == 1)
        guessed = source->encoding == enc::TYPE_32SC1 || bits == 8 || bits == 16 || bits == 32;
      else
        guessed = bits == 8 || bits == 16;
    } catch (const std::runtime_error&) {
      guessed = false;
    }
    if (!guessed) throw Exception("cv_bridge.cvtColorForDisplay() output encoding is empty and cannot be guessed.");
    out = enc::BGR8;
  }

  if (out == enc::BGR8 && source->encoding == enc::TYPE_32SC1) {
    auto result = std::make_shared<CvImage>(source->header, out, cv::Mat(source->image.size(), CV_8UC3));
    const auto& palette = labelPalette();
    for (int r = 0; r < source->image.rows; ++r)
      for (int c = 0; c < source->image.cols; ++c) {
        const int label = source->image.at<int>(r, c);
        if (label == options.background_label || label < 0)
          result->image.at<cv::Vec3b>(r, c) = cv::Vec3b(0, 0, 0);
        else
          result->image.at<cv::Vec3b>(r, c) = palette[label % 146];
      }
    return result;
  }

  double min_value = options.min_value;
  double max_value = options.max_value;
  if (options.dynamic_scaling) {
    cv::minMaxLoc(source->image, &min_value, &max_value);
    if (min_value == max_value) {
      return std::make_shared<CvImage>(source->header, out,
                                       cv::Mat(source->image.size(), CV_8UC3, cv::Scalar(128, 128, 128)));
    }
  }
  if (min_value == max_value) {
    auto shared = std::make_shared<CvImage>(*source);
    const std::string& e = shared->encoding;
    if (e == "CV_8UC1")
      shared->encoding = enc::MONO8;
    else if (e == "16UC1")
      shared->encoding = enc::MONO16;
    else if (e == "CV_8UC3")
      shared->encoding = enc::BGR8;
    else if (e == "CV_8UC4")
      shared->encoding = enc::BGRA8;
    else if (e == "CV_16UC3")
      shared->encoding = enc::BGR8;
    else if (e == "CV_16UC4")
      shared->encoding = enc::BGRA8;
    if (shared->encoding == out) return source;
    try {
      return cvtColor(shared, out);
    } catch (const Exception& ex) {
      throw Exception("cv_bridge.cvtColorForDisplay() while trying to convert image from '" + source->encoding +
                      "' to '" + out + "' an exception was thrown (" + ex.what() + ")");
    }
  }

  if (source->image.channels() > 1)
    throw Exception("cv_bridge.cvtColorForDisplay() scaling for images with more than one channel is unsupported");
  auto scaled = std::make_shared<CvImage>();
  scaled->header = source->header;
  const double alpha = 255.0 / (max_value - min_value);
  source->image.convertTo(scaled->image, CV_8UC1, alpha, -min_value * alpha);
  if (options.colormap == -1) {
    scaled->encoding = enc::MONO8;
  } else {
    cv::applyColorMap(scaled->image, scaled->image, options.colormap);
    scaled->encoding = enc::BGR8;
    if (source->encoding == enc::TYPE_32FC1) {
      for (int r = 0; r < source->image.rows; ++r)
        for (int c = 0; c < source->image.cols; ++c)
          if (std::isnan(source->image.at<float>(r, c))) scaled->image.at<cv::Vec3b>(r, c) = cv::Vec3b(0, 0, 0);
    }
  }
  return cvtColor(scaled, out);
}

std::shared_ptr<quor::sensor_msgs::CompressedImage> encodeCompressedImage(
    const std::shared_ptr<const quor::sensor_msgs::Image>& message, const std::string& format) {
  auto compressed = std::make_shared<quor::sensor_msgs::CompressedImage>();
  compressed->header = message->header;
  compressed->format = message->encoding;
  const int bit_depth = enc::bitDepth(message->encoding);
  (void)enc::numChannels(message->encoding);

  const bool jpeg = format == "jpeg";
  const bool png = format == "png";
  if (!jpeg && !png) {
    QUOR_TRACE(TRACE_ERROR, "Unknown compression type '%s', valid options are 'jpeg' and 'png'", format.c_str());
    return compressed;
  }
  compressed->format += jpeg ? "; jpeg compressed " : "; png compressed ";
  if (bit_depth != 8 && bit_depth != 16) {
    if (jpeg)
      QUOR_TRACE(TRACE_ERROR,
                 "Compressed Image Transport - JPEG compression requires 8/16-bit color format (input format is: %s)",
                 message->encoding.c_str());
    else
      QUOR_TRACE(
          TRACE_ERROR,
          "Compressed Image Transport - PNG compression requires 8/16-bit encoded color format (input format is: "
          "%s)",
          message->encoding.c_str());
    return compressed;
  }
  // JPEG carries 8-bit colour only; PNG keeps 16-bit colour.
  std::string target;
  if (enc::isColor(message->encoding)) target = (png && bit_depth == 16) ? enc::BGR16 : enc::BGR8;
  compressed->format += target;

  try {
    CvImageConstPtr image = toCvShare(*message, message, target);
    std::vector<int> params;
    if (jpeg) params = {cv::IMWRITE_JPEG_QUALITY, 80, cv::IMWRITE_JPEG_PROGRESSIVE, 0, cv::IMWRITE_JPEG_OPTIMIZE, 0,
                        cv::IMWRITE_JPEG_RST_INTERVAL, 0};
    if (cv::imencode(jpeg ? ".jpg" : ".png", image->image, compressed->data, params)) {
      // One ratio line a second at most; the first success always writes.
      static quor::Time last;
      static bool written = false;
      const quor::Time now = quor::Time::WallTime();
      if (!written || now < last || (now - last).toSec() > 1.0) {
        written = true;
        last = now;
        const float ratio = static_cast<float>(image->image.rows * image->image.cols * image->image.elemSize()) /
                            static_cast<float>(compressed->data.size());
        QUOR_TRACE(TRACE_DEBUG, "Compressed Image Transport - Codec: %s, Compression Ratio: 1:%.2f (%lu bytes)",
                   jpeg ? "jpg" : "png", ratio, static_cast<unsigned long>(compressed->data.size()));
      }
    } else {
      QUOR_TRACE(TRACE_ERROR,
                 jpeg ? "cv::imencode (jpeg) failed on input image" : "cv::imencode (png) failed on input image");
    }
  } catch (const Exception& e) {
    QUOR_TRACE(TRACE_ERROR, "%s", e.what());
  } catch (const cv::Exception& e) {
    QUOR_TRACE(TRACE_ERROR, "%s", e.what());
  }
  return compressed;
}

std::shared_ptr<quor::sensor_msgs::CompressedImage> encodeCompressedImage(const quor::sensor_msgs::Image& message,
                                                                          const std::string& format) {
  return encodeCompressedImage(std::make_shared<const quor::sensor_msgs::Image>(message), format);
}

}  // namespace cv_bridge
}  // namespace quor
