// Sole-foot and wheel-foot controllers on non-finite sensor and operator
// input: no non-finite command, the last finite command held, and the
// commands of a cleanly started controller once the inputs are good again.
#include "foot_support.h"
#include "kest1_controllers/kest1a/solefoot/prepare/kest1a_solefoot_prepare.h"
#include "kest1_controllers/kest1a/solefoot/recover/kest1a_solefoot_recover.h"
#include "kest1_controllers/kest1a/wheelfoot/prepare/kest1a_wheelfoot_prepare.h"
#include "kest1_controllers/kest1a/wheelfoot/recover/kest1a_wheelfoot_recover.h"
#include "kest1_controllers/kest1a/wheelfoot/stair/kest1a_wheelfoot_stair.h"
#include "nonfinite_support.h"

using namespace testing_foot;
using namespace testing_nf;

namespace {

std::shared_ptr<const quor::geometry_msgs::Twist> twist(double x, double wz) {
  auto t = std::make_shared<quor::geometry_msgs::Twist>();
  t->linear.x = x;
  t->angular.z = wz;
  return t;
}

template <class C>
Make maker() {
  return [] { return std::unique_ptr<quor::controller_interface::ControllerBase>(new C()); };
}

template <class C>
Start starter(bool stairCommand) {
  return [stairCommand](quor::controller_interface::ControllerBase& base, FakeHW& hw) {
    auto& c = dynamic_cast<C&>(base);
    Loaded r = initLogged(c, hw, "nonfinite");
    if (!r.ok) return false;
    c.imuOffsetCallback(offsetMsg({0.01, -0.02}));
    c.starting(quor::Time());
    // The stair's yaw command goes through a filter that keeps only its
    // output, so the runs compare with forward speed alone.
    if (stairCommand) c.cmdVelCallback(twist(0.3, 0.0));
    return true;
  };
}

struct Family {
  const char* name;
  Make make;
  Start start;
  std::vector<float> pose;
  bool midRunCompare;
  bool readsImu;
};

std::vector<Family> families() {
  const std::vector<float> sole{0.0f, 0.6f, 1.2f, -0.7f, 0.0f, -0.6f, -1.2f, -0.7f};
  const std::vector<float> wheel{0.0f, 0.3f, 1.0f, 0.0f, 0.0f, -0.3f, -1.0f, 0.0f};
  const std::vector<float> stair{0.0f, 0.1f, 1.3f, 0.0f, 0.0f, -0.1f, -1.3f, 0.0f};
  return {{"sole-foot recover", maker<kest1a::SolefootRecover>(), starter<kest1a::SolefootRecover>(false), sole, true,
           true},
          {"wheel-foot recover", maker<kest1a::WheelfootRecover>(), starter<kest1a::WheelfootRecover>(false), wheel,
           true, true},
          {"wheel-foot stair", maker<kest1a::WheelfootStair>(), starter<kest1a::WheelfootStair>(true), stair, true,
           true},
          {"sole-foot prepare", maker<kest1a::SolefootPrepare>(), starter<kest1a::SolefootPrepare>(false), sole, false,
           false},
          {"wheel-foot prepare", maker<kest1a::WheelfootPrepare>(), starter<kest1a::WheelfootPrepare>(false), wheel,
           false, false}};
}

}  // namespace

TEST(FootNonFinite, SensorInputsOfEveryFootController) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  for (const Family& f : families()) {
    for (const InputCase& in : sensorInputs()) {
      if (!f.readsImu && (in.which == In::Quat || in.which == In::Gyro || in.which == In::Acc)) continue;
      for (const BadValue& bad : badValues()) {
        const std::string what = std::string(f.name) + ", " + in.name + " " + bad.name;
        expectRecovery(f.make, f.start, f.pose, in.which, bad.value, 0, 4, 12, true, what + " from the start");
        expectRecovery(f.make, f.start, f.pose, in.which, bad.value, 8, 4, 12, f.midRunCompare, what + " mid-run");
      }
    }
  }
}

