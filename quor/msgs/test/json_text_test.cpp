// JSON text form of messages: golden echo texts, string quoting, number
// format, and the parse rules (missing, mistyped and extra members, fixed
// arrays, nested messages, the error line on standard output).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <quor_msgs_all.h>

#include "platform/json/json.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const char kError[] = "Caught quor::json::Exception: ";

// Runs f and returns the number of error lines it printed.
int errorLines(const std::function<void()>& f, std::string* printed = nullptr) {
  CaptureStdout();
  f();
  std::string out = GetCapturedStdout();
  if (printed) *printed = out;
  int n = 0;
  for (size_t pos = out.find(kError); pos != std::string::npos; pos = out.find(kError, pos + 1)) ++n;
  // Every line printed is an error line.
  int lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, n) << out;
  return n;
}

template <class T>
void parseInto(T& m, const std::string& text) {
  m.parse(&m, text);
}

struct EchoCase {
  const char* what;
  std::function<std::string()> echo;
  std::string expected;
};

TEST(JsonText, GoldenEchoTexts) {
  using namespace quor;
  const std::string H0 = R"({"seq":0,"stamp":{"sec":0,"nsec":0},"frame_id":""})";
  const EchoCase cases[] = {
      {"Header",
       [] {
         std_msgs::Header h;
         h.seq = 7;
         h.stamp.sec = 12;
         h.stamp.nsec = 500;
         h.frame_id = "base";
         return h.echo();
       },
       R"({"seq":7,"stamp":{"sec":12,"nsec":500},"frame_id":"base"})"},
      {"Empty", [] { return std_msgs::Empty().echo(); }, "{}"},
      {"SetBoolRequest",
       [] {
         std_srvs::SetBoolRequest r;
         r.id = 99;
         r.data = true;
         return r.echo();
       },
       R"({"data":1})"},
      {"FrameGraphRequest", [] { return tf::FrameGraphRequest().echo(); }, "{}"},
      {"ListControllersRequest", [] { return controller_manager_msgs::ListControllersRequest().echo(); }, "{}"},
      {"Quaternion", [] { return geometry_msgs::Quaternion().echo(); }, R"({"x":0,"y":0,"z":0,"w":0})"},
      {"Point32 0.1",
       [] {
         geometry_msgs::Point32 p;
         p.x = 0.1f;
         return p.echo();
       },
       R"({"x":0.1,"y":0,"z":0})"},
      {"Numbers",
       [] {
         geometry_msgs::Point p;
         p.x = 1000000;
         p.y = 0.00001;
         p.z = 123.456789;
         return p.echo();
       },
       R"({"x":1e+06,"y":1e-05,"z":123.457})"},
      {"Negative zero and small",
       [] {
         geometry_msgs::Vector3 v;
         v.x = -0.0;
         v.y = 0.0001;
         v.z = -123456;
         return v.echo();
       },
       R"({"x":-0,"y":0.0001,"z":-123456})"},
      {"Whole numbers near the exponent limit",
       [] {
         geometry_msgs::Vector3 v;
         v.x = 999999;
         v.y = -100000;
         v.z = 1234567;
         return v.echo();
       },
       R"({"x":999999,"y":-100000,"z":1.23457e+06})"},
      {"NaN and infinity as null",
       [] {
         geometry_msgs::Vector3 v;
         v.x = std::nan("");
         v.y = std::numeric_limits<double>::infinity();
         v.z = -std::numeric_limits<double>::infinity();
         return v.echo();
       },
       R"({"x":null,"y":null,"z":null})"},
      {"Path empty", [] { return nav_msgs::Path().echo(); }, R"({"header":)" + H0 + R"(,"poses":[]})"},
      {"JoyFeedbackArray rumble",
       [] {
         sensor_msgs::JoyFeedbackArray a;
         a.array.resize(1);
         a.array[0].type = sensor_msgs::JoyFeedback::TYPE_RUMBLE;
         a.array[0].intensity = 0.5f;
         return a.echo();
       },
       R"({"array":[{"type":1,"id":0,"intensity":0.5}]})"},
      {"Image data",
       [] {
         sensor_msgs::Image i;
         i.data = {0, 255, 16};
         return i.echo();
       },
       R"({"header":)" + H0 + R"(,"height":0,"width":0,"encoding":"","is_bigendian":0,"step":0,"data":[0,255,16]})"},
      {"CameraInfo default",
       [] { return sensor_msgs::CameraInfo().echo(); },
       R"({"header":)" + H0 +
           R"(,"height":0,"width":0,"distortion_model":"","D":[],"K":[0,0,0,0,0,0,0,0,0],"R":[0,0,0,0,0,0,0,0,0],)"
           R"("P":[0,0,0,0,0,0,0,0,0,0,0,0],"binning_x":0,"binning_y":0,)"
           R"("roi":{"x_offset":0,"y_offset":0,"height":0,"width":0,"do_rectify":0}})"},
      {"Joy axis",
       [] {
         sensor_msgs::Joy j;
         j.axes = {0.1f, -1.f};
         j.buttons = {0, 1};
         return j.echo();
       },
       R"({"header":)" + H0 + R"(,"axes":[0.1,-1],"buttons":[0,1]})"},
      {"Log",
       [] {
         quor_msgs::Log l;
         l.level = static_cast<int8_t>(0xC8);
         l.pid = 18446744073709551615ull;
         return l.echo();
       },
       R"({"header":)" + H0 +
           R"(,"level":-56,"name":"","msg":"","file":"","function":"","line":0,"topics":[],)"
           R"("pid":18446744073709551615,"tid":0})"},
      {"TopicStatistics", [] { return quor_msgs::TopicStatistics().echo(); },
       R"({"node":"","subscribers":[],"publishers":[]})"},
      {"DiagnosticValue default", [] { return diagnostic_msgs::DiagnosticValue().echo(); },
       R"({"header":)" + H0 + R"(,"level":0,"name":"","code":0,"message":""})"},
      {"DiagnosticStatus level 0xFF",
       [] {
         diagnostic_msgs::DiagnosticStatus s;
         s.level = static_cast<int8_t>(0xFF);
         s.values.resize(1);
         s.values[0].key = "k";
         return s.echo();
       },
       R"({"level":-1,"name":"","message":"","hardware_id":"","values":[{"key":"k","value":""}]})"},
      {"SwitchControllerRequest stand",
       [] {
         controller_manager_msgs::SwitchControllerRequest r;
         r.start_controllers = {"stand"};
         r.strictness = 1;
         r.timeout = 3.0;
         return r.echo();
       },
       R"({"start_controllers":["stand"],"stop_controllers":[],"strictness":1,"start_asap":0,"timeout":3})"},
      {"SwitchControllerResponse",
       [] {
         controller_manager_msgs::SwitchControllerResponse r;
         r.ok = true;
         return r.echo();
       },
       R"({"ok":1})"},
      {"TaskState state 0xFF",
       [] {
         task_state_msgs::TaskState t;
         t.state = static_cast<int8_t>(0xFF);
         return t.echo();
       },
       R"({"header":)" + H0 + R"(,"state":-1,"data":""})"},
      {"JointCmd default", [] { return controller_msgs::JointCmd().echo(); },
       R"({"header":)" + H0 + R"(,"names":[],"q":[],"v":[],"tau":[],"kp":[],"kd":[],"mode":[],"na":0})"},
      {"HighLevelCmdPointFoot", [] { return controller_msgs::HighLevelCmdPointFoot().echo(); },
       R"({"Header":)" + H0 + R"(,"vxCmd":0,"vyCmd":0,"vyawCmd":0})"},
      {"EstimatedDataPointFoot contact",
       [] {
         controller_msgs::EstimatedDataPointFoot e;
         e.contactState = {-1, 1};
         return e.echo();
       },
       R"({"header":)" + H0 +
           R"(,"posBase":[0,0,0],"rpyBase":[0,0,0],"vWorldBase":[0,0,0],"omegaWorldBase":[0,0,0],)"
           R"("posFoot":[0,0,0,0,0,0],"contactState":[-1,1]})"},
      {"Marker lifetime",
       [] {
         visualization_msgs::Marker m;
         m.lifetime.sec = -1;
         return m.echo().substr(m.echo().find("\"lifetime\""), 32);
       },
       R"("lifetime":{"sec":-1,"nsec":0},")"},
      {"UpgradeResponse",
       [] {
         upgrade::UpgradeResponse r;
         r.result = -1;
         r.msg = "fail";
         return r.echo();
       },
       R"({"result":-1,"msg":"fail"})"},
      {"PeripheralSrvRequest",
       [] {
         peripheral::PeripheralSrvRequest r;
         r.dev_type = peripheral::PeripheralSrvRequest::LIGHT_EVT;
         return r.echo();
       },
       R"({"dev_type":1,"dev_cmd":0,"data":[]})"},
      {"Clock",
       [] {
         rosgraph_msgs::Clock c;
         c.clock.sec = 4294967295u;
         return c.echo();
       },
       R"({"clock":{"sec":4294967295,"nsec":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.echo(), c.expected) << c.what;
}

TEST(JsonText, StringQuoting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xC3\xA9", "\"\\u00e9\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\t", "\"\\t\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"/", "\"/\""},
      // Control bytes without a short escape are written as \u00XX.
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"", "\"\""},
      // A byte that starts no well-formed UTF-8 sequence is written as the
      // \u00XX escape of its value, so the text stays UTF-8.
      {"x\xC3", "\"x\\u00c3\""},                                 // truncated
      {"\xC3" "A", "\"\\u00c3A\""},                               // no continuation
      {"\xE2\x82", "\"\\u00e2\\u0082\""},                        // truncated three-byte
      {"\x80\xBF", "\"\\u0080\\u00bf\""},                        // lone continuation bytes
      {"\xC0\x80", "\"\\u00c0\\u0080\""},                        // over-long NUL
      {"\xE0\x80\xAF", "\"\\u00e0\\u0080\\u00af\""},            // over-long '/'
      {"\xED\xBF\xA3", "\"\\u00ed\\u00bf\\u00a3\""},            // encoded surrogate
      {"\xED\x9F\xBF", "\"\\ud7ff\""},                           // last before the surrogates
      {"\xF0\x8F\xBF\xBF", "\"\\u00f0\\u008f\\u00bf\\u00bf\""},  // over-long four-byte
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},                // U+10FFFF
      {"\xF0\x9F\x98", "\"\\u00f0\\u009f\\u0098\""},            // truncated four-byte
      {"\xFE\xFF", "\"\\u00fe\\u00ff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quor::Msg::matchString2(c.in), c.out);
  // Whatever the bytes, the text is valid UTF-8 that our reader takes back.
  for (unsigned a = 0x80; a < 0x100; ++a)
    for (unsigned b : {0x00u, 0x41u, 0x80u, 0x9Fu, 0xA0u, 0xBFu, 0xC0u, 0xF0u}) {
      const std::string in = {static_cast<char>(a), static_cast<char>(b), '\x80', '\xBF'};
      quor::json::UnknownElement e;
      EXPECT_NO_THROW(quor::json::Reader::Read(e, quor::Msg::matchString2(in))) << std::hex << a << " " << b;
    }
}

