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

// A joint reading no joint can produce (position far outside the model's
// range, speed far above its limit) is treated like a non-finite one: the
// last command is held, one ERROR names the joint and the value, and good
// readings bring back exactly the commands of a clean start.
TEST(ImpossibleReadings, EveryPointfootPolicyHoldsAndRecovers) {
  PolicyTree tree;
  DiagRecorder diags;
  for (const Family& f : families()) {
    if (std::string(f.name).find("prepare") != std::string::npos) continue;
    for (const ImpossibleReading& r : impossibleReadings(false)) {
      const std::string what = std::string(f.name) + ", " + r.joint + " " + r.text;
      const std::string says = std::string(r.joint) + "_Joint reads " + r.text;
      expectRecovery(f.make, starter(f.walkCommand), kStandPose, r.which, r.value, 0, 4, 12, true,
                     what + " from the start", "beyond what it can do", says);
      expectRecovery(f.make, starter(f.walkCommand), kStandPose, r.which, r.value, 8, 4, 12, f.midRunCompare,
                     what + " mid-run", "beyond what it can do", says);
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

// The joints' bounds come from the robot's URDF where it names the joint
// (also as "<name>_Joint"), else from the built-in table by joint kind; the
// margins widen them. Readings exactly at the widened bound pass.
TEST(ImpossibleReadings, BoundsFromTheUrdfOrTheBuiltInTable) {
  PolicyTree tree;  // an etc folder of the test's own
  char dir[] = "/tmp/kest1_bounds_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string urdf = std::string(dir) + "/robot.urdf";
  std::ofstream(urdf) << "<?xml version=\"1.0\"?><robot name=\"r\"><link name=\"base\"/><link name=\"a\"/>"
                         "<link name=\"w\"/><link name=\"k\"/>"
                         "<joint name=\"abad_L_Joint\" type=\"revolute\"><parent link=\"base\"/><child link=\"a\"/>"
                         "<axis xyz=\"1 0 0\"/><limit lower=\"-0.25\" upper=\"0.5\" effort=\"60\" velocity=\"10\"/></joint>"
                         "<joint name=\"wheel_L_Joint\" type=\"continuous\"><parent link=\"a\"/><child link=\"w\"/>"
                         "<axis xyz=\"0 1 0\"/><limit effort=\"20\" velocity=\"20\"/></joint>"
                         "<joint name=\"knee_L_Joint\" type=\"revolute\"><parent link=\"a\"/><child link=\"k\"/>"
                         "<axis xyz=\"0 1 0\"/><limit lower=\"-1\" upper=\"1\" effort=\"60\" velocity=\"12\"/></joint>"
                         "</robot>";
  const std::vector<std::string> names = {"abad_L", "wheel_L", "hip_R_Joint", "gripper"};
  struct Case {
    bool withUrdf;
    int joint;
    double q, v;
    int expectJoint;  // -1: plausible
    const char* what;
  };
  // With the URDF: abad [-0.25, 0.5] +- 1, 10 rad/s * 5; wheel no position
  // bound, 20 rad/s * 5. Built in: abad and hip [-1.4, 1.4] +- 1, 15 rad/s *
  // 5; wheel 40 rad/s * 5; a joint of no known kind [-pi, pi] +- 1, 40 * 5.
  const Case cases[] = {
      {true, 0, 1.5, 0, -1, "abad at the upper bound"},    {true, 0, 1.51, 0, 0, "abad above"},
      {true, 0, -1.25, 0, -1, "abad at the lower bound"},  {true, 0, -1.26, 0, 0, "abad below"},
      {true, 0, 0, 50, -1, "abad at the speed bound"},     {true, 0, 0, -50.1, 0, "abad too fast"},
      {true, 1, 1e6, 0, -1, "wheel position free"},        {true, 1, 0, 100.1, 1, "wheel too fast"},
      {true, 2, 2.41, 0, 2, "hip from the table"},         {true, 3, 4.1, 0, -1, "unknown kind at pi + 1"},
      {true, 3, -4.2, 0, 3, "unknown kind beyond"},        {false, 0, 1.51, 0, -1, "abad in the table's range"},
      {false, 0, 2.41, 0, 0, "abad beyond the table's"},   {false, 1, 0, 200, -1, "wheel at the table's speed"},
      {false, 1, 0, -200.5, 1, "wheel beyond the table's"}, {false, 2, 0, 75.5, 2, "hip too fast"},
  };
  const pointfoot::JointBounds withUrdf = pointfoot::JointBounds::forJoints(names, urdf);
  const pointfoot::JointBounds builtIn = pointfoot::JointBounds::forJoints(names, "");
  for (const Case& c : cases) {
    quor::controller_msgs::JointState s;
    s.na = 4;
    s.q.assign(4, 0.0f);
    s.v.assign(4, 0.0f);
    s.tau.assign(4, 0.0f);
    s.q[c.joint] = static_cast<float>(c.q);
    s.v[c.joint] = static_cast<float>(c.v);
    const pointfoot::ImplausibleReading r = (c.withUrdf ? withUrdf : builtIn).check(s);
    EXPECT_EQ(r.joint, c.expectJoint) << c.what;
  }
  // The robot's URDF is the one of its model under the etc folder, found
  // through the serial number; none without a number or a file.
  const char* oldData = std::getenv("QUOR_IMPTDATA");
  const std::string keep = oldData ? oldData : "";
  setenv("QUOR_IMPTDATA", dir, 1);
  EXPECT_EQ(pointfoot::JointBounds::robotUrdf(), "") << "no serial number";
  std::ofstream(std::string(dir) + "/sn.yaml") << "sn: PF_BOUNDSBOT_0001\n";
  const std::string model = tree.etc() + "/controller/urdf/PF_BOUNDSBOT.urdf";
  EXPECT_EQ(pointfoot::JointBounds::robotUrdf(), "") << "no file";
  std::filesystem::create_directories(tree.etc() + "/controller/urdf");
  std::filesystem::copy_file(urdf, model);
  EXPECT_EQ(pointfoot::JointBounds::robotUrdf(), model);
  std::filesystem::remove(model);
  if (oldData) setenv("QUOR_IMPTDATA", keep.c_str(), 1);
  else unsetenv("QUOR_IMPTDATA");
  std::filesystem::remove_all(dir);
}
