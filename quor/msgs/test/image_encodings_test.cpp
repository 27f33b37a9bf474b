#include <gtest/gtest.h>

#include <sensor_msgs/image_encodings.h>

namespace {

namespace enc = quor::sensor_msgs::image_encodings;

TEST(ImageEncodings, NamedEncodings) {
  struct Case {
    const std::string& name;
    bool color;
    int channels, depth;
  };
  const Case cases[] = {
      {enc::RGB8, true, 3, 8},          {enc::RGBA8, true, 4, 8},         {enc::RGB16, true, 3, 16},
      {enc::RGBA16, true, 4, 16},       {enc::BGR8, true, 3, 8},          {enc::BGRA8, true, 4, 8},
      {enc::BGR16, true, 3, 16},        {enc::BGRA16, true, 4, 16},       {enc::MONO8, false, 1, 8},
      {enc::MONO16, false, 1, 16},      {enc::BAYER_RGGB8, false, 1, 8},  {enc::BAYER_GRBG16, false, 1, 16},
      {enc::YUV422, false, 2, 8},       {enc::TYPE_8UC1, false, 1, 8},    {enc::TYPE_16UC3, false, 3, 16},
      {enc::TYPE_32SC2, false, 2, 32},  {enc::TYPE_32FC4, false, 4, 32},  {enc::TYPE_64FC4, false, 4, 64},
      {enc::TYPE_8SC3, false, 3, 8},    {enc::TYPE_16SC1, false, 1, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::isColor(c.name), c.color) << c.name;
    EXPECT_EQ(enc::numChannels(c.name), c.channels) << c.name;
    EXPECT_EQ(enc::bitDepth(c.name), c.depth) << c.name;
  }
  EXPECT_EQ(enc::BGR8, "bgr8");
  EXPECT_EQ(enc::TYPE_64FC4, "64FC4");
  EXPECT_EQ(enc::ABSTRACT_ENCODING_PREFIXES[6], "64FC");
}

TEST(ImageEncodings, AbstractNames) {
  EXPECT_EQ(enc::numChannels("8UC"), 1);
  EXPECT_EQ(enc::bitDepth("8UC"), 8);
  EXPECT_EQ(enc::numChannels("32FC"), 1);
  EXPECT_EQ(enc::bitDepth("32FC"), 32);
  EXPECT_EQ(enc::numChannels("64FC10"), 10);
  EXPECT_EQ(enc::bitDepth("64FC10"), 64);
  EXPECT_EQ(enc::numChannels("8UC3x"), 3);
  EXPECT_EQ(enc::numChannels("16SC 2"), 2);
}

TEST(ImageEncodings, UnknownNamesThrow) {
  for (const std::string name : {"8UC0", "8UCx", "RGB8", "", "rgb"}) {
    EXPECT_FALSE(enc::isColor(name));
    for (auto f : {enc::numChannels, enc::bitDepth}) {
      try {
        f(name);
        FAIL() << name;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown encoding " + name);
      }
    }
  }
}

}  // namespace
