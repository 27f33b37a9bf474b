// Rules of the SDK server without sockets or a node: the diagnostic handler
// as a function of (state, message), and request dispatch on a fake session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "robotkit/diagnostics.h"
#include "signaling/request.h"
#include "signaling/state.h"
#include "signaling/diag_hub.h"
#include "quor/testing/proc.h"

namespace {

using quor::diagnostic_msgs::DiagnosticValue;
using signaling::ConnState;
namespace json = quor::json;

const char* kSn = "WF_KEST1A_0042";

class DataDir : public testing::Environment {
 public:
  void SetUp() override {
    char t[] = "/tmp/sigunit.XXXXXX";
    dir_ = ::mkdtemp(t);
    std::ofstream(dir_ + "/sn.yaml") << "sn: " << kSn << "\n";
    ::setenv("QUOR_IMPTDATA", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new DataDir);

DiagnosticValue diag(const std::string& name, const std::string& frame, int level, int code,
                     const std::string& message = "m") {
  DiagnosticValue d;
  d.name = name;
  d.header.frame_id = frame;
  d.level = static_cast<int8_t>(level);
  d.code = code;
  d.message = message;
  return d;
}

ConnState st(const std::string& status, const std::string& imu, const std::string& camera,
             const std::string& motor, const std::string& battery) {
  ConnState s;
  s.status = status;
  s.imu = imu;
  s.camera = camera;
  s.motor = motor;
  s.battery = battery;
  return s;
}

bool same(const ConnState& a, const ConnState& b) {
  return a.status == b.status && a.imu == b.imu && a.camera == b.camera && a.motor == b.motor &&
         a.battery == b.battery;
}

std::string show(const ConnState& s) {
  return s.status + "/" + s.imu + "/" + s.camera + "/" + s.motor + "/" + s.battery;
}

TEST(Diagnostic, Table) {
  // Start from a state where every field differs from what a row sets.
  const ConnState base = st("UNKNOW", "UNKNOW", "UNKNOW", "UNKNOW", "100");
  struct Row {
    DiagnosticValue d;
    ConnState want;
    const char* notice;
    const char* result;
  };
  const std::vector<Row> rows = {
      {diag("ethercat", "", 2, 5, "bus lost"), st("UNKNOW", "UNKNOW", "UNKNOW", "ERROR(bus lost)", "100"), "", ""},
      {diag("ethercat", "", 1, 5), st("UNKNOW", "UNKNOW", "UNKNOW", "OK", "100"), "", ""},
      {diag("ethercat", "x", 0, 0), st("UNKNOW", "UNKNOW", "UNKNOW", "OK", "100"), "", ""},
      {diag("imu", "", 2, 1, "no data"), st("UNKNOW", "ERROR(no data)", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("imu", "", 1, 1), st("UNKNOW", "OK", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("camera", "", 2, 1, "gone"), st("UNKNOW", "UNKNOW", "ERROR(gone)", "UNKNOW", "100"), "", ""},
      {diag("camera", "", 0, 1), st("UNKNOW", "UNKNOW", "OK", "UNKNOW", "100"), "", ""},
      {diag("stance_mode", "", 0, 0), st("STAND", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_stand_mode", "success"},
      {diag("stance_mode", "", 0, 1), base, "", ""},
      {diag("wheel_rl_stand", "", 0, 0), st("WALK", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_walk_mode", "success"},
      {diag("rl_stand", "", 0, 0), st("WALK", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_walk_mode", "success"},
      {diag("sole_rl_stand", "", 2, 0), st("WALK", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_walk_mode", "success"},
      {diag("rl_stand", "", 0, 3), base, "", ""},
      {diag("damping", "", 0, 0), st("SIT", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_sitdown", "success"},
      {diag("damping", "", 0, -1), base, "", ""},
      {diag("controller", "prepare", 0, 1), st("STAND", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_stand_mode", "success"},
      {diag("controller", "prepare", 0, 0), base, "", ""},
      {diag("controller", "walk", 0, 0), st("WALK", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_walk_mode", "success"},
      {diag("controller", "walk", 0, 1), base, "", ""},
      {diag("controller", "sit", 0, 1), st("SIT", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_sitdown", "success"},
      {diag("controller", "sit", 0, 0), base, "", ""},
      {diag("controller", "damping", 0, 1), st("DAMPING", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("controller", "damping", 0, 0), base, "", ""},
      {diag("controller", "rotate", 0, 0), st("ROTATE", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("controller", "stair", 0, 0), st("STAIR", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("controller", "stair", 0, 1), base, "", ""},
      {diag("controller", "recover", 0, 0), base, "", ""},
      {diag("controller", "recover", 0, 1), st("RECOVER", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_recover", "success"},
      {diag("controller", "recover", 2, -1), st("ERROR_RECOVER", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "notify_recover", "fail_recover"},
      {diag("controller", "fallover", 2, -1), st("ERROR_FALLOVER", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("controller", "fallover", 0, 0), base, "", ""},
      {diag("controller", "unknown", 0, 1), base, "", ""},
      {diag("walk", "controller", 0, 0), base, "", ""},
      {diag("battery", "", 0, 150), st("UNKNOW", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("battery", "", 2, 87), st("UNKNOW", "UNKNOW", "UNKNOW", "UNKNOW", "87"), "", ""},
      {diag("battery", "", 0, -5), st("UNKNOW", "UNKNOW", "UNKNOW", "UNKNOW", "-5"), "", ""},
      {diag("battery", "", 0, 101), st("UNKNOW", "UNKNOW", "UNKNOW", "UNKNOW", "100"), "", ""},
      {diag("other", "prepare", 2, 1), base, "", ""},
  };
  for (const auto& r : rows) {
    ConnState s = base;
    s.battery = "55";  // so that only battery rows give 100
    ConnState want = r.want;
    if (r.d.name != "battery") want.battery = "55";
    const auto n = signaling::applyDiagnostic(s, r.d);
    const std::string label = r.d.name + "/" + r.d.header.frame_id + " level " + std::to_string(r.d.level) +
                              " code " + std::to_string(r.d.code);
    EXPECT_TRUE(same(s, want)) << label << ": " << show(s) << " want " << show(want);
    EXPECT_EQ(n.title, r.notice) << label;
    EXPECT_EQ(n.result, r.result) << label;
  }
}

TEST(Diagnostic, StatusChangesWhateverItWas) {
  ConnState s = st("ERROR_FALLOVER", "OK", "OK", "OK", "100");
  signaling::applyDiagnostic(s, diag("controller", "walk", 0, 0));
  EXPECT_EQ(s.status, "WALK");
  signaling::applyDiagnostic(s, diag("controller", "stair", 0, 0));
  EXPECT_EQ(s.status, "STAIR");
}

// The back-end's "joints not calibrated" warning makes the motors fail
// until it reports OK again; other warnings do not end it, an error (which
// ends the controller host) also clears the reported mode.
TEST(Diagnostic, UncalibratedJointsAndBackEndErrors) {
  ConnState s = st("WALK", "OK", "OK", "OK", "100");
  signaling::applyDiagnostic(s, diag("ethercat", "", 1, robotkit::kEthercatUncalibrated, "joints hold"));
  EXPECT_EQ(s.motor, "UNCALIBRATED(joints hold)");
  EXPECT_EQ(s.uncalibrated, "joints hold");
  EXPECT_EQ(s.status, "WALK");
  EXPECT_EQ(signaling::responseResult(s), "fail_motor");
  signaling::applyDiagnostic(s, diag("ethercat", "", 1, 0xE143, "calibrate data save fail"));
  EXPECT_EQ(s.motor, "UNCALIBRATED(joints hold)");
  signaling::applyDiagnostic(s, diag("ethercat", "", 0, 0, ""));
  EXPECT_EQ(s.motor, "OK");
  EXPECT_TRUE(s.uncalibrated.empty());
  EXPECT_EQ(signaling::responseResult(s), "success");

  signaling::applyDiagnostic(s, diag("ethercat", "", 1, robotkit::kEthercatUncalibrated, "joints hold"));
  signaling::applyDiagnostic(s, diag("ethercat", "", 2, 0xE003, "link lost"));
  EXPECT_EQ(s.motor, "ERROR(link lost)");
  EXPECT_EQ(s.status, "UNKNOW");
  EXPECT_TRUE(s.uncalibrated.empty());
}

TEST(Diagnostic, ResponseResult) {
  EXPECT_EQ(signaling::responseResult(st("X", "OK", "ERROR(c)", "OK", "1")), "success");
  EXPECT_EQ(signaling::responseResult(st("X", "UNKNOW", "OK", "OK", "1")), "fail_imu");
  EXPECT_EQ(signaling::responseResult(st("X", "ERROR(a)", "OK", "ERROR(b)", "1")), "fail_imu");
  EXPECT_EQ(signaling::responseResult(st("X", "OK", "OK", "ERROR(b)", "1")), "fail_motor");
  EXPECT_EQ(signaling::responseResult(st("X", "OK", "OK", "UNKNOW", "1")), "fail_motor");
}

TEST(Diagnostic, SimulationPreset) {
  for (const char* v : {"1", "01", "1x", " 1"}) EXPECT_TRUE(signaling::simulationPreset(v)) << v;
  for (const char* v : {"0", "2", "true", "", "x1", "-1", "11"}) EXPECT_FALSE(signaling::simulationPreset(v)) << v;
  EXPECT_FALSE(signaling::simulationPreset(nullptr));
}

// A connection's effects, recorded.
class FakeSession : public signaling::Session {
 public:
  std::string accid() override { return accid_; }
  ConnState state() override { return state_; }
  void enableImu(bool on) override { imu.push_back(on); }
  void enableOdom(bool on) override { odom.push_back(on); }
  void publishJoy(const quor::sensor_msgs::Joy& j) override { joys.push_back(j); }
  void publishTwist(const quor::geometry_msgs::Twist& t) override { twists.push_back(t); }
  void publishStair(bool e) override { stairs.push_back(e); }
  // The call ends at once here; its reply goes out in turn.
  void callPeripheral(const quor::peripheral::PeripheralSrv::Request& r,
                      std::function<std::string(bool)> reply) override {
    lights.push_back(r);
    sent.push_back(reply(light_ok));
  }
  void send(const std::string& text) override { sent.push_back(text); }
  bool allowMotion() override { return motion_ok; }

  std::string accid_ = kSn;
  ConnState state_ = st("UNKNOW", "OK", "OK", "OK", "100");
  bool light_ok = true;
  bool motion_ok = true;
  std::vector<bool> imu, odom, stairs;
  std::vector<quor::sensor_msgs::Joy> joys;
  std::vector<quor::geometry_msgs::Twist> twists;
  std::vector<quor::peripheral::PeripheralSrv::Request> lights;
  std::vector<std::string> sent;

  bool nothingDone() const {
    return imu.empty() && odom.empty() && stairs.empty() && joys.empty() && twists.empty() && lights.empty();
  }
};

std::string req(const std::string& title, const std::string& data, const std::string& accid = kSn,
                const std::string& guid = "g-1") {
  return "{\"accid\":\"" + accid + "\",\"title\":\"" + title + "\",\"guid\":\"" + guid +
         "\",\"timestamp\":1700000000000,\"data\":" + data + "}";
}

json::Object parse(const std::string& text) {
  json::Object o;
  json::Reader::Read(o, text);
  return o;
}

// The one reply's title and result ("" when none or not a reply).
struct Reply {
  std::string title, result, guid;
  json::Object data;
};
Reply reply(const FakeSession& s) {
  Reply r;
  if (s.sent.size() != 1) return r;
  const json::Object o = parse(s.sent[0]);
  r.title = static_cast<const json::String&>(o["title"]).Value();
  r.guid = static_cast<const json::String&>(o["guid"]).Value();
  r.data = static_cast<const json::Object&>(o["data"]);
  if (r.data.has("result")) r.result = static_cast<const json::String&>(r.data["result"]).Value();
  return r;
}

std::vector<int> pressed(const quor::sensor_msgs::Joy& j) {
  std::vector<int> out;
  for (size_t i = 0; i < j.buttons.size(); ++i)
    if (j.buttons[i]) out.push_back(static_cast<int>(i));
  return out;
}

// Past the connection's motion rate every button request but the
// emergency stop is refused with nothing pressed.
TEST(Dispatch, MotionPastTheRateIsRefusedButTheEmergencyStop) {
  struct Row {
    const char* title;
    const char* data;
    std::string status;
    std::vector<int> pair;  // pressed when refused (the stop only)
    const char* result;
  };
  const std::vector<Row> rows = {
      {"request_stand_mode", "{}", "UNKNOW", {}, "fail_status"},
      {"request_walk_mode", "{}", "STAND", {}, "fail_status"},
      {"request_sitdown", "{}", "WALK", {}, "fail_status"},
      {"request_recover", "{}", "ERROR_FALLOVER", {}, "fail_status"},
      {"request_base_height", "{\"direction\":1}", "WALK", {}, "fail_status"},
      {"request_emgy_stop", "{}", "WALK", {2, 4}, "success"},
  };
  for (const auto& r : rows) {
    FakeSession s;
    s.motion_ok = false;
    s.state_.status = r.status;
    signaling::handleRequest(s, req(r.title, r.data));
    EXPECT_EQ(reply(s).result, r.result) << r.title;
    if (r.pair.empty()) {
      EXPECT_TRUE(s.joys.empty()) << r.title;
    } else {
      ASSERT_EQ(s.joys.size(), 2u);
      EXPECT_EQ(pressed(s.joys[0]), r.pair);
    }
  }
}

// While an outside emergency stop is held every motion request is refused
// with nothing pressed; the stop itself still goes out; a level 0 lifts it.
TEST(Dispatch, MotionWhileAnOutsideStopIsHeldIsRefused) {
  ConnState st0;
  signaling::applyDiagnostic(st0, diag("emergency_stop", "", 2, 0));
  EXPECT_TRUE(st0.stop_held);
  signaling::applyDiagnostic(st0, diag("emergency_stop", "", 1, 0));
  EXPECT_TRUE(st0.stop_held);
  for (const char* title : {"request_stand_mode", "request_walk_mode", "request_sitdown"}) {
    FakeSession s;
    s.state_.stop_held = true;
    s.state_.status = "DAMPING";
    signaling::handleRequest(s, req(title, "{}"));
    EXPECT_EQ(reply(s).result, "fail_status") << title;
    EXPECT_TRUE(s.joys.empty()) << title;
  }
  FakeSession s;
  s.state_.stop_held = true;
  signaling::handleRequest(s, req("request_emgy_stop", "{}"));
  EXPECT_EQ(reply(s).result, "success");
  ASSERT_EQ(s.joys.size(), 2u);
  EXPECT_EQ(pressed(s.joys[0]), (std::vector<int>{2, 4}));
  signaling::applyDiagnostic(st0, diag("emergency_stop", "", 0, 0));
  EXPECT_FALSE(st0.stop_held);
}

// A connection that opened a moment ago has not had the kept reports handed
// over yet: the server-wide record of the outside stop refuses its motion
// requests all the same, until a level 0.
TEST(Dispatch, FreshConnectionRefusesMotionWhileTheStopIsHeld) {
  auto& hub = signaling::DiagHub::instance();
  auto stop = [&](int level) {
    auto m = std::make_shared<quor::diagnostic_msgs::DiagnosticValue>(diag("emergency_stop", "", level, 0));
    hub.deliver(m);
  };
  stop(2);
  {
    FakeSession s;  // its own state knows nothing of the stop
    s.state_.status = "DAMPING";
    signaling::handleRequest(s, req("request_stand_mode", "{}"));
    EXPECT_EQ(reply(s).result, "fail_status");
    EXPECT_TRUE(s.joys.empty());
  }
  stop(1);  // a warning does not lift it
  EXPECT_TRUE(hub.outsideStopHeld());
  stop(0);
  EXPECT_FALSE(hub.outsideStopHeld());
  FakeSession s;
  s.state_.status = "DAMPING";
  signaling::handleRequest(s, req("request_stand_mode", "{}"));
  EXPECT_NE(reply(s).result, "fail_status");
}

TEST(Dispatch, MotionPressesItsPairThenReleases) {
  struct Row {
    const char* title;
    std::string status;
    std::vector<int> pair;
    const char* result;
  };
  const std::vector<Row> rows = {
      {"request_stand_mode", "UNKNOW", {1, 4}, "success"},
      {"request_walk_mode", "STAND", {3, 4}, "success"},
      {"request_sitdown", "WALK", {0, 4}, "success"},
      {"request_emgy_stop", "WALK", {2, 4}, "success"},
      {"request_recover", "ERROR_FALLOVER", {3, 6}, "success"},
      {"request_recover", "UNKNOW", {}, "fail_no_fallover"},
      {"request_recover", "STAND", {}, "fail_no_fallover"},
      {"request_recover", "ERROR_RECOVER", {}, "fail_no_fallover"},
  };
  for (const auto& r : rows) {
    FakeSession s;
    s.state_.status = r.status;
    signaling::handleRequest(s, req(r.title, "{}"));
    const Reply rep = reply(s);
    EXPECT_EQ(rep.result, r.result) << r.title << " in " << r.status;
    EXPECT_EQ(rep.title, "response" + std::string(r.title).substr(7));
    EXPECT_EQ(rep.guid, "g-1");
    if (r.pair.empty()) {
      EXPECT_TRUE(s.joys.empty()) << r.title;
      continue;
    }
    ASSERT_EQ(s.joys.size(), 2u) << r.title;
    for (const auto& j : s.joys) {
      EXPECT_EQ(j.buttons.size(), 18u);
      EXPECT_EQ(j.axes, std::vector<float>(4, 0.0f));
    }
    EXPECT_EQ(pressed(s.joys[0]), r.pair) << r.title;
    EXPECT_TRUE(pressed(s.joys[1]).empty()) << r.title;
  }
}

TEST(Dispatch, MotionResultFollowsHealth) {
  for (const auto& c : std::vector<std::pair<ConnState, const char*>>{
           {st("UNKNOW", "UNKNOW", "OK", "OK", "1"), "fail_imu"},
           {st("UNKNOW", "OK", "UNKNOW", "ERROR(x)", "1"), "fail_motor"},
           {st("UNKNOW", "OK", "ERROR(c)", "OK", "1"), "success"}}) {
    FakeSession s;
    s.state_ = c.first;
    signaling::handleRequest(s, req("request_walk_mode", "{}"));
    EXPECT_EQ(reply(s).result, c.second);
    EXPECT_EQ(s.joys.size(), 2u) << "forwarded whatever the health";
  }
}

// While the joints hold until a calibration, motion is refused with the
// back-end's reason and nothing is pressed; the emergency stop still goes.
TEST(Dispatch, MotionRefusedWhileUncalibratedButTheEmergencyStop) {
  const char* why = "joints not calibrated";
  struct Row {
    const char* title;
    const char* data;
    std::string status;
    bool pressed;
  };
  const std::vector<Row> rows = {
      {"request_stand_mode", "{}", "UNKNOW", false},
      {"request_walk_mode", "{}", "STAND", false},
      {"request_sitdown", "{}", "WALK", false},
      {"request_recover", "{}", "ERROR_FALLOVER", false},
      {"request_base_height", "{\"direction\":1}", "WALK", false},
      {"request_emgy_stop", "{}", "WALK", true},
  };
  for (const auto& r : rows) {
    FakeSession s;
    s.state_.status = r.status;
    signaling::applyDiagnostic(s.state_, diag("ethercat", "", 1, robotkit::kEthercatUncalibrated, why));
    signaling::handleRequest(s, req(r.title, r.data));
    const Reply rep = reply(s);
    EXPECT_EQ(rep.result, "fail_motor") << r.title;
    ASSERT_TRUE(rep.data.has("reason")) << r.title;
    EXPECT_EQ(static_cast<const json::String&>(rep.data["reason"]).Value(), why) << r.title;
    EXPECT_EQ(s.joys.size(), r.pressed ? 2u : 0u) << r.title;
  }
}

TEST(Dispatch, BaseHeight) {
  struct Row {
    std::string status;
    std::string data;
    std::vector<int> pair;
    const char* result;
  };
  const std::vector<Row> rows = {
      {"UNKNOW", "{\"direction\":1.7}", {7, 12}, "success"},
      {"WALK", "{\"direction\":-1.2}", {7, 13}, "success"},
      {"STAIR", "{\"direction\":1}", {7, 12}, "success"},
      {"ROTATE", "{\"direction\":-1}", {7, 13}, "success"},
      {"WALK", "{\"direction\":0.5}", {}, "fail_invalid_cmd"},
      {"WALK", "{\"direction\":2}", {}, "fail_invalid_cmd"},
      {"WALK", "{\"direction\":1e300}", {}, "fail_invalid_cmd"},
      {"WALK", "{\"direction\":-4294967297}", {}, "fail_invalid_cmd"},
      {"WALK", "{}", {}, "fail_invalid_cmd"},
      {"STAND", "{\"direction\":1}", {}, "fail_status"},
      {"SIT", "{\"direction\":1}", {}, "fail_status"},
      {"DAMPING", "{\"direction\":-1}", {}, "fail_status"},
      {"RECOVER", "{\"direction\":1}", {}, "fail_status"},
      {"ERROR_FALLOVER", "{\"direction\":1}", {}, "fail_status"},
      {"ERROR_RECOVER", "{\"direction\":1}", {}, "fail_status"},
      // Status before range: a refused status wins over a bad direction.
      {"STAND", "{\"direction\":0.5}", {}, "fail_status"},
      // A missing key before the status.
      {"STAND", "{}", {}, "fail_invalid_cmd"},
  };
  for (const auto& r : rows) {
    FakeSession s;
    s.state_.status = r.status;
    signaling::handleRequest(s, req("request_base_height", r.data));
    EXPECT_EQ(reply(s).result, r.result) << r.status << " " << r.data;
    if (r.pair.empty()) {
      EXPECT_TRUE(s.joys.empty()) << r.status << " " << r.data;
    } else {
      ASSERT_EQ(s.joys.size(), 2u);
      EXPECT_EQ(pressed(s.joys[0]), r.pair);
      EXPECT_TRUE(pressed(s.joys[1]).empty());
    }
  }
}

TEST(Dispatch, Twist) {
  FakeSession s;
  signaling::handleRequest(s, req("request_twist", "{\"x\":2.5,\"y\":-3,\"z\":0.4}"));
  EXPECT_TRUE(s.sent.empty()) << "an accepted velocity is not answered";
  ASSERT_EQ(s.twists.size(), 1u);
  const auto& t = s.twists[0];
  EXPECT_EQ(t.linear.x, 1.0);
  EXPECT_EQ(t.linear.y, -1.0);
  EXPECT_DOUBLE_EQ(t.angular.z, 0.4);
  EXPECT_EQ(t.linear.z, 0.0);
  EXPECT_EQ(t.angular.x, 0.0);
  EXPECT_EQ(t.angular.y, 0.0);

  FakeSession m;
  signaling::handleRequest(m, req("request_twist", "{\"x\":0.1,\"y\":0.2}"));
  EXPECT_TRUE(m.twists.empty());
  EXPECT_EQ(reply(m).result, "fail_invalid_cmd");
}

TEST(Dispatch, WrongAccidMovesNothingForEveryTitle) {
  for (const char* title :
       {"request_twist", "request_stand_mode", "request_walk_mode", "request_sitdown", "request_emgy_stop",
        "request_recover", "request_base_height", "request_enable_imu", "request_enable_odom",
        "request_stair_mode", "request_light_effect", "request_abc"}) {
    FakeSession s;
    s.state_.status = "ERROR_FALLOVER";
    signaling::handleRequest(
        s, req(title, "{\"x\":1,\"y\":1,\"z\":1,\"direction\":1,\"enable\":true,\"effect\":3}", "WF_OTHER_1"));
    EXPECT_EQ(reply(s).result, "fail_invalid_accid") << title;
    EXPECT_TRUE(s.nothingDone()) << title;
  }
  // An empty account id (unreadable identity file) matches nothing but itself.
  FakeSession e;
  e.accid_ = "";
  signaling::handleRequest(e, req("request_stand_mode", "{}"));
  EXPECT_EQ(reply(e).result, "fail_invalid_accid");
}

TEST(Dispatch, EnableStairAndLights) {
  {
    FakeSession s;
    s.state_.imu = "UNKNOW";
    signaling::handleRequest(s, req("request_enable_imu", "{\"enable\":true}"));
    EXPECT_EQ(reply(s).result, "fail_imu") << "imu enabling answers with the health";
    EXPECT_EQ(s.imu, std::vector<bool>{true});
  }
  {
    FakeSession s;
    s.state_.imu = "UNKNOW";
    signaling::handleRequest(s, req("request_enable_odom", "{\"enable\":false}"));
    EXPECT_EQ(reply(s).result, "success");
    EXPECT_EQ(s.odom, std::vector<bool>{false});
  }
  {
    FakeSession s;
    signaling::handleRequest(s, req("request_stair_mode", "{\"enable\":true}"));
    EXPECT_EQ(reply(s).result, "success");
    EXPECT_EQ(s.stairs, std::vector<bool>{true});
  }
  for (const char* title : {"request_enable_imu", "request_enable_odom", "request_stair_mode"}) {
    FakeSession s;
    signaling::handleRequest(s, req(title, "{}"));
    EXPECT_EQ(reply(s).result, "fail_invalid_cmd") << title;
    EXPECT_TRUE(s.nothingDone()) << title;
  }
  // Light effects: three groups of seven colours.
  struct L {
    double effect;
    int cmd, colour;
  };
  for (const L& l : std::vector<L>{{1, 1, 1}, {7, 1, 7}, {8, 3, 1}, {9, 3, 2}, {14, 3, 7}, {15, 4, 1}, {21, 4, 7},
                                   {9.9, 3, 2}}) {
    FakeSession s;
    char data[64];
    std::snprintf(data, sizeof data, "{\"effect\":%g}", l.effect);
    signaling::handleRequest(s, req("request_light_effect", data));
    const Reply r = reply(s);
    EXPECT_EQ(r.result, "success") << l.effect;
    EXPECT_TRUE(r.data.has("effect")) << "other keys of the data come back";
    ASSERT_EQ(s.lights.size(), 1u);
    EXPECT_EQ(s.lights[0].dev_type, 2);
    EXPECT_EQ(s.lights[0].dev_cmd, l.cmd) << l.effect;
    EXPECT_EQ(s.lights[0].data, (std::vector<uint8_t>{0, 0, static_cast<uint8_t>(l.colour)})) << l.effect;
  }
  for (const char* data : {"{\"effect\":0}", "{\"effect\":22}", "{\"effect\":-3}", "{\"effect\":1e300}", "{}"}) {
    FakeSession s;
    signaling::handleRequest(s, req("request_light_effect", data));
    EXPECT_EQ(reply(s).result, "fail_invalid_cmd") << data;
    EXPECT_TRUE(s.lights.empty()) << data;
  }
  FakeSession f;
  f.light_ok = false;
  signaling::handleRequest(f, req("request_light_effect", "{\"effect\":5}"));
  EXPECT_EQ(reply(f).result, "fail_light_effect");
}

TEST(Dispatch, InvalidRequests) {
  const std::vector<std::string> invalid = {
      "hello",
      "",
      "{\"accid\":\"x\",\"title\":\"request_stand_mode\",\"timestamp\":1,\"data\":{}}",  // no guid
      req("abc", "{}"),                                                               // shorter than 7
      req("request_enable_imu", "{\"enable\":1}"),                                    // wrong type
      req("request_twist", "{\"x\":\"a\",\"y\":0,\"z\":0}"),
      "{\"accid\":1,\"title\":\"request_stand_mode\",\"guid\":\"g\",\"timestamp\":1,\"data\":{}}",
      "{\"accid\":\"" + std::string(kSn) + "\",\"title\":\"request_sitdown\",\"guid\":\"g\",\"timestamp\":\"t\",\"data\":{}}",
  };
  for (const auto& text : invalid) {
    FakeSession s;
    signaling::handleRequest(s, text);
    ASSERT_EQ(s.sent.size(), 1u) << text;
    const json::Object o = parse(s.sent[0]);
    EXPECT_EQ(static_cast<const json::String&>(o["title"]).Value(), "notify_invalid_request") << text;
    EXPECT_EQ(static_cast<const json::String&>(o["data"]).Value(), text) << "the received text comes back";
    EXPECT_EQ(static_cast<const json::String&>(o["accid"]).Value(), kSn);
    EXPECT_TRUE(s.nothingDone()) << text;
  }
  // Exactly 7 characters: the reply title is "response".
  FakeSession seven;
  signaling::handleRequest(seven, req("request", "{}"));
  EXPECT_EQ(reply(seven).title, "response");
  EXPECT_EQ(reply(seven).result, "fail_invalid_cmd");
  // Unknown title.
  FakeSession unknown;
  signaling::handleRequest(unknown, req("request_dance", "{\"k\":1}"));
  EXPECT_EQ(reply(unknown).result, "fail_invalid_cmd");
  EXPECT_TRUE(reply(unknown).data.has("k"));
  // "data" as a string: carried out, the reply's data is an object with the result only.
  FakeSession str;
  signaling::handleRequest(str, req("request_stand_mode", "\"x\""));
  const Reply r = reply(str);
  EXPECT_EQ(r.result, "success");
  EXPECT_EQ(r.data.size(), 1u);
  EXPECT_EQ(str.joys.size(), 2u);
  // A timestamp beyond the 64-bit range is only logged: the request is served.
  FakeSession big;
  signaling::handleRequest(big, "{\"accid\":\"" + std::string(kSn) +
                                    "\",\"title\":\"request_sitdown\",\"guid\":\"g\",\"timestamp\":1e300,\"data\":{}}");
  EXPECT_EQ(reply(big).result, "success");
}

TEST(Dispatch, LightTable) {
  quor::peripheral::PeripheralSrv::Request r;
  EXPECT_FALSE(signaling::lightRequest(0, r));
  EXPECT_FALSE(signaling::lightRequest(22, r));
  for (int n = 1; n <= 21; ++n) {
    ASSERT_TRUE(signaling::lightRequest(n, r));
    const int cmd = n <= 7 ? 1 : (n <= 14 ? 3 : 4);
    const int colour = n <= 7 ? n : (n <= 14 ? n - 7 : n - 14);
    EXPECT_EQ(r.dev_cmd, cmd) << n;
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, static_cast<uint8_t>(colour)})) << n;
  }
}

}  // namespace

namespace {

// The hand-over gives a new connection every kept report in one batch,
// oldest first: an uncalibrated warning and the OK that ended it arrive
// together, so a request answered meanwhile never sees the warning alone.
TEST(DiagHubHandOver, KeptReportsComeInOneBatchInStampOrder) {
  auto& hub = signaling::DiagHub::instance();
  auto at = [](DiagnosticValue d, int sec) {
    d.header.stamp = quor::Time(uint32_t(1700000000 + sec), 0);
    return std::make_shared<DiagnosticValue>(d);
  };
  // Delivered out of order (latched values of several publishers do that).
  hub.deliver(at(diag("ethercat", "", 0, 0), 20));
  hub.deliver(at(diag("ethercat", "", 1, robotkit::kEthercatUncalibrated, robotkit::kEthercatUncalibratedText), 10));
  std::vector<std::vector<std::string>> batches;
  const uint64_t id = hub.add([&](const std::vector<signaling::DiagHub::MsgPtr>& msgs) {
    std::vector<std::string> names;
    for (const auto& m : msgs)
      if (m->name == "ethercat") names.push_back(std::to_string(m->level));
    batches.push_back(names);
  });
  // The hub holds a connection's hand-over while it is young itself.
  const auto end = quortest::deadline(10);
  while (batches.empty() && std::chrono::steady_clock::now() < end) {
    hub.poll(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  hub.remove(id);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"1", "0"}));
}

}  // namespace
