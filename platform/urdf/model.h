#pragma once
// The robot description read from a URDF file: links, joints (with their
// mimic records) and the root link, as urdfdom parses them.
#include <string>

#include <urdf_model/model.h>

namespace quorurdf {

using Joint = urdf::Joint;
using JointMimic = urdf::JointMimic;
using Link = urdf::Link;

class Model : public urdf::ModelInterface {
 public:
  // Reads and parses the file; false (with the reason on standard error)
  // when it cannot be read or is no valid URDF (also when a link is not
  // below the root link: a loop of joints). A failed call leaves the model
  // empty.
  bool initFile(const std::string& path);
  bool initString(const std::string& xml);
};

}  // namespace quorurdf
