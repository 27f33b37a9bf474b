#pragma once
#include <string>

#include "quor/os/param.h"

namespace quor {
namespace controllerhost {

// True when `node` is a map with an entry whose key, read as a string, is
// `key`. Undefined and null nodes give false; a sequence node, or a key that
// is not a scalar, raises a YAML error.
inline bool hasMember(const QUORYAML::Node& node, const std::string& key) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (node.IsSequence()) throw QUORYAML::Exception(node.Mark(), "hasMember: node is a sequence");
  if (!node.IsMap()) return false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) throw QUORYAML::Exception(it->first.Mark(), "hasMember: key is not a scalar");
    if (it->first.as<std::string>() == key) return true;
  }
  return false;
}

}  // namespace controllerhost
}  // namespace quor
