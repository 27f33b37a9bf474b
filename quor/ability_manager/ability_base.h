#pragma once
// Base class of the abilities: plug-ins that the ability manager creates by
// class name and runs inside the ability host's node.
#include <string>

#include <yaml-cpp/yaml.h>

namespace quor {
namespace ability_interface {

class AbilityBase {
 public:
  virtual ~AbilityBase() = default;

  // Called once after creation with the ability's name, the namespace
  // ("" or "/ns") and the ability's own entry of the ability file. False
  // refuses the load.
  virtual bool init(const std::string& name, const std::string& ns, const YAML::Node& config) = 0;
  // The ability runs from here on (it may start its own threads).
  virtual void start() {}
  // Ends the ability's work; it is destroyed right after.
  virtual void stop() {}
};

}  // namespace ability_interface
}  // namespace quor
