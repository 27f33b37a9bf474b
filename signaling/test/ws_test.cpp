// The request table over a real websocket against the real program, the
// test program being every middleware peer it has.
#include "fixture.h"

namespace sigtest {
namespace {

class Requests : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!dorvex_test::skipReason().empty() || !g_world->peers) return;
    proc_ = new SigProc();
    ASSERT_TRUE(proc_->ready());
    sdk_ = new Sdk();
    ASSERT_TRUE(sdk_->connect());
    // Past the connection's start-up window, diagnostics arrive at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  }
  static void TearDownTestSuite() {
    delete sdk_;
    delete proc_;
    sdk_ = nullptr;
    proc_ = nullptr;
  }
  void SetUp() override {
    SIG_SKIP_UNLESS_ISOLATED();
    ASSERT_TRUE(proc_ && sdk_);
  }

  // Sets the connection's status, IMU and motor states through diagnostics
  // and waits until its robot information shows them.
  void health(bool imu_ok, bool motor_ok) {
    peers().diag("imu", "", imu_ok ? 0 : 2, 0, "imu down");
    peers().diag("ethercat", "", motor_ok ? 0 : 2, 0, "bus down");
    const auto r = sdk_->waitInfo(
        [&](const json::Object& d) {
          return str(d, "imu") == (imu_ok ? "OK" : "ERROR(imu down)") &&
                 str(d, "motor") == (motor_ok ? "OK" : "ERROR(bus down)");
        },
        3);
    ASSERT_FALSE(r.empty());
  }
  void status(const std::string& frame, int code, const std::string& want) {
    peers().diag("controller", frame, 0, code);
    ASSERT_FALSE(sdk_->waitInfo([&](const json::Object& d) { return str(d, "status") == want; }, 3).empty())
        << want;
  }
  // Exactly one press with only `pair`, then one release.
  void expectPress(const std::vector<int>& pair, const std::string& what) {
    ASSERT_TRUE(eventually([] { return peers().joy.size() >= 2; }, 2)) << what;
    std::this_thread::sleep_for(100ms);
    const auto joys = peers().joy.take();
    peers().joy.clear();
    ASSERT_EQ(joys.size(), 2u) << what;
    for (const auto& j : joys) {
      EXPECT_EQ(j.buttons.size(), 18u) << what;
      EXPECT_EQ(j.axes, std::vector<float>(4, 0.0f)) << what;
    }
    EXPECT_EQ(pressed(joys[0]), pair) << what;
    EXPECT_TRUE(pressed(joys[1]).empty()) << what;
  }
  void expectNoPress(const std::string& what) {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(peers().joy.size(), 0u) << what;
    peers().joy.clear();
  }

  static SigProc* proc_;
  static Sdk* sdk_;
};
SigProc* Requests::proc_ = nullptr;
Sdk* Requests::sdk_ = nullptr;

struct Motion {
  const char* title;
  std::vector<int> pair;
};
const std::vector<Motion> kMotions = {
    {"request_stand_mode", {1, 4}},
    {"request_walk_mode", {3, 4}},
    {"request_sitdown", {0, 4}},
    {"request_emgy_stop", {2, 4}},
};

TEST_F(Requests, A_MotionFailsImuBeforeAnyDiagnostic) {
  peers().joy.clear();
  for (const auto& m : kMotions) {
    EXPECT_EQ(sdk_->call(m.title), "fail_imu") << m.title;
    expectPress(m.pair, m.title);
  }
}

TEST_F(Requests, MotionFollowsHealth) {
  peers().joy.clear();
  health(true, true);
  for (const auto& m : kMotions) {
    // Twice in a row: each is a press and a release of its own.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(sdk_->call(m.title), "success") << m.title;
      expectPress(m.pair, m.title);
    }
  }
  health(true, false);
  for (const auto& m : kMotions) {
    EXPECT_EQ(sdk_->call(m.title), "fail_motor") << m.title;
    expectPress(m.pair, m.title);
  }
  health(false, false);
  EXPECT_EQ(sdk_->call("request_walk_mode"), "fail_imu");
  expectPress({3, 4}, "walk with both down");
  health(true, true);
}