// A joint reading no joint can produce, a wheel speed of 1e30 rad/s among
// them, is treated like a non-finite one by every foot policy: the last
// command is held (the wheel never gets the reading as its command), one
// ERROR names the joint and the value, good readings bring back exactly the
// commands of a clean start.
TEST(FootImpossibleReadings, EveryFootPolicyHoldsAndRecovers) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  for (const Family& f : families()) {
    if (!f.readsImu) continue;  // prepare: not a policy
    const bool wheels = std::string(f.name).find("wheel") != std::string::npos;
    for (const ImpossibleReading& r : impossibleReadings(wheels)) {
      const std::string what = std::string(f.name) + ", " + r.joint + " " + r.text;
      const std::string says = std::string(r.joint) + " reads " + r.text;
      expectRecovery(f.make, f.start, f.pose, r.which, r.value, 0, 4, 12, true, what + " from the start",
                     "beyond what it can do", says);
      expectRecovery(f.make, f.start, f.pose, r.which, r.value, 8, 4, 12, f.midRunCompare, what + " mid-run",
                     "beyond what it can do", says);
    }
  }
}

// A non-finite "/cmd_vel" or "/imu_offset" is ignored: the run goes on as
// without it.
TEST(FootNonFinite, OperatorInputsAreIgnored) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::shared_ptr<const quor::geometry_msgs::Twist> cmd;
    std::shared_ptr<const quor::std_msgs::Float64Array> offset;
  };
  const std::vector<Case> cases = {{"cmd_vel x NaN", twist(nan, 0), nullptr},
                                   {"cmd_vel yaw inf", twist(0.3, inf), nullptr},
                                   {"imu_offset roll NaN", nullptr, offsetMsg({nan, 0.0})},
                                   {"imu_offset pitch -inf", nullptr, offsetMsg({0.0, -inf})}};
  for (const Family& f : families()) {
    if (!f.readsImu) continue;
    const bool stair = std::string(f.name) == "wheel-foot stair";
    for (const Case& k : cases) {
      if (k.cmd && !stair) continue;  // the recover controllers take no "/cmd_vel"
      const std::string what = std::string(f.name) + ", " + k.what;
      FakeHW hw, hwRef;
      auto c = f.make(), ref = f.make();
      ASSERT_TRUE(f.start(*c, hw)) << what;
      ASSERT_TRUE(f.start(*ref, hwRef)) << what;
      for (int t = 0; t < 24; ++t) {
        if (t == 6) {
          testing::internal::CaptureStderr();
          if (k.cmd) dynamic_cast<kest1a::WheelfootStair&>(*c).cmdVelCallback(k.cmd);
          if (k.offset) {
            if (auto* s = dynamic_cast<kest1a::SolefootBase*>(c.get())) s->imuOffsetCallback(k.offset);
            if (auto* w = dynamic_cast<kest1a::WheelfootBase*>(c.get())) w->imuOffsetCallback(k.offset);
          }
          const std::string log = testing::internal::GetCapturedStderr();
          EXPECT_TRUE(contains(log, "non-finite value ignored")) << what << log;
        }
        const Sample s = sample(f.pose, t);
        feed(hw, s);
        feed(hwRef, s);
        tickOnce(*c);
        tickOnce(*ref);
        ASSERT_TRUE(cmdFinite(hw.cmd())) << what << " tick " << t;
        expectSameCommand(hw.cmd(), hwRef.cmd(), what + " tick " + std::to_string(t));
      }
    }
  }
}

// The sole-foot recover ends its run with a finite command on the motors even
// when the last inputs before the end were not finite.
TEST(FootNonFinite, SolefootRecoverEndsOnAFiniteCommand) {
  PolicyTree tree;
  FakeClock clock;
  DiagRecorder diags;
  FakeHW hw;
  kest1a::SolefootRecover c;
  ASSERT_TRUE(starter<kest1a::SolefootRecover>(false)(c, hw));
  const std::vector<float> pose{0.0f, 0.6f, 1.2f, -0.7f, 0.0f, -0.6f, -1.2f, -0.7f};
  int k = 0;
  for (; k < 10; ++k) {
    feed(hw, sample(pose, k));
    tickOnce(c);
  }
  testing::internal::CaptureStderr();
  for (; k < 14; ++k) {
    Sample s = sample(pose, k);
    spoil(s, In::Gyro, std::numeric_limits<double>::quiet_NaN());
    feed(hw, s);
    tickOnce(c);
  }
  clock.advance(3.0);  // past the budget: the run ends on the next good tick
  feed(hw, sample(pose, k));
  tickOnce(c);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.recoverDone());
  EXPECT_TRUE(cmdFinite(hw.cmd()));
  EXPECT_EQ(diags.count("recover", 1), 1u);
}

