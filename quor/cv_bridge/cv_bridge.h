#pragma once
// Conversion between the middleware's image messages and OpenCV matrices:
// encodings, colour conversion, depth scaling, JPEG/PNG (de)compression.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include <sensor_msgs/CompressedImage.h>
#include <sensor_msgs/Image.h>
#include <std_msgs/Header.h>

namespace quor {
namespace cv_bridge {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& error) : std::runtime_error(error) {}
};

// Compressed formats; getFormat() gives their file extension.
enum Format { BMP, DIB, JPG, JPEG, JPE, JP2, PNG, PBM, PGM, PPM, SR, RAS, TIFF, TIF };

// Colour families that key the conversion table.
enum Encoding {
  INVALID = -1,
  MONO,
  RGB,
  BGR,
  RGBA,
  BGRA,
  YUV422,
  BAYER_RGGB,
  BAYER_BGGR,
  BAYER_GBRG,
  BAYER_GRBG
};

// A conversion step that changes only the depth.
constexpr int SAME_FORMAT = -1;

class CvImage {
 public:
  quor::std_msgs::Header header;
  std::string encoding;
  cv::Mat image;
  // Keeps alive the object whose bytes `image` borrows (see toCvShare).
  std::shared_ptr<const void> owner;

  CvImage() = default;
  // Shares `image`, no copy.
  CvImage(const quor::std_msgs::Header& header, const std::string& encoding, const cv::Mat& image = cv::Mat())
      : header(header), encoding(encoding), image(image) {}

  void toImageMsg(quor::sensor_msgs::Image& msg) const;
  std::shared_ptr<quor::sensor_msgs::Image> toImageMsg() const;
  // Decodes a compressed message; the object it is called on plays no part.
  // Empty when nothing was decoded.
  std::shared_ptr<quor::sensor_msgs::Image> toImageMsg(
      const std::shared_ptr<const quor::sensor_msgs::CompressedImage>& compressed) const;

  void toCompressedImageMsg(quor::sensor_msgs::CompressedImage& msg, Format dst_format = JPG) const;
  std::shared_ptr<quor::sensor_msgs::CompressedImage> toCompressedImageMsg(Format dst_format = JPG) const;
};

using CvImagePtr = std::shared_ptr<CvImage>;
using CvImageConstPtr = std::shared_ptr<const CvImage>;

struct CvtColorForDisplayOptions {
  bool dynamic_scaling = false;
  double min_value = 0.0;
  double max_value = 0.0;
  int colormap = -1;
  int background_label = 0;
};

CvImagePtr toCvCopy(const quor::sensor_msgs::Image& source, const std::string& encoding = std::string());
CvImagePtr toCvCopy(const std::shared_ptr<const quor::sensor_msgs::Image>& source,
                    const std::string& encoding = std::string());
CvImagePtr toCvCopy(const quor::sensor_msgs::CompressedImage& source, const std::string& encoding = std::string());
CvImagePtr toCvCopy(const std::shared_ptr<const quor::sensor_msgs::CompressedImage>& source,
                    const std::string& encoding = std::string());

// Borrows the message's bytes when no conversion and no byte swap are needed;
// `owner` keeps them alive. Otherwise a converted copy.
CvImageConstPtr toCvShare(const quor::sensor_msgs::Image& source, const std::shared_ptr<const void>& owner,
                          const std::string& encoding = std::string());
CvImageConstPtr toCvShare(const std::shared_ptr<const quor::sensor_msgs::Image>& source,
                          const std::string& encoding = std::string());

CvImagePtr cvtColor(const CvImageConstPtr& source, const std::string& encoding);

CvImageConstPtr cvtColorForDisplay(const CvImageConstPtr& source, const std::string& encoding_out = std::string(),
                                   const CvtColorForDisplayOptions options = CvtColorForDisplayOptions());

// Always returns a message; after a failure it has header and format but no data.
std::shared_ptr<quor::sensor_msgs::CompressedImage> encodeCompressedImage(
    const std::shared_ptr<const quor::sensor_msgs::Image>& message, const std::string& format);
std::shared_ptr<quor::sensor_msgs::CompressedImage> encodeCompressedImage(const quor::sensor_msgs::Image& message,
                                                                          const std::string& format);

CvImagePtr toCvCopyImpl(const cv::Mat& source, const quor::std_msgs::Header& src_header,
                        const std::string& src_encoding, const std::string& dst_encoding);
// A matrix over the message's bytes (no copy), or a byte-swapped copy for
// big-endian data. Throws when step or size do not fit the image.
cv::Mat matFromImage(const quor::sensor_msgs::Image& source);

std::vector<int> getConversionCode(std::string src_encoding, std::string dst_encoding);
// (source family, target family) -> conversion steps; built once.
std::map<std::pair<Encoding, Encoding>, std::vector<int>> getConversionCodes();
int getCvType(const std::string& encoding);
Encoding getEncoding(const std::string& encoding);
std::string getFormat(Format format);
int depthStrToInt(const std::string& depth);

}  // namespace cv_bridge
}  // namespace quor
