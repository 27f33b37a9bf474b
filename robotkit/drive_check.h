#pragma once
// Value rules of the drive parameter lists and the joint zero lists, shared by
// both EtherCAT back-ends (at load) and the robot manager (before it writes a
// drive file). A value that breaks them would turn every command of a motor
// into a wrong-signed or saturated field, so the whole file is refused.
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace robotkit {

// Below this a gear or torque-to-current ratio is a typo: dividing the
// command's torque and gains by it saturates the motor's fields.
constexpr double kMinDriveRatio = 0.01;
// The board's and the drives' current limit fields are unsigned 16 bits.
constexpr double kMaxCurrentLimit = 65535.0;

// The first value of a list that breaks its key's rule.
struct DriveValueFault {
  std::string key;
  size_t index = 0;  // from 0
  double value = 0.0;
  const char* why = nullptr;  // null: no fault
  explicit operator bool() const { return why != nullptr; }
  // "<key>[i] = <value>: <why>"
  std::string text() const {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s[%zu] = %g: %s", key.c_str(), index, value, why ? why : "");
    return buf;
  }
};

// Checks every value of `key`; keys without a rule pass.
template <class T>
DriveValueFault checkDriveList(const std::string& key, const std::vector<T>& values) {
  enum Rule { kNone, kRatio, kFinite, kCurrent } rule = kNone;
  if (key == "gear_ratio" || key == "tau_current_ratio") rule = kRatio;
  else if (key == "joint_offset" || key == "joint_limit" || key == "qvel_alpha") rule = kFinite;
  else if (key == "motor_current_limit") rule = kCurrent;
  DriveValueFault f;
  f.key = key;
  if (rule == kNone) return f;
  // A float list holds 0.01 as the float nearest it, which lies just below:
  // the bound is taken in the list's own precision.
  const double min_ratio =
      std::is_floating_point<T>::value ? static_cast<double>(static_cast<T>(kMinDriveRatio)) : kMinDriveRatio;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = static_cast<double>(values[i]);
    if (!std::isfinite(v)) f.why = "not a finite number";
    else if (rule == kRatio && !(v >= min_ratio))
      f.why = "a ratio must be at least 0.01";
    else if (rule == kCurrent && (v < 0.0 || v > kMaxCurrentLimit)) f.why = "outside 0..65535";
    // The back-ends read the limits as whole numbers: one with a fraction
    // cannot be read, and the list would keep its built-in default.
    else if (rule == kCurrent && v != std::floor(v)) f.why = "not a whole number";
    if (f.why) {
      f.index = i;
      f.value = v;
      return f;
    }
  }
  return f;
}

}  // namespace robotkit
