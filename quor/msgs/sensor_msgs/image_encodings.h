#pragma once
// Names of the pixel encodings that sensor_msgs/Image carries, and what a
// name says about colour, channels and bits per channel.
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quor {
namespace sensor_msgs {
namespace image_encodings {

inline const std::string RGB8 = "rgb8";
inline const std::string RGBA8 = "rgba8";
inline const std::string RGB16 = "rgb16";
inline const std::string RGBA16 = "rgba16";
inline const std::string BGR8 = "bgr8";
inline const std::string BGRA8 = "bgra8";
inline const std::string BGR16 = "bgr16";
inline const std::string BGRA16 = "bgra16";
inline const std::string MONO8 = "mono8";
inline const std::string MONO16 = "mono16";

inline const std::string TYPE_8UC1 = "8UC1";
inline const std::string TYPE_8UC2 = "8UC2";
inline const std::string TYPE_8UC3 = "8UC3";
inline const std::string TYPE_8UC4 = "8UC4";
inline const std::string TYPE_8SC1 = "8SC1";
inline const std::string TYPE_8SC2 = "8SC2";
inline const std::string TYPE_8SC3 = "8SC3";
inline const std::string TYPE_8SC4 = "8SC4";
inline const std::string TYPE_16UC1 = "16UC1";
inline const std::string TYPE_16UC2 = "16UC2";
inline const std::string TYPE_16UC3 = "16UC3";
inline const std::string TYPE_16UC4 = "16UC4";
inline const std::string TYPE_16SC1 = "16SC1";
inline const std::string TYPE_16SC2 = "16SC2";
inline const std::string TYPE_16SC3 = "16SC3";
inline const std::string TYPE_16SC4 = "16SC4";
inline const std::string TYPE_32SC1 = "32SC1";
inline const std::string TYPE_32SC2 = "32SC2";
inline const std::string TYPE_32SC3 = "32SC3";
inline const std::string TYPE_32SC4 = "32SC4";
inline const std::string TYPE_32FC1 = "32FC1";
inline const std::string TYPE_32FC2 = "32FC2";
inline const std::string TYPE_32FC3 = "32FC3";
inline const std::string TYPE_32FC4 = "32FC4";
inline const std::string TYPE_64FC1 = "64FC1";
inline const std::string TYPE_64FC2 = "64FC2";
inline const std::string TYPE_64FC3 = "64FC3";
inline const std::string TYPE_64FC4 = "64FC4";

inline const std::string BAYER_RGGB8 = "bayer_rggb8";
inline const std::string BAYER_BGGR8 = "bayer_bggr8";
inline const std::string BAYER_GBRG8 = "bayer_gbrg8";
inline const std::string BAYER_GRBG8 = "bayer_grbg8";
inline const std::string BAYER_RGGB16 = "bayer_rggb16";
inline const std::string BAYER_BGGR16 = "bayer_bggr16";
inline const std::string BAYER_GBRG16 = "bayer_gbrg16";
inline const std::string BAYER_GRBG16 = "bayer_grbg16";

inline const std::string YUV422 = "yuv422";

inline const std::string ABSTRACT_ENCODING_PREFIXES[] = {"8UC", "8SC", "16UC", "16SC", "32SC", "32FC", "64FC"};

namespace detail {

inline bool isBayer8(const std::string& e) {
  return e == BAYER_RGGB8 || e == BAYER_BGGR8 || e == BAYER_GBRG8 || e == BAYER_GRBG8;
}
inline bool isBayer16(const std::string& e) {
  return e == BAYER_RGGB16 || e == BAYER_BGGR16 || e == BAYER_GBRG16 || e == BAYER_GRBG16;
}

// Index into ABSTRACT_ENCODING_PREFIXES of the abstract encoding e, with its
// channel count; -1 when e is none. The count after the prefix is read like
// atoi: leading blanks skipped, digits up to the first other character.
inline int abstractPrefix(const std::string& e, int* channels) {
  for (int i = 0; i < 7; ++i) {
    const std::string& prefix = ABSTRACT_ENCODING_PREFIXES[i];
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    if (e.size() == prefix.size()) {
      *channels = 1;
      return i;
    }
    const char* rest = e.c_str() + prefix.size();
    while (*rest == ' ' || (*rest >= '\t' && *rest <= '\r')) ++rest;
    long n = 0;
    while (*rest >= '0' && *rest <= '9' && n <= 0x7fffffff) n = n * 10 + (*rest++ - '0');
    if (n > 0x7fffffff) n = 0x7fffffff;
    if (n != 0) {
      *channels = static_cast<int>(n);
      return i;
    }
  }
  return -1;
}

[[noreturn]] inline void unknown(const std::string& e) { throw std::runtime_error("Unknown encoding " + e); }

}  // namespace detail

inline bool isColor(const std::string& e) {
  return e == RGB8 || e == BGR8 || e == RGBA8 || e == BGRA8 || e == RGB16 || e == BGR16 || e == RGBA16 ||
         e == BGRA16;
}

inline int numChannels(const std::string& e) {
  if (e == MONO8 || e == MONO16) return 1;
  if (e == BGR8 || e == RGB8 || e == BGR16 || e == RGB16) return 3;
  if (e == BGRA8 || e == RGBA8 || e == BGRA16 || e == RGBA16) return 4;
  if (detail::isBayer8(e) || detail::isBayer16(e)) return 1;
  int channels = 0;
  if (detail::abstractPrefix(e, &channels) >= 0) return channels;
  if (e == YUV422) return 2;
  detail::unknown(e);
}

inline int bitDepth(const std::string& e) {
  if (e == MONO16) return 16;
  if (e == MONO8 || e == BGR8 || e == RGB8 || e == BGRA8 || e == RGBA8 || detail::isBayer8(e)) return 8;
  if (e == BGR16 || e == RGB16 || e == BGRA16 || e == RGBA16 || detail::isBayer16(e)) return 16;
  static const int kDepth[7] = {8, 8, 16, 16, 32, 32, 64};
  int channels = 0;
  int i = detail::abstractPrefix(e, &channels);
  if (i >= 0) return kDepth[i];
  if (e == YUV422) return 8;
  detail::unknown(e);
}

}  // namespace image_encodings
}  // namespace sensor_msgs
}  // namespace quor
