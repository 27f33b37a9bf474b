#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace quor::json;

TEST(Json, ReadsObjectsInOrderWithAllKinds) {
  Object o;
  Reader::Read(o, R"( {"b":1.5, "a":[true,null,"x\u00e9\ud83d\ude00"], "c":{"d":-2}} )");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin()->name, "b");
  EXPECT_EQ(double(static_cast<const Number&>(o["b"])), 1.5);
  const Array& a = o["a"];
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(static_cast<const Boolean&>(a[0]).Value());
  EXPECT_TRUE(a[1].isNull());
  EXPECT_EQ(static_cast<const String&>(a[2]).Value(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(double(static_cast<const Number&>(o["c"]["d"])), -2.0);
}

TEST(Json, ReaderErrors) {
  const char* bad[] = {"", "   ", "[1]", "\"s\"", "{\"a\":1} 2", "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":1,\"b\":1}}",
                       "{a:1}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":[1,]}"};
  for (const char* text : bad) {
    Object o;
    EXPECT_THROW(Reader::Read(o, text), Exception) << text;
  }
  // Errors are std::exceptions with a readable text.
  try {
    Object o;
    Reader::Read(o, "{\"a\":1,\"a\":2}");
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("a"), std::string::npos);
  }
}

TEST(Json, ReadsArraysAndAnyValue) {
  Array a;
  Reader::Read(a, "[1,{\"k\":[]},\"s\"]");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(static_cast<const Array&>(static_cast<const Object&>(a[1])["k"]).empty());
  EXPECT_THROW(Reader::Read(a, "{}"), Exception);
  UnknownElement e;
  Reader::Read(e, " 2.5 ");
  EXPECT_EQ(static_cast<const Number&>(e).Value(), 2.5);
  Reader::Read(e, "{\"x\":null}");
  EXPECT_TRUE(e.isObject());
  std::istringstream in("[true]");
  Reader::Read(e, in);
  EXPECT_TRUE(e.isArray());
}

TEST(Json, ReaderKeepsWhatItReadBeforeAnError) {
  Object o;
  EXPECT_THROW(Reader::Read(o, R"({"title":"t","guid":"g","data":)"), Exception);
  EXPECT_TRUE(o.has("title"));
  EXPECT_TRUE(o.has("guid"));
}

TEST(Json, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  UnknownElement e;
  EXPECT_THROW(Reader::Read(e, deep), Exception);
  Object o;
  EXPECT_THROW(Reader::Read(o, "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}"), Exception);
}

TEST(Json, WriterIsCompactWithTwentyDigits) {
  Object o;
  o["accid"] = String("SN_1");
  o["timestamp"] = Number(42);
  o["pi"] = Number(0.1);
  o["big"] = Number(1e21);
  o["small"] = Number(0.00001);
  o["flag"] = Boolean(true);
  o["none"] = Null();
  o["data"] = Object();
  o["list"] = Array();
  o["text"] = String("\xC3\xA9\"\\\n/\x01");
  EXPECT_EQ(Writer::ToString(o),
            R"({"accid":"SN_1","timestamp":42,"pi":0.10000000000000000555,"big":1e+21,"small":1.0000000000000000818e-05,)"
            R"("flag":true,"none":null,"data":{},"list":[],"text":"\u00e9\"\\\n/\u0001"})");
  std::ostringstream out;
  Writer::Write(o, out);
  EXPECT_EQ(out.str(), Writer::ToString(o));
  // Text written reads back to the same values.
  Object back;
  Reader::Read(back, Writer::ToString(o));
  EXPECT_EQ(back, o);
}

TEST(Json, CastsAndConversions) {
  UnknownElement n = Number(3);
  try {
    const String& s = static_cast<const UnknownElement&>(n);
    (void)s;
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad cast");
  }
  // ConvertTo replaces a value of another kind by the empty one.
  UnknownElement e = String("x");
  EXPECT_EQ(e.ConvertTo<Number>().Value(), 0.0);
  EXPECT_TRUE(e.isNumber());
  Object o;
  const Object& co = o;
  EXPECT_THROW(co["missing"], Exception);
  EXPECT_TRUE(o["missing"].isNull());
  EXPECT_TRUE(o.has("missing"));
  EXPECT_THROW(o.insert(Object::Member("missing")), Exception);
  Array a;
  a[2] = Number(1);
  EXPECT_EQ(a.size(), 3u);
}

}  // namespace
