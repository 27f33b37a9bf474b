#pragma once
// The drive parameter file of the EtherCAT back-ends (robot data folder,
// ethercat/<name>.yaml) as one typed record, read in one place by the bridge,
// the master and the robot manager. The value rules of drive_check.h apply to
// the record's fields; a key that no drive file has (a misspelt one would
// leave its list at the default unnoticed) is refused by name.
#include <string>
#include <vector>

#include "robotkit/drive_check.h"

namespace robotkit {

struct DriveFile {
  std::string robot_type = "WL";
  int motor_num = 16;
  std::string device_name;
  int encoder_bit = 17;
  int encoder_type = 1;
  std::vector<int> motor_current_limit, motor_dir, motor_order, motor_enable;
  std::vector<float> gear_ratio, tau_current_ratio, qvel_alpha;
};

// Every key a drive file may hold.
const std::vector<std::string>& driveFileKeys();

// Reads the file at `path` into `file`: a key the file holds replaces the
// record's value (one of another type leaves it, as a missing key does); a
// file that cannot be parsed changes nothing. Returns the first key of the
// file that no drive file has, "" when there is none.
std::string readDriveFile(const std::string& path, DriveFile& file);

// The same for a drive file's text (what the robot manager is asked to write).
std::string firstUnknownDriveKey(const std::string& text);

// The first list value that breaks its key's rule, in the order current
// limit, gear ratio, torque-to-current ratio, velocity filter.
DriveValueFault checkDriveFile(const DriveFile& file);

// What the robot manager checks before it writes a text into the robot data
// folder (a drive file, a joint zero file or another one): the lists of the
// record that carry a rule, in checkDriveFile's order, then the joint zero
// lists, each read from the text as numbers and held to its rule. Returns the
// first fault: "<key>[i] = <value>: <why>", "<key>: not a list of numbers" or
// "<key>[i]: not a number"; "" when there is none, also for a text that is no
// YAML map. Other keys pass: the folder holds more than drive files.
std::string checkDriveText(const std::string& text);

}  // namespace robotkit
