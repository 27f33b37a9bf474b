// Robot descriptions: any text through the URDF reader; a model it accepts
// has a root link and only joints whose links exist.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/urdf/model.h"

// Debian's urdfdom (parseURDF) leaks the links of a file it refuses after
// joining them in a loop of shared pointers; it returns no model, so there
// is nothing to free. Loops in files it accepts are refused by
// Model::initString, which frees them (checked by the tests' leak detection).
extern "C" const char* __lsan_default_suppressions() { return "leak:liburdfdom_model.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorurdf::Model model;
  if (!model.initString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  if (!model.getRoot()) __builtin_trap();
  for (const auto& j : model.joints_)
    if (!j.second || !model.getLink(j.second->parent_link_name) || !model.getLink(j.second->child_link_name))
      __builtin_trap();
  return 0;
}
