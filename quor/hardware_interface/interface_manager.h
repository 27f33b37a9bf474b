#pragma once
// Registry of hardware interfaces and their resource names, for the
// controller manager. Our hardware registers none, so it stays empty.
#include <map>
#include <string>
#include <vector>

namespace quor {
namespace hardware_interface {

class InterfaceManager {
 public:
  virtual ~InterfaceManager() = default;

  // Names of the registered interfaces.
  std::vector<std::string> getNames() const {
    std::vector<std::string> names;
    for (const auto& kv : interfaces_) names.push_back(kv.first);
    return names;
  }

  // Resource names of one interface; empty when it is not registered.
  std::vector<std::string> getInterfaceResources(const std::string& iface_type) const {
    auto it = resources_.find(iface_type);
    return it == resources_.end() ? std::vector<std::string>() : it->second;
  }

 protected:
  std::map<std::string, void*> interfaces_;
  std::map<std::string, std::vector<std::string>> resources_;
};

}  // namespace hardware_interface
}  // namespace quor