TEST_F(Requests, RecoverOnlyAfterFall) {
  health(true, true);
  peers().joy.clear();
  status("stair", 0, "STAIR");
  EXPECT_EQ(sdk_->call("request_recover"), "fail_no_fallover");
  expectNoPress("recover while not fallen");
  status("fallover", -1, "ERROR_FALLOVER");
  EXPECT_EQ(sdk_->call("request_recover"), "success");
  expectPress({3, 6}, "recover");
  status("recover", -1, "ERROR_RECOVER");
  EXPECT_EQ(sdk_->call("request_recover"), "fail_no_fallover");
  expectNoPress("recover after a failed recover");
}

TEST_F(Requests, BaseHeight) {
  health(true, true);
  peers().joy.clear();
  status("walk", 0, "WALK");
  EXPECT_EQ(sdk_->call("request_base_height", "{\"direction\":1.7}"), "success");
  expectPress({7, 12}, "up");
  EXPECT_EQ(sdk_->call("request_base_height", "{\"direction\":-1.2}"), "success");
  expectPress({7, 13}, "down");
  EXPECT_EQ(sdk_->call("request_base_height", "{\"direction\":0.5}"), "fail_invalid_cmd");
  EXPECT_EQ(sdk_->call("request_base_height", "{}"), "fail_invalid_cmd");
  expectNoPress("refused heights");
  status("prepare", 1, "STAND");
  EXPECT_EQ(sdk_->call("request_base_height", "{\"direction\":1}"), "fail_status");
  status("fallover", -1, "ERROR_FALLOVER");
  EXPECT_EQ(sdk_->call("request_base_height", "{\"direction\":-1}"), "fail_status");
  expectNoPress("heights refused by status");
}

TEST_F(Requests, Twist) {
  peers().twist.clear();
  const std::string guid = sdk_->send("request_twist", "{\"x\":2.5,\"y\":-3,\"z\":0.4}");
  ASSERT_TRUE(eventually([] { return peers().twist.size() == 1; }, 2));
  const auto t = peers().twist.take()[0];
  EXPECT_EQ(t.linear.x, 1.0);
  EXPECT_EQ(t.linear.y, -1.0);
  EXPECT_DOUBLE_EQ(t.angular.z, 0.4);
  EXPECT_EQ(t.linear.z, 0.0);
  EXPECT_TRUE(sdk_->waitGuid(guid, 1.0).empty()) << "an accepted velocity is not answered";
  peers().twist.clear();
  EXPECT_EQ(sdk_->call("request_twist", "{\"x\":0.1,\"y\":0.2}"), "fail_invalid_cmd");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peers().twist.size(), 0u);
}

TEST_F(Requests, WrongAccidForEveryTitle) {
  peers().joy.clear();
  peers().twist.clear();
  peers().stair.clear();
  peers().peripheral.take();
  status("fallover", -1, "ERROR_FALLOVER");
  for (const char* title :
       {"request_twist", "request_stand_mode", "request_walk_mode", "request_sitdown", "request_emgy_stop",
        "request_recover", "request_base_height", "request_enable_imu", "request_enable_odom",
        "request_stair_mode", "request_light_effect", "request_nothing"}) {
    EXPECT_EQ(sdk_->call(title, "{\"x\":1,\"y\":1,\"z\":1,\"direction\":1,\"enable\":true,\"effect\":3}",
                         "WF_KEST1A_0008"),
              "fail_invalid_accid")
        << title;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peers().joy.size(), 0u);
  EXPECT_EQ(peers().twist.size(), 0u);
  EXPECT_EQ(peers().stair.size(), 0u);
  EXPECT_TRUE(peers().peripheral.take().empty());
}

