#include "calibration/robot_tables.h"

namespace calibration {

const TypeTable& pointFootTable() {
  static const TypeTable t{
      "PF_KEST1",
      {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"},
      {1, -1, 1, -1, 1, -1},
      {1.396263, 1.396263, 1.361357, 0.38397, 1.01229, 0.872665},
      {-0.38397, -1.01229, -0.872665, -1.396263, -1.396263, -1.361357},
      {1.396263, -1.01229, 1.361357, -1.396263, 1.01229, -1.361357}};
  return t;
}

const TypeTable& wheelFootTable() {
  static const TypeTable t{"WF_KEST1",
                           {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "wheel_L_Joint", "abad_R_Joint",
                            "hip_R_Joint", "knee_R_Joint", "wheel_R_Joint"},
                           {1, 1, 1, 0, 1, -1, -1, 0},
                           {1.396263, 1.396263, 1.361357, 0.0, 0.38397, 1.01229, 0.872665, 0.0},
                           {-0.38397, -1.01229, -0.872665, 0.0, -1.396263, -1.396263, -1.361357, 0.0},
                           {1.396263, 1.396263, 1.361357, 0.0, 0.38397, -1.396263, -1.361357, 0.0}};
  return t;
}

const TypeTable& soleFootTable() {
  static const TypeTable t{"SF_KEST1",
                           {"abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "ankle_L_Joint", "abad_R_Joint",
                            "hip_R_Joint", "knee_R_Joint", "ankle_R_Joint"},
                           {1, 1, 1, -1, 1, -1, -1, -1},
                           {1.396263, 1.396263, 1.361357, 1.570796, 0.38397, 1.01229, 0.872665, 1.570796},
                           {-0.38397, -1.01229, -0.872665, -1.151917, -1.396263, -1.396263, -1.361357, -1.151917},
                           {1.396263, 1.396263, 1.361357, -1.151917, 0.38397, -1.396263, -1.361357, -1.151917}};
  return t;
}

const TypeTable& tableForType(const std::string& type) {
  if (type == "WF_KEST1") return wheelFootTable();
  if (type == "SF_KEST1") return soleFootTable();
  return pointFootTable();
}

bool isFamilyType(const std::string& type) { return type == "PF_KEST1" || type == "WF_KEST1" || type == "SF_KEST1"; }

const std::vector<double>& offsetDiff() {
  static const std::vector<double> d{0.0, 2.408553, 0.0, 0.0, 1.780233, -2.408553, 0.0, 0.0};
  return d;
}

int slotOfPointFoot(int p) { return p < 3 ? p : p + 1; }

std::string modelPart(const std::string& sn) {
  const auto pos = sn.rfind('_');
  return pos == std::string::npos ? sn : sn.substr(0, pos);
}

std::string robotTypeOf(const std::string& sn) {
  if (sn.rfind('_') == std::string::npos) return sn;
  std::string model = modelPart(sn);
  if (!model.empty()) model.pop_back();
  return model;
}

}  // namespace calibration
