// Point-foot controllers on non-finite sensor and operator input: no
// non-finite command, the last finite command held, and the commands of a
// cleanly started controller once the inputs are good again.
#include "nonfinite_support.h"

using namespace testing_pf;
using namespace testing_nf;

namespace {

std::shared_ptr<const quor::std_msgs::Float64Array> offsets(double roll, double pitch) {
  auto m = std::make_shared<quor::std_msgs::Float64Array>();
  m->data = {roll, pitch};
  return m;
}

template <class C>
Make maker() {
  return [] { return std::unique_ptr<quor::controller_interface::ControllerBase>(new C()); };
}

// init, starting, then one operator command and mounting offset.
Start starter(bool walkCommand) {
  return [walkCommand](quor::controller_interface::ControllerBase& c, FakeHW& hw) {
    testing::internal::CaptureStderr();
    const bool ok = initController(c, hw, "nonfinite");
    testing::internal::GetCapturedStderr();
    if (!ok) return false;
    c.starting(quor::Time());
    auto& pf = dynamic_cast<pointfoot::PointfootBase&>(c);
    if (walkCommand) pf.cmdVelCallback(twist(0.4, -0.2, 0.3, 0.02));
    pf.imuOffsetCallback(offsets(0.01, -0.02));
    return true;
  };
}

struct Family {
  const char* name;
  Make make;
  bool walkCommand;
  bool midRunCompare;  // false: a fresh start would replay a schedule
  bool readsImu = true;
};

std::vector<Family> families() {
  return {{"kest1a walk", maker<kest1a::PointfootWalk>(), true, true},
          {"sorla walk", maker<sorla::PointfootWalk>(), true, true},
          {"sorlc2 walk", maker<sorlc2::PointfootWalk>(), true, true},
          {"kest1a stand", maker<kest1a::PointfootStand>(), false, true},
          {"sorla stand", maker<sorla::PointfootStand>(), false, true},
          {"kest1a sit", maker<kest1a::PointfootSit>(), false, false},
          {"sorlc2 sit", maker<sorlc2::PointfootSit>(), false, false},
          {"kest1a prepare", maker<kest1a::PointfootPrepare>(), false, false, false}};
}

}  // namespace

TEST(NonFinite, SensorInputsOfEveryPointfootController) {
  PolicyTree tree;
  DiagRecorder diags;
  for (const Family& f : families()) {
    for (const InputCase& in : sensorInputs()) {
      if (!f.readsImu && (in.which == In::Quat || in.which == In::Gyro || in.which == In::Acc)) continue;
      for (const BadValue& bad : badValues()) {
        const std::string what = std::string(f.name) + ", " + in.name + " " + bad.name;
        // From the first tick on (a fresh start is the reference for every
        // controller), and in the middle of a run (4 ticks = 8 ms).
        expectRecovery(f.make, starter(f.walkCommand), kStandPose, in.which, bad.value, 0, 4, 12, true,
                       what + " from the start");
        expectRecovery(f.make, starter(f.walkCommand), kStandPose, in.which, bad.value, 8, 4, 12, f.midRunCompare,
                       what + " mid-run");
      }
    }
  }
}

// A non-finite operator command or mounting offset is ignored: the run goes
// on exactly as without it (never taken as full speed).
TEST(NonFinite, OperatorInputsAreIgnored) {
  PolicyTree tree;
  DiagRecorder diags;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void(pointfoot::PointfootBase&)> send;
  };
  const std::vector<Case> cases = {
      {"cmd_vel x NaN", [&](pointfoot::PointfootBase& c) { c.cmdVelCallback(twist(nan, 0, 0, 0)); }},
      {"cmd_vel y inf", [&](pointfoot::PointfootBase& c) { c.cmdVelCallback(twist(0, inf, 0, 0)); }},
      {"cmd_vel yaw -inf", [&](pointfoot::PointfootBase& c) { c.cmdVelCallback(twist(0, 0, -inf, 0)); }},
      // The height is only read by the models that walk with contact
      // estimation; the others take the rest of the message as it is.
      {"cmd_vel z NaN", [&](pointfoot::PointfootBase& c) { c.cmdVelCallback(twist(0.4, -0.2, 0.3, nan)); }},
      {"imu_offset roll NaN", [&](pointfoot::PointfootBase& c) { c.imuOffsetCallback(offsets(nan, 0)); }},
      {"imu_offset pitch inf", [&](pointfoot::PointfootBase& c) { c.imuOffsetCallback(offsets(0, inf)); }},
  };
  for (const Family& f : families()) {
    if (std::string(f.name).find("prepare") != std::string::npos) continue;
    for (const Case& k : cases) {
      const std::string what = std::string(f.name) + ", " + k.what;
      FakeHW hw, hwRef;
      auto c = f.make(), ref = f.make();
      ASSERT_TRUE(starter(f.walkCommand)(*c, hw)) << what;
      ASSERT_TRUE(starter(f.walkCommand)(*ref, hwRef)) << what;
      for (int t = 0; t < 24; ++t) {
        if (t == 6) {
          testing::internal::CaptureStderr();
          k.send(dynamic_cast<pointfoot::PointfootBase&>(*c));
          const std::string log = testing::internal::GetCapturedStderr();
          // Controllers that take the message say so; the others never read it.
          const bool taken = std::string(k.what).rfind("imu_offset", 0) == 0 ||
                             (std::string(f.name) == "kest1a walk" && std::string(k.what).rfind("cmd_vel", 0) == 0);
          if (taken) EXPECT_NE(log.find("non-finite value ignored"), std::string::npos) << what << log;
        }
        const Sample s = sample(kStandPose, t);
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

// Prepare never ramps from a non-finite start pose: the start is the first
// finite joint state.
TEST(NonFinite, PrepareStartsFromTheFirstFinitePose) {
  PolicyTree tree;
  DiagRecorder diags;
  FakeHW hw;
  kest1a::PointfootPrepare c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  std::vector<float> q = kStandPose;
  q[0] = std::numeric_limits<float>::quiet_NaN();
  hw.setPositions(q);
  testing::internal::CaptureStderr();
  tickOnce(c);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cmdFinite(hw.cmd()));
  const std::vector<float> start{0.3f, -0.2f, 0.5f, -0.1f, 0.2f, -0.4f};
  hw.setPositions(start);
  tickOnce(c);
  // First ramp step: the start pose itself.
  for (size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(hw.cmd().q[i], start[i]) << i;
}
