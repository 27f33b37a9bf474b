#include "platform/urdf/model.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include <urdf_parser/urdf_parser.h>

namespace quorurdf {

bool Model::initFile(const std::string& path) {
  clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "URDF file '%s' cannot be read\n", path.c_str());
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    std::fprintf(stderr, "URDF file '%s' cannot be read\n", path.c_str());
    return false;
  }
  return initString(text.str());
}

bool Model::initString(const std::string& xml) {
  clear();
  urdf::ModelInterfaceSharedPtr parsed;
  try {
    parsed = urdf::parseURDF(xml);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "URDF text refused: %s\n", e.what());
    return false;
  }
  if (!parsed || !parsed->getRoot()) return false;
  static_cast<urdf::ModelInterface&>(*this) = *parsed;
  return true;
}

}  // namespace quorurdf
