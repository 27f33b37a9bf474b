#include "platform/urdf/model.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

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
  // The parser takes joints that close a loop away from the root (each link
  // then still has one parent): such links are not part of the robot, and
  // their loop of shared pointers would never be freed.
  size_t reached = 0;
  std::vector<urdf::LinkConstSharedPtr> open{parsed->getRoot()};
  while (!open.empty() && reached <= parsed->links_.size()) {
    urdf::LinkConstSharedPtr l = open.back();
    open.pop_back();
    ++reached;
    open.insert(open.end(), l->child_links.begin(), l->child_links.end());
  }
  if (reached != parsed->links_.size()) {
    std::fprintf(stderr, "URDF text refused: %zu of its %zu links are not below the root link '%s'\n",
                 parsed->links_.size() - std::min(reached, parsed->links_.size()), parsed->links_.size(),
                 parsed->getRoot()->name.c_str());
    for (auto& l : parsed->links_) l.second->child_links.clear();
    return false;
  }
  static_cast<urdf::ModelInterface&>(*this) = *parsed;
  return true;
}

}  // namespace quorurdf