TEST(JsonText, EchoParseRoundTrip) {
  quor::std_msgs::Header h;
  h.seq = 7;
  h.stamp.sec = 12;
  h.stamp.nsec = 500;
  h.frame_id = "b\xC3\xA9se\t\x01\xE2\x82\xAC\xF0\x9F\x98\x80";
  quor::std_msgs::Header back;
  EXPECT_EQ(errorLines([&] { parseInto(back, h.echo()); }), 0);
  EXPECT_EQ(back.seq, 7u);
  EXPECT_EQ(back.stamp.sec, 12u);
  EXPECT_EQ(back.stamp.nsec, 500u);
  EXPECT_EQ(back.frame_id, h.frame_id);

  quor::geometry_msgs::Point p;
  p.z = 123.456789;
  quor::geometry_msgs::Point pb;
  parseInto(pb, p.echo());
  EXPECT_EQ(pb.z, 123.457);

  quor::geometry_msgs::Point32 p32;
  p32.x = 0.1f;
  quor::geometry_msgs::Point32 p32b;
  parseInto(p32b, p32.echo());
  EXPECT_EQ(p32b.x, 0.1f);

  // NaN is written as null, which reads back as 0 without an error.
  quor::geometry_msgs::Vector3 nan;
  nan.x = std::nan("");
  nan.y = 2;
  quor::geometry_msgs::Vector3 nb;
  nb.x = 5;
  EXPECT_EQ(errorLines([&] { parseInto(nb, nan.echo()); }), 0);
  EXPECT_EQ(nb.x, 0.0);
  EXPECT_EQ(nb.y, 2.0);

  // 64-bit values come back exactly only up to 2^53.
  quor::quor_msgs::Log log;
  log.pid = (1ull << 53);
  log.tid = (1ull << 60) + 1;
  quor::quor_msgs::Log lb;
  parseInto(lb, log.echo());
  EXPECT_EQ(lb.pid, log.pid);
  EXPECT_EQ(lb.tid, 1ull << 60);

  // Nested arrays and element counts survive.
  quor::controller_msgs::MPCInput in;
  in.updated = true;
  in.iter = -3;
  in.x0 = {1, 2, 3};
  in.cp_current.resize(2);
  in.cp_current[1].data = {4, 5};
  in.contact_table.resize(3);
  in.contact_table[0].data = {1, 0};
  in.payload_pos = {7};
  quor::controller_msgs::MPCInput ib;
  ib.contact_horizon.resize(4);
  EXPECT_EQ(errorLines([&] { parseInto(ib, in.echo()); }), 0);
  EXPECT_EQ(ib.echo(), in.echo());

  quor::estimator_msgs::EstimatorStatus st, sb;
  st.in_hign_motion = 1;
  parseInto(sb, quor::estimator_msgs::EstimatorStatus().echo());
  EXPECT_EQ(sb.echo(), quor::estimator_msgs::EstimatorStatus().echo());
  parseInto(sb, st.echo());
  EXPECT_EQ(sb.in_hign_motion, 1);

  quor::controller_msgs::HighLevelCmdPointFoot hl, hb;
  hl.Header.seq = 3;
  hl.vxCmd = 0.5f;
  parseInto(hb, hl.echo());
  EXPECT_EQ(hb.Header.seq, 3u);
  EXPECT_EQ(hb.vxCmd, 0.5f);
}

