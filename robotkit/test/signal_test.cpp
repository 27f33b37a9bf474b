// Signal envelope: golden texts, reading back, member tests and the
// timestamp table. The serial number comes from a private data folder.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "quor/os/time.h"
#include "robotkit/signal.h"
#include "robotkit/test/child.h"

namespace json = quor::json;

namespace {

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUOR_IMPTDATA", tmp_.path().c_str(), 1);
    setSN("WF_KEST1A_7");
  }
  void TearDown() override { unsetenv("QUOR_IMPTDATA"); }
  void setSN(const std::string& sn) { std::ofstream(tmp_.path() + "/sn.yaml") << "sn: " << sn << "\n"; }
  void removeSN() { std::filesystem::remove(tmp_.path() + "/sn.yaml"); }

  // ERROR lines written while `f` runs (the core logs to standard error
  // before a node runs).
  template <class F>
  static int errorLines(F f, std::string* text = nullptr) {
    testing::internal::CaptureStderr();
    f();
    const std::string err = testing::internal::GetCapturedStderr();
    if (text) *text = err;
    int n = 0;
    for (size_t p = err.find("[ERROR]"); p != std::string::npos; p = err.find("[ERROR]", p + 1)) ++n;
    return n;
  }

  rktest::TempDir tmp_;
};

json::Object obj(const std::string& text) {
  json::Object o;
  json::Reader::Read(o, text);
  return o;
}

}  // namespace

TEST_F(SignalTest, GoldenTextsOfTheBuilders) {
  json::Object data;
  data["mode"] = json::UnknownElement("walk");
  data["speed"] = json::UnknownElement(0.5);
  data["on"] = json::UnknownElement(true);
  EXPECT_EQ(robotkit::createSigString("request_operation", "g-1", 42L, std::string("")),
            R"({"accid":"WF_KEST1A_7","title":"request_operation","guid":"g-1","timestamp":42,"data":""})");
  EXPECT_EQ(robotkit::createSigString("notify", "g-2", -1700000000123L, data),
            R"({"accid":"WF_KEST1A_7","title":"notify","guid":"g-2","timestamp":-1700000000123,)"
            R"("data":{"mode":"walk","speed":0.5,"on":true}})");
  // A string payload holding JSON stays a string.
  EXPECT_EQ(robotkit::createSigString("t", "g", 0L, std::string(R"({"a":1})")),
            R"({"accid":"WF_KEST1A_7","title":"t","guid":"g","timestamp":0,"data":"{\"a\":1}"})");
  // The object form is the same envelope.
  EXPECT_EQ(json::Writer::ToString(robotkit::createSigJson("notify", "g-2", -1700000000123L, data)),
            robotkit::createSigString("notify", "g-2", -1700000000123L, data));
}

TEST_F(SignalTest, NumberForms) {
  struct Row {
    json::UnknownElement value;
    const char* text;
  };
  json::Array arr;
  const std::vector<Row> rows = {
      {json::UnknownElement(42), "42"},
      {json::UnknownElement(0.1), "0.10000000000000000555"},
      {json::UnknownElement(-12.5), "-12.5"},
      {json::UnknownElement(1e21), "1e+21"},
      {json::UnknownElement(1e20), "1e+20"},
      {json::UnknownElement(12345678901234567.0), "12345678901234568"},
      {json::UnknownElement(0.0001), "0.00010000000000000000479"},
      {json::UnknownElement(0.00001), "1.0000000000000000818e-05"},
      {json::UnknownElement(1700000000123.0), "1700000000123"},
      {json::UnknownElement(false), "false"},
      {json::UnknownElement(), "null"},
      {json::UnknownElement(json::Object()), "{}"},
      {json::UnknownElement(arr), "[]"},
  };
  for (const auto& r : rows) {
    json::Object data;
    data["v"] = r.value;
    EXPECT_EQ(robotkit::createSigString("n", "g", 1L, data),
              std::string(R"({"accid":"WF_KEST1A_7","title":"n","guid":"g","timestamp":1,"data":{"v":)") + r.text +
                  "}}")
        << r.text;
  }
}