namespace {

enum Rule { Above0, NotNegative };
struct BoundKey {
  std::vector<std::string> path;
  Rule rule;
};

// Each key against NaN, infinity, a negative value and 0; refusals name the
// key and leave the controller without topics.
template <class C>
void expectBounds(const char* dir, const char* policy, const std::vector<BoundKey>& keys) {
  struct Value {
    const char* text;
    bool finite;
    double sign;
  };
  const std::vector<Value> values = {{".nan", false, 0}, {".inf", false, 1}, {"-.inf", false, -1}, {"-0.5", true, -1},
                                     {"0", true, 0}};
  for (const BoundKey& k : keys) {
    std::string keyText = "LeggedRobotCfg";
    for (const auto& p : k.path) keyText += "/" + p;
    for (const Value& v : values) {
      const bool ok = v.finite && (k.rule == Above0 ? v.sign > 0 : v.sign >= 0);
      const std::string what = std::string(dir) + ": " + keyText + " = " + v.text;
      PolicyTree tree;
      tree.editParams(dir, policy, [&](YAML::Node c) {
        YAML::Node n = c;
        for (size_t i = 0; i + 1 < k.path.size(); ++i) n.reset(n[k.path[i]]);  // rebind, not assign
        n[k.path.back()] = YAML::Load(v.text);
      });
      C c;
      FakeHW hw;
      Loaded r = initLogged(c, hw, "bounds");
      EXPECT_EQ(r.ok, ok) << what << "\n" << r.log;
      if (!ok) {
        EXPECT_TRUE(contains(r.log, "Error in the LeggedRobotCfg: " + keyText)) << what << "\n" << r.log;
        EXPECT_FALSE(c.hasTopics()) << what;
      }
    }
  }
}

}  // namespace

TEST(FootParams, GainsScalesAndLimitsTable) {
  expectBounds<kest1a::SolefootRecover>("kest1a_solefoot_recover", "policy_recover",
                                        {{{"control", "stiffness", "ABAD"}, Above0},
                                         {{"control", "stiffness", "ANKLE"}, Above0},
                                         {{"control", "damping", "HIP"}, NotNegative},
                                         {{"control", "user_torque_limit", "KNEE"}, Above0},
                                         {{"control", "lpf", "ANKLE"}, NotNegative},
                                         {{"control", "action_scale_pos"}, Above0},
                                         {{"normalization", "clip_scales", "clip_actions"}, Above0},
                                         {{"normalization", "clip_scales", "clip_observations"}, Above0}});
  const std::vector<BoundKey> wheel = {{{"control", "leg_joint_stiffness"}, Above0},
                                       {{"control", "leg_joint_damping"}, NotNegative},
                                       {{"control", "wheel_joint_stiffness"}, NotNegative},
                                       {{"control", "wheel_joint_damping"}, Above0},
                                       {{"control", "action_scale_pos"}, Above0},
                                       {{"control", "action_scale_vel"}, Above0},
                                       {{"control", "leg_joint_torque_limit"}, Above0},
                                       {{"control", "wheel_joint_torque_limit"}, Above0},
                                       {{"normalization", "clip_scales", "clip_actions"}, Above0}};
  expectBounds<kest1a::WheelfootRecover>("kest1a_wheelfoot_recover", "policy_recover", wheel);
  std::vector<BoundKey> stair = wheel;
  stair.push_back({{"user_cmd_scales", "lpf", "YAW"}, NotNegative});
  expectBounds<kest1a::WheelfootStair>("kest1a_wheelfoot_stair", "policy_stair", stair);
}