TEST(JsonText, IntegerAndBoolRules) {
  struct Case {
    std::string text;
    std::function<bool()> check;
  };
  quor::sensor_msgs::Image img;
  quor::sensor_msgs::RegionOfInterest roi;
  quor::std_msgs::MultiArrayDimension dim;
  quor::diagnostic_msgs::DiagnosticStatus st;
  quor::controller_manager_msgs::SwitchControllerResponse ok;
  quor::quor_msgs::Log log;
  const std::vector<std::pair<std::function<void()>, std::function<bool()>>> cases = {
      {[&] { parseInto(img, R"({"header":{},"data":[256,-1,3.9],"is_bigendian":300})"); },
       [&] { return img.data == std::vector<uint8_t>{0, 255, 3} && img.is_bigendian == 44; }},
      {[&] { parseInto(dim, R"({"size":-1,"stride":4294967296.7})"); },
       [&] { return dim.size == 4294967295u && dim.stride == 0u; }},
      {[&] { parseInto(roi, R"({"do_rectify":2})"); }, [&] { return roi.do_rectify; }},
      {[&] { parseInto(roi, R"({"do_rectify":0})"); }, [&] { return !roi.do_rectify; }},
      {[&] { parseInto(roi, R"({"do_rectify":0.5})"); }, [&] { return roi.do_rectify; }},
      // JSON true and false are accepted for bool fields.
      {[&] { parseInto(ok, R"({"ok":true})"); }, [&] { return ok.ok; }},
      {[&] { parseInto(ok, R"({"ok":false})"); }, [&] { return !ok.ok; }},
      {[&] { parseInto(ok, R"({"ok":"1"})"); }, [&] { return !ok.ok; }},
      {[&] { parseInto(st, R"({"level":-1})"); }, [&] { return uint8_t(st.level) == 0xFF; }},
      {[&] { parseInto(st, R"({"level":2.9})"); }, [&] { return st.level == 2; }},
      {[&] { parseInto(st, R"({"level":-2.9})"); }, [&] { return st.level == -2; }},
      {[&] { parseInto(log, R"({"header":{},"pid":-1,"tid":1.8446744073709552e19})"); },
       [&] { return log.pid == 18446744073709551615ull && log.tid == 18446744073709551615ull; }},
      {[&] { parseInto(log, R"({"header":{},"pid":9223372036854775808,"line":1e30})"); },
       [&] { return log.pid == 9223372036854775808ull; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errorLines(cases[i].first), 0) << i;
    EXPECT_TRUE(cases[i].second()) << "case " << i;
  }
}

TEST(JsonText, MissingAndMistypedMembers) {
  // Missing: numbers 0, strings empty, variable arrays empty, fixed arrays
  // kept, nested message unchanged with one error line from its parse.
  quor::sensor_msgs::CameraInfo ci;
  ci.height = 5;
  ci.distortion_model = "plumb";
  ci.D = {1, 2};
  ci.K.assign(9, 7.0);
  ci.header.seq = 9;
  ci.roi.width = 3;
  EXPECT_EQ(errorLines([&] { parseInto(ci, "{}"); }), 2);  // header and roi
  EXPECT_EQ(ci.height, 0u);
  EXPECT_EQ(ci.distortion_model, "");
  EXPECT_TRUE(ci.D.empty());
  EXPECT_EQ(ci.K, std::vector<double>(9, 7.0));
  EXPECT_EQ(ci.header.seq, 9u);
  EXPECT_EQ(ci.roi.width, 3u);

  // Mistyped members read as the empty value of their kind.
  quor::diagnostic_msgs::DiagnosticStatus st;
  st.name = "n";
  st.values.resize(3);
  st.level = 2;
  EXPECT_EQ(errorLines([&] { parseInto(st, R"({"level":"2","name":5,"values":5,"extra":1})"); }), 0);
  EXPECT_EQ(st.level, 0);
  EXPECT_EQ(st.name, "");
  EXPECT_TRUE(st.values.empty());

  // A missing header is reported once; the other fields are still set.
  quor::diagnostic_msgs::DiagnosticValue dv;
  dv.header.frame_id = "keep";
  std::string printed;
  EXPECT_EQ(errorLines([&] { parseInto(dv, R"({"level":2,"name":"ethercat","code":7,"message":"m"})"); },
                       &printed),
            1);
  EXPECT_EQ(dv.header.frame_id, "keep");
  EXPECT_EQ(dv.level, 2);
  EXPECT_EQ(dv.name, "ethercat");
  EXPECT_EQ(dv.code, 7);
  EXPECT_EQ(printed.rfind(kError, 0), 0u);
  // Without "code" the code becomes 0.
  parseInto(dv, R"({"header":{},"level":1})");
  EXPECT_EQ(dv.code, 0);

  // An element of a message array that is no object keeps its values.
  quor::tf::tfMessage tfm;
  tfm.transforms.resize(5);
  tfm.transforms[0].child_frame_id = "old";
  const char* list = R"({"transforms":[3,{"header":{},"child_frame_id":"b","transform":{"translation":{},"rotation":{}}}]})";
  EXPECT_EQ(errorLines([&] { parseInto(tfm, list); }), 1);
  ASSERT_EQ(tfm.transforms.size(), 2u);
  EXPECT_EQ(tfm.transforms[0].child_frame_id, "old");
  EXPECT_EQ(tfm.transforms[1].child_frame_id, "b");

  // Message arrays are resized to the JSON array, existing elements kept.
  quor::controller_manager_msgs::ControllerState cs;
  cs.claimed_resources.resize(3);
  cs.claimed_resources[1].resources = {"x"};
  parseInto(cs, R"({"claimed_resources":[{"hardware_interface":"a"},{"hardware_interface":"b"}]})");
  ASSERT_EQ(cs.claimed_resources.size(), 2u);
  EXPECT_EQ(cs.claimed_resources[1].hardware_interface, "b");
  EXPECT_TRUE(cs.claimed_resources[1].resources.empty());
  parseInto(cs, R"({"name":"x"})");
  EXPECT_TRUE(cs.claimed_resources.empty());
}

TEST(JsonText, FixedArrays) {
  quor::controller_msgs::IMUData imu;
  imu.euler = {1, 2, 3};
  parseInto(imu, R"({"header":{},"euler":[7,8]})");
  EXPECT_EQ(imu.euler, (std::vector<double>{7, 8, 3}));
  parseInto(imu, R"({"header":{},"euler":[4,5,6,7,8],"quat":"no"})");
  EXPECT_EQ(imu.euler, (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(imu.quat.size(), 4u);

  quor::geometry_msgs::PoseWithCovariance pc;
  pc.covariance.assign(36, 100.0);
  std::string ten = "[", forty = "[";
  for (int i = 0; i < 40; ++i) {
    if (i < 10) ten += std::string(i ? "," : "") + std::to_string(i);
    forty += std::string(i ? "," : "") + std::to_string(i);
  }
  ten += "]";
  forty += "]";
  parseInto(pc, R"({"pose":{"position":{},"orientation":{}},"covariance":)" + ten + "}");
  EXPECT_EQ(pc.covariance[9], 9.0);
  EXPECT_EQ(pc.covariance[10], 100.0);
  EXPECT_EQ(pc.covariance[3], 3.0);
  parseInto(pc, R"({"pose":{"position":{},"orientation":{}},"covariance":)" + forty + "}");
  EXPECT_EQ(pc.covariance.size(), 36u);
  EXPECT_EQ(pc.covariance[35], 35.0);

  quor::sensor_msgs::CameraInfo ci;
  ci.K.assign(9, -1);
  parseInto(ci, R"({"header":{},"roi":{},"K":[1,2,3],"P":[1,2,3,4,5,6,7,8,9,10,11,12,13]})");
  EXPECT_EQ(ci.K, (std::vector<double>{1, 2, 3, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(ci.P.size(), 12u);
  EXPECT_EQ(ci.P[11], 12.0);
}

TEST(JsonText, UnreadableTextChangesNothing) {
  const char* bad[] = {"",
                       "[1,2]",
                       R"({"seq":1} x)",
                       R"({"seq":1,"seq":2})",
                       R"({"seq":nan})",
                       "null",
                       R"({"seq":1)",
                       "{\"frame_id\":\"a\x01\"}"};
  for (const char* text : bad) {
    quor::std_msgs::Header h;
    h.seq = 5;
    h.frame_id = "f";
    EXPECT_EQ(errorLines([&] { parseInto(h, text); }), 1) << text;
    EXPECT_EQ(h.seq, 5u) << text;
    EXPECT_EQ(h.frame_id, "f") << text;
  }
  // A message without fields still reads the text.
  quor::std_msgs::Empty e;
  EXPECT_EQ(errorLines([&] { parseInto(e, "{}"); }), 0);
  EXPECT_EQ(errorLines([&] { parseInto(e, "nope"); }), 1);
  // Service halves never touch their call id.
  quor::peripheral::PeripheralSrvRequest r;
  r.id = 42;
  parseInto(r, R"({"id":7,"dev_type":2,"data":[1,2,3]})");
  EXPECT_EQ(r.id, 42u);
  EXPECT_EQ(r.dev_type, 2);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(JsonText, OdometryCarriesFullCovariances) {
  std::string t = quor::nav_msgs::Odometry().echo();
  std::string zeros36 = "[0";
  for (int i = 1; i < 36; ++i) zeros36 += ",0";
  zeros36 += "]";
  size_t first = t.find("\"covariance\":" + zeros36);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(t.find("\"covariance\":" + zeros36, first + 1), std::string::npos);
}

}  // namespace
