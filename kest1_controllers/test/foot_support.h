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

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace testing_foot