TEST_F(SignalTest, EscapeForms) {
  struct Row {
    std::string title;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // four-byte sequence unchanged
      {"\xc3(", R"("\u00c3(")"},                       // broken sequence: the byte's value escaped
      // Other control bytes are escaped so the text stays JSON.
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
  };
  removeSN();
  for (const auto& r : rows) {
    const std::string text = robotkit::createSigString(r.title, "g", 5L, std::string("d"));
    EXPECT_EQ(text, R"({"accid":"","title":)" + r.quoted + R"(,"guid":"g","timestamp":5,"data":"d"})") << r.quoted;
    if (r.title != "\xc3(") {
      EXPECT_EQ(robotkit::parseSigTitle(text), r.title) << r.quoted;
    }
  }
}

TEST_F(SignalTest, DefaultsGuidAndClock) {
  const quor::Time before = quor::Time::WallTime();
  json::Object sig = robotkit::createSigJson("t", std::string("d"));
  const quor::Time after = quor::Time::WallTime();
  const std::vector<std::string> keys = {"accid", "title", "guid", "timestamp", "data"};
  ASSERT_EQ(sig.size(), keys.size());
  size_t i = 0;
  for (const auto& m : sig) EXPECT_EQ(m.name, keys[i++]);
  const double ts = robotkit::getSigNumber(sig["timestamp"]);
  EXPECT_GE(ts, before.sec * 1000.0 + before.nsec * 1e-6);
  EXPECT_LE(ts, after.sec * 1000.0 + after.nsec * 1e-6);
  const std::string guid = robotkit::getSigString(sig["guid"]);
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << guid;
  EXPECT_NE(robotkit::parseSigGuid(robotkit::createSigString("t", std::string("d"))), guid);
  // Given guid, clock default; given timestamp, new guid.
  const std::string a = robotkit::createSigString("t", "mine", std::string("d"));
  EXPECT_EQ(robotkit::parseSigGuid(a), "mine");
  EXPECT_GT(robotkit::parseSigTimestamp(a), 1000000000000L);
  const std::string b = robotkit::createSigString("t", 77L, json::Object());
  EXPECT_EQ(robotkit::parseSigTimestamp(b), 77);
  EXPECT_EQ(robotkit::parseSigGuid(b).size(), 36u);
  EXPECT_NE(b.find(R"("data":{})"), std::string::npos);
}

TEST_F(SignalTest, AccountIdIsReadOnEveryCall) {
  EXPECT_EQ(robotkit::getRobotAccid(), "WF_KEST1A_7");
  setSN("PF_SORLC_9");
  EXPECT_EQ(robotkit::parseSigAccid(robotkit::createSigString("t", std::string("d"))), "PF_SORLC_9");
  removeSN();
  EXPECT_EQ(errorLines([] {
              EXPECT_EQ(robotkit::getRobotAccid(), "");
              EXPECT_EQ(robotkit::parseSigAccid(robotkit::createSigString("t", std::string("d"))), "");
            }),
            0);
}

// The value is cached by the file's status: a number rewritten in place
// (same inode and size), replaced atomically, or under another data folder
// shows in the next call.
TEST_F(SignalTest, AccountIdFollowsTheFileWhenCached) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(2100ms);  // old enough to be cached
  EXPECT_EQ(robotkit::getRobotAccid(), "WF_KEST1A_7");
  EXPECT_EQ(robotkit::getRobotAccid(), "WF_KEST1A_7");
  const std::string path = tmp_.path() + "/sn.yaml";
  {
    std::fstream f(path, std::ios::in | std::ios::out);
    f << "sn: WF_KEST1A_8\n";
  }
  EXPECT_EQ(robotkit::getRobotAccid(), "WF_KEST1A_8") << "rewritten in place, same size";
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(robotkit::getRobotAccid(), "WF_KEST1A_8");
  {
    std::ofstream(path + ".new") << "sn: PF_SORLB_3\n";
    std::filesystem::rename(path + ".new", path);
  }
  EXPECT_EQ(robotkit::parseSigAccid(robotkit::createSigString("t", std::string("d"))), "PF_SORLB_3");
  rktest::TempDir other;
  std::ofstream(other.path() + "/sn.yaml") << "sn: PF_SORLB_4\n";
  setenv("QUOR_IMPTDATA", other.path().c_str(), 1);
  EXPECT_EQ(robotkit::getRobotAccid(), "PF_SORLB_4");
  setenv("QUOR_IMPTDATA", tmp_.path().c_str(), 1);
  removeSN();
  EXPECT_EQ(robotkit::getRobotAccid(), "");
}

TEST_F(SignalTest, CallerObjectIsCopied) {
  json::Object data;
  data["x"] = json::UnknownElement(1);
  json::Object sig = robotkit::createSigJson("t", "g", 3L, data);
  static_cast<json::Object&>(sig["data"])["y"] = json::UnknownElement(2);
  EXPECT_EQ(data.size(), 1u);
}

