#pragma once
// The data that belongs to this one robot: serial number, calibrated joint
// offsets and limits, and the folder of its robot description files. Each
// lives in a YAML file of the robot data folder (QUOR_IMPTDATA, default
// "/opt/zelk/imptdata"); every call goes to the file, nothing is cached.
// QUOR_IMPTDATA_GROUP (a group name or number) names the group the robot's
// programs share on that folder; unset leaves groups unchanged.
#include <string>
#include <vector>

namespace robotkit {

class ImptData {
 public:
  // Value of "sn" in sn.yaml; empty when the file or the key is missing.
  static std::string getSN();
  // Accepts 1 to 64 characters from letters, digits, '_' and '-' (the number
  // becomes part of file names); anything else is refused.
  static bool setSN(const std::string& sn);

  static std::vector<double> getJointOffset();
  static bool setJointOffset(const std::vector<double>& offsets);

  static std::vector<double> getJointLimit();
  static bool setJointLimit(const std::vector<double>& limits);

  // "<data folder>/urdf/", created when missing; a creation failure is thrown
  // as std::filesystem::filesystem_error.
  static std::string getUrdfDir();

  // Robot model of a serial number: the part before its last '_', or the whole
  // number when it has none. Empty for a number that setSN would refuse.
  static std::string getRobotModel(const std::string& sn);

  // Name of the EtherCAT drive parameter file of a serial number, shared by
  // both EtherCAT back-ends and the robot manager: "ethercat_" + the number's
  // tail from its first "KEST" (the whole number without one) + ".yaml".
  // Empty for a number that setSN would refuse.
  static std::string getDriveFileName(const std::string& sn);

  // Whether setSN would accept the number.
  static bool isValidSN(const std::string& sn);

  // The robot data folder (QUOR_IMPTDATA or "/opt/zelk/imptdata").
  static std::string dataDir();
};

}  // namespace robotkit