TEST_F(Requests, ImuAndOdomNotifications) {
  health(false, true);
  // IMU enabling answers with the health; odometry always "success".
  EXPECT_EQ(sdk_->call("request_enable_imu", "{\"enable\":true}"), "fail_imu");
  EXPECT_EQ(sdk_->call("request_enable_odom", "{\"enable\":true}"), "success");
  quor::controller_msgs::IMUData imu;
  for (int i = 0; i < 3; ++i) imu.euler[i] = 0.1 * (i + 1);
  for (int i = 0; i < 4; ++i) imu.quat[i] = -0.25 * (i + 1);
  for (int i = 0; i < 3; ++i) imu.acc[i] = 9.81 + i;
  for (int i = 0; i < 3; ++i) imu.gyro[i] = 1e-3 * (i + 1);
  peers().imu_pub.publish(imu);
  std::string raw;
  json::Object n = sdk_->waitTitle("notify_imu", 3, &raw);
  ASSERT_FALSE(n.empty());
  EXPECT_LT(raw.find("\"euler\""), raw.find("\"quat\""));
  EXPECT_LT(raw.find("\"quat\""), raw.find("\"acc\""));
  EXPECT_LT(raw.find("\"acc\""), raw.find("\"gyro\""));
  {
    const json::Object& d = n["data"];
    auto num = [&](const char* k, size_t i) {
      return static_cast<const json::Number&>(static_cast<const json::Array&>(d[k])[i]).Value();
    };
    const json::Array& q = d["quat"];
    EXPECT_EQ(q.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(num("euler", i), imu.euler[i]);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(num("quat", i), imu.quat[i]);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(num("acc", i), imu.acc[i]);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(num("gyro", i), imu.gyro[i]);
  }
  quor::nav_msgs::Odometry odom;
  odom.pose.pose.orientation.x = 0.1;
  odom.pose.pose.orientation.y = 0.2;
  odom.pose.pose.orientation.z = 0.3;
  odom.pose.pose.orientation.w = 0.9;
  odom.pose.pose.position.x = 1.5;
  odom.pose.pose.position.y = -2.5;
  odom.pose.pose.position.z = 0.4;
  odom.twist.twist.linear.x = 0.7;
  odom.twist.twist.linear.y = 0.8;
  odom.twist.twist.linear.z = 0.9;
  odom.twist.twist.angular.x = -0.1;
  odom.twist.twist.angular.y = -0.2;
  odom.twist.twist.angular.z = -0.3;
  peers().odom_pub.publish(odom);
  n = sdk_->waitTitle("notify_odom", 3, &raw);
  ASSERT_FALSE(n.empty());
  EXPECT_LT(raw.find("\"pose_orientation\""), raw.find("\"pose_position\""));
  EXPECT_LT(raw.find("\"pose_position\""), raw.find("\"twist_linear\""));
  EXPECT_LT(raw.find("\"twist_linear\""), raw.find("\"twist_angular\""));
  {
    const json::Object& d = n["data"];
    auto arr = [&](const char* k) {
      std::vector<double> v;
      for (const auto& e : static_cast<const json::Array&>(d[k])) v.push_back(static_cast<const json::Number&>(e));
      return v;
    };
    EXPECT_EQ(arr("pose_orientation"), (std::vector<double>{0.1, 0.2, 0.3, 0.9}));
    EXPECT_EQ(arr("pose_position"), (std::vector<double>{1.5, -2.5, 0.4}));
    EXPECT_EQ(arr("twist_linear"), (std::vector<double>{0.7, 0.8, 0.9}));
    EXPECT_EQ(arr("twist_angular"), (std::vector<double>{-0.1, -0.2, -0.3}));
  }
  // Off again: nothing more.
  health(true, true);
  EXPECT_EQ(sdk_->call("request_enable_imu", "{\"enable\":false}"), "success");
  EXPECT_EQ(sdk_->call("request_enable_odom", "{\"enable\":false}"), "success");
  peers().imu_pub.publish(imu);
  peers().odom_pub.publish(odom);
  for (const auto& f : sdk_->others(0.7)) {
    EXPECT_EQ(f.find("notify_imu"), std::string::npos) << f;
    EXPECT_EQ(f.find("notify_odom"), std::string::npos) << f;
  }
}

TEST_F(Requests, StairMode) {
  health(true, true);
  peers().stair.clear();
  EXPECT_EQ(sdk_->call("request_stair_mode", "{\"enable\":true}"), "success");
  EXPECT_EQ(sdk_->call("request_stair_mode", "{\"enable\":false}"), "success");
  EXPECT_EQ(sdk_->call("request_stair_mode", "{}"), "fail_invalid_cmd");
  ASSERT_TRUE(eventually([] { return peers().stair.size() >= 2; }, 2));
  std::this_thread::sleep_for(100ms);
  const auto s = peers().stair.take();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].data);
  EXPECT_FALSE(s[1].data);
}