TEST_F(SignalTest, MemberTests) {
  const std::string no_accid = R"({"title":"t","guid":"g","timestamp":1,"data":{"accid":"x"}})";
  EXPECT_FALSE(robotkit::isSigValid(obj(no_accid)));
  EXPECT_TRUE(robotkit::isSigValid(no_accid));
  EXPECT_FALSE(robotkit::hasSigAccid(no_accid));
  EXPECT_FALSE(robotkit::hasSigAccid(obj(no_accid)));
  const std::string full = robotkit::createSigString("t", std::string("d"));
  EXPECT_TRUE(robotkit::isSigValid(obj(full)));
  EXPECT_TRUE(robotkit::isSigValid(full));
  EXPECT_TRUE(robotkit::hasSigAccid(full));
  // Exact, case-sensitive names; any value kind.
  EXPECT_FALSE(robotkit::hasSigTitle(std::string(R"({"Title":"t"})")));
  EXPECT_TRUE(robotkit::hasSigData(std::string(R"({"data":null})")));
  EXPECT_FALSE(robotkit::isSigValid(std::string(R"({"title":"t","guid":"g","data":1})")));

  std::string err;
  EXPECT_EQ(errorLines([] { EXPECT_FALSE(robotkit::hasSigData(std::string())); }, &err), 1);
  EXPECT_NE(err.find("hasSigData"), std::string::npos) << err;
  EXPECT_EQ(errorLines([] { EXPECT_FALSE(robotkit::isSigValid(std::string("{oops"))); }), 1);
}

TEST_F(SignalTest, ParsersAndReaderErrors) {
  EXPECT_EQ(errorLines([] { EXPECT_TRUE(robotkit::parseSigToJson("").empty()); }), 0);
  EXPECT_EQ(errorLines([] {
              EXPECT_EQ(robotkit::parseSigAccid(""), "");
              EXPECT_EQ(robotkit::parseSigTitle(""), "");
              EXPECT_EQ(robotkit::parseSigGuid(""), "");
            }),
            0);
  EXPECT_EQ(errorLines([] { EXPECT_EQ(robotkit::parseSigAccid(R"({"accid":5})"), ""); }), 0);
  EXPECT_EQ(errorLines([] { EXPECT_EQ(robotkit::parseSigGuid(R"({"title":"t"})"), ""); }), 0);
  EXPECT_EQ(robotkit::parseSigTitle(" { \"title\" : \"spaced\" } "), "spaced");
  // \u escapes, surrogate pairs included, read back into UTF-8.
  EXPECT_EQ(robotkit::parseSigTitle(R"({"title":"\u00e9\ud83d\ude00"})"), "\xc3\xa9\xf0\x9f\x98\x80");

  std::string err;
  json::Object partial;
  EXPECT_EQ(errorLines([&] { partial = robotkit::parseSigToJson(R"({"title":"t","title":"u"})"); }, &err), 1);
  EXPECT_NE(err.find("parseSigToJson"), std::string::npos) << err;
  EXPECT_TRUE(partial.has("title"));
  EXPECT_EQ(errorLines([] { EXPECT_EQ(robotkit::parseSigTitle(R"({"title":"t"} x)"), ""); }), 1);
  EXPECT_EQ(errorLines([] { EXPECT_EQ(robotkit::parseSigGuid("[1,2]"), ""); }), 1);
  // A reader message with a percent sign is logged as text, not as a format.
  EXPECT_EQ(errorLines([] { robotkit::parseSigToJson("{\"%s%n\":"); }), 1);
}

TEST_F(SignalTest, TimestampTable) {
  struct Row {
    const char* text;
    long value;
    int errors;
  };
  const std::vector<Row> rows = {
      {"", -1, 0},
      {"{}", 0, 0},
      {R"({"timestamp":"5"})", 0, 0},
      {R"({"timestamp":null})", 0, 0},
      {R"({"timestamp":12.9})", 12, 0},
      {R"({"timestamp":-12.9})", -12, 0},
      {R"({"timestamp":1700000000123.75})", 1700000000123L, 0},
      {R"({"timestamp":1e300})", LONG_MAX, 0},
      {R"({"timestamp":-1e300})", LONG_MIN, 0},
      {"not json", -1, 1},
      {R"({"timestamp":1)", -1, 1},
  };
  for (const auto& r : rows) {
    long v = 0;
    EXPECT_EQ(errorLines([&] { v = robotkit::parseSigTimestamp(r.text); }), r.errors) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

TEST_F(SignalTest, TypedGettersDoNotConvert) {
  json::Object o = obj(R"({"n":1.5,"s":"123","b":true})");
  EXPECT_EQ(robotkit::getSigNumber(o["n"]), 1.5);
  EXPECT_EQ(robotkit::getSigString(o["s"]), "123");
  EXPECT_TRUE(robotkit::getSigBool(o["b"]));
  auto badCast = [](auto f) {
    try {
      f();
    } catch (const json::Exception& e) {
      return std::string(e.what()) == "Bad cast";
    }
    return false;
  };
  EXPECT_TRUE(badCast([&] { robotkit::getSigString(o["n"]); }));
  EXPECT_TRUE(badCast([&] { robotkit::getSigNumber(o["s"]); }));
  EXPECT_TRUE(badCast([&] { robotkit::getSigBool(o["n"]); }));
  // The failed getters changed nothing.
  EXPECT_EQ(json::Writer::ToString(json::UnknownElement(o)), R"({"n":1.5,"s":"123","b":true})");
}
