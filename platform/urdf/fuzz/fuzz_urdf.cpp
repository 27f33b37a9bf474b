// Robot descriptions: any text through the URDF reader; a model it accepts
// has a root link and only joints whose links exist.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/urdf/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorurdf::Model model;
  if (!model.initString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  if (!model.getRoot()) __builtin_trap();
  for (const auto& j : model.joints_)
    if (!j.second || !model.getLink(j.second->parent_link_name) || !model.getLink(j.second->child_link_name))
      __builtin_trap();
  return 0;
}
