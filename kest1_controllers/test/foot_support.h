#pragma once
// Fixtures of the sole-foot and wheel-foot controller tests: attitude
// quaternions, a settable monotonic clock and the numpy references.
#include <cmath>

#include "kest1_controllers/common/policy_topics.h"
#include "support.h"

namespace testing_foot {

using namespace testing_pf;

// Quaternion (w, x, y, z) of Z-Y-X angles in rad.
inline std::array<double, 4> quatZyx(double yaw, double pitch, double roll) {
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2), cp = std::cos(pitch / 2), sp = std::sin(pitch / 2),
               cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
          cr * cp * sy - sr * sp * cy};
}

inline double rad(double deg) { return deg * M_PI / 180.0; }

inline void setAttitude(FakeHW& hw, double pitch, double roll, double yaw = 0, std::array<double, 3> gyro = {0, 0, 0}) {
  auto q = quatZyx(yaw, pitch, roll);
  hw.setImu(q[0], q[1], q[2], q[3], gyro);
}

inline std::shared_ptr<const quor::controller_msgs::IMUData> imuAt(double pitch, double roll) {
  auto m = std::make_shared<quor::controller_msgs::IMUData>();
  auto q = quatZyx(0, pitch, roll);
  for (int i = 0; i < 4; ++i) m->quat[i] = q[i];
  return m;
}

// The recover time budgets read this clock while a FakeClock lives.
class FakeClock {
 public:
  FakeClock() {
    pointfoot::setMonotonicClock([this] { return quor::Time(static_cast<uint32_t>(sec_), 0) + quor::Duration(frac_); });
  }
  ~FakeClock() { pointfoot::setMonotonicClock(nullptr); }
  void advance(double s) {
    frac_ += s;
    while (frac_ >= 1.0) {
      frac_ -= 1.0;
      ++sec_;
    }
  }

 private:
  int64_t sec_ = 1000;
  double frac_ = 0;
};

inline nlohmann::json footReference() {
  std::ifstream in(generatedRoot() + "/foot_reference.json");
  return nlohmann::json::parse(in);
}

inline std::shared_ptr<const quor::std_msgs::Float64Array> offsetMsg(std::vector<double> values) {
  auto m = std::make_shared<quor::std_msgs::Float64Array>();
  m->data = std::move(values);
  return m;
}

// initRequest of a controller with its log text.
struct Loaded {
  bool ok;
  std::string log;
};
inline Loaded initLogged(quor::controller_interface::ControllerBase& c, FakeHW& hw, const std::string& name) {
  testing::internal::CaptureStderr();
  bool ok = initController(c, hw, name);
  return {ok, testing::internal::GetCapturedStderr()};
}

// Sets the reference IMU sample and sends the reference mounting offsets.
template <class C>
void useReferenceImu(C& c, FakeHW& hw, const nlohmann::json& ref) {
  c.imuOffsetCallback(offsetMsg({ref["offset"][0], ref["offset"][1]}));
  c.imuOffsetCallback(offsetMsg({0.5}));  // one value: ignored
  auto quat = ref["imu"]["quat"].get<std::vector<double>>();
  auto gyro = ref["imu"]["gyro"].get<std::vector<double>>();
  hw.setImu(quat[0], quat[1], quat[2], quat[3], {gyro[0], gyro[1], gyro[2]});
}

inline void setReferenceState(FakeHW& hw, const nlohmann::json& ref, size_t k) {
  const auto& st = ref["states"][k];
  hw.setState(st["q"].get<std::vector<float>>(), st["v"].get<std::vector<float>>(), st["tau"].get<std::vector<float>>());
}

// One reference cycle: observation on policy cycles, the commanded q (and v
// when given) and the debug values.
template <class C>
void expectCycle(const C& c, const FakeHW& hw, const nlohmann::json& want, size_t k, double debugTolerance) {
  if (want.contains("observation")) {
    const auto obs = want["observation"].get<std::vector<double>>();
    ASSERT_EQ(c.env().obsMessage.obs.size(), obs.size());
    for (size_t j = 0; j < obs.size(); ++j) EXPECT_NEAR(c.env().obsMessage.obs[j], obs[j], 1e-5) << k << " obs " << j;
  }
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(hw.cmd().q[i], want["q"][i].get<double>(), 2e-5) << "cycle " << k << " joint " << i;
    if (want.contains("v")) {
      EXPECT_NEAR(hw.cmd().v[i], want["v"][i].get<double>(), 2e-4) << "cycle " << k << " joint " << i;
    }
    EXPECT_EQ(hw.cmd().mode[i], 0);
  }
  const auto dbg = want["debug"].get<std::vector<double>>();
  ASSERT_EQ(c.debugData().size(), dbg.size());
  for (size_t j = 0; j < dbg.size(); ++j) EXPECT_NEAR(c.debugData()[j], dbg[j], debugTolerance) << k << " debug " << j;
}

// The first side-move cycle: the measured pose (fall) with every fourth
// joint free (kd 1) and the others at kp 50, kd 2, plus on offsetJoint (-1:
// none) the side-fall offset 0.8 * coefficient.
inline void expectFirstSideMoveCycle(const FakeHW& hw, const std::vector<float>& fall, int offsetJoint,
                                     float coefficient, const std::string& what) {
  for (size_t i = 0; i < 8; ++i) {
    const bool last = (i + 1) % 4 == 0;
    double want = last ? 0.0 : fall[i];
    if (static_cast<int>(i) == offsetJoint) want += static_cast<float>(0.8 * coefficient);
    EXPECT_FLOAT_EQ(hw.cmd().q[i], static_cast<float>(want)) << what << " joint " << i;
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], last ? 0.0f : 50.0f) << what;
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], last ? 1.0f : 2.0f) << what;
  }
}

// Refused parameter files: each edit makes init fail with the loader's error
// naming the key, and the controller gets no topics.
struct Refusal {
  const char* what;
  std::function<void(YAML::Node)> edit;
  const char* text;
};
template <class C>
void expectRefusals(const char* dir, const char* policy, std::initializer_list<Refusal> cases) {
  for (const Refusal& k : cases) {
    PolicyTree tree;
    tree.editParams(dir, policy, k.edit);
    C c;
    FakeHW hw;
    Loaded r = initLogged(c, hw, "refused");
    EXPECT_FALSE(r.ok) << k.what;
    EXPECT_TRUE(contains(r.log, "Error in the LeggedRobotCfg: ")) << k.what << r.log;
    EXPECT_TRUE(contains(r.log, k.text)) << k.what << r.log;
    EXPECT_FALSE(c.hasTopics()) << k.what;
  }
}

}  // namespace testing_foot