TEST_F(Requests, LightEffects) {
  peers().peripheral.take();
  const json::Object r = sdk_->waitGuid(sdk_->send("request_light_effect", "{\"effect\":9}"));
  ASSERT_FALSE(r.empty());
  const json::Object& d = r["data"];
  EXPECT_EQ(str(d, "result"), "success");
  EXPECT_TRUE(d.has("effect")) << "the request's data comes back";
  auto calls = peers().peripheral.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dev_type, 2);
  EXPECT_EQ(calls[0].dev_cmd, 3);
  EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{0, 0, 2}));
  for (const char* bad : {"{\"effect\":0}", "{\"effect\":22}", "{\"effect\":1e300}"})
    EXPECT_EQ(sdk_->call("request_light_effect", bad), "fail_invalid_cmd") << bad;
  EXPECT_TRUE(peers().peripheral.take().empty());
  EXPECT_TRUE(proc_->waitOut("ERROR: Unknow light effect type: 22.", 2));

  // A service that takes the request and never answers; meanwhile the
  // server serves everyone else (the call runs off the server thread).
  Sdk other;
  ASSERT_TRUE(other.connect());
  ASSERT_FALSE(other.waitTitle("notify_robot_info", 2).empty());
  peers().peripheral.answer = false;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string light_guid = sdk_->send("request_light_effect", "{\"effect\":15}");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(other.call("request_enable_odom", "{\"enable\":false}", kSn, 10), "success");
  const double other_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const json::Object lr = sdk_->waitGuid(light_guid, 10);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  peers().peripheral.answer = true;
  ASSERT_FALSE(lr.empty());
  EXPECT_EQ(str(static_cast<const json::Object&>(lr["data"]), "result"), "fail_light_effect");
  EXPECT_GT(took, 2.5);
  EXPECT_LT(took, 6.5 * timeScale());
  EXPECT_LT(other_took, 2.5) << "the other client waited for the call";
  calls = peers().peripheral.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dev_cmd, 4);
  EXPECT_EQ(sdk_->call("request_light_effect", "{\"effect\":1}"), "success");
}

TEST_F(Requests, InvalidRequestsAndTheServerLivesOn) {
  struct Row {
    std::string text;
    const char* title;   // answer's title
    const char* result;  // "" for notify_invalid_request
  };
  const std::string sn = kSn;
  const std::vector<Row> rows = {
      {"hello", "notify_invalid_request", ""},
      {"{\"accid\":\"" + sn + "\",\"title\":\"request_stand_mode\",\"timestamp\":1,\"data\":{}}",
       "notify_invalid_request", ""},
      {"{\"accid\":\"" + sn + "\",\"title\":\"abc\",\"guid\":\"ga\",\"timestamp\":1,\"data\":{}}",
       "notify_invalid_request", ""},
      {"{\"accid\":\"" + sn + "\",\"title\":\"request\",\"guid\":\"g7\",\"timestamp\":1,\"data\":{}}", "response",
       "fail_invalid_cmd"},
      {"{\"accid\":\"" + sn + "\",\"title\":\"request_enable_imu\",\"guid\":\"ge\",\"timestamp\":1,\"data\":{\"enable\":1}}",
       "notify_invalid_request", ""},
      {"{\"accid\":\"" + sn + "\",\"title\":\"request_light_effect\",\"guid\":\"gl\",\"timestamp\":1,\"data\":{\"effect\":1e300}}",
       "response_light_effect", "fail_invalid_cmd"},
      {"{\"accid\":\"" + sn + "\",\"title\":\"request_sitdown\",\"guid\":\"gt\",\"timestamp\":1e300,\"data\":{}}",
       "response_sitdown", "success"},
  };
  health(true, true);
  for (const auto& r : rows) {
    sdk_->sendRaw(r.text);
    const json::Object o = sdk_->waitFor(
        [](const json::Object& m) {
          const std::string t = str(m, "title");
          return t == "notify_invalid_request" || t.rfind("response", 0) == 0;
        },
        3);
    ASSERT_FALSE(o.empty()) << r.text;
    EXPECT_EQ(str(o, "title"), r.title) << r.text;
    if (std::string(r.title) == "notify_invalid_request") {
      EXPECT_EQ(str(o, "data"), r.text);
    } else {
      EXPECT_EQ(str(static_cast<const json::Object&>(o["data"]), "result"), r.result) << r.text;
    }
  }
  EXPECT_EQ(sdk_->call("request_walk_mode"), "success") << "still serving";
  EXPECT_TRUE(proc_->waitOut("Invalid msg: hello", 2));
}

}  // namespace
}  // namespace sigtest
