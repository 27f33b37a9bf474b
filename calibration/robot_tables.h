#pragma once
// Built-in tables of the joint calibration: robot types of the product
// family, their joints, the mechanical stops each joint is driven against,
// and the offset conversion between the foot types.
#include <string>
#include <vector>

namespace calibration {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// One robot type: joints in command order and, per joint, the direction of
// calibration (+1 upper stop, -1 lower stop, 0 not calibrated), both stops
// and the stop in the direction of calibration.
struct TypeTable {
  std::string type;
  std::vector<std::string> names;
  std::vector<int> direction;
  std::vector<double> upper;
  std::vector<double> lower;
  std::vector<double> stop;  // the stored joint limit of the type
  int joints() const { return static_cast<int>(names.size()); }
};

const TypeTable& pointFootTable();
const TypeTable& wheelFootTable();
const TypeTable& soleFootTable();

// Table of a type as the point/wheel-foot program sees it: wheel foot for
// "WF_KEST1", sole foot for "SF_KEST1", point foot for every other type.
const TypeTable& tableForType(const std::string& type);
bool isFamilyType(const std::string& type);

// Wheel-foot stop minus point-foot stop of the same joint, by eight-joint slot.
const std::vector<double>& offsetDiff();
// Eight-joint slot of point-foot joint p (0..5).
int slotOfPointFoot(int p);

// Serial number -> model part (before the last '_', the whole number without
// one) and robot type (model part without its last character).
std::string modelPart(const std::string& sn);
std::string robotTypeOf(const std::string& sn);

}  // namespace calibration
