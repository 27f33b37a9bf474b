#pragma once
#include <string>
#include <vector>

#include "quor/hardware_interface/interface_resources.h"

namespace quor {
namespace hardware_interface {

// How the controller manager describes a controller to the hardware.
struct ControllerInfo {
  std::string name;
  std::string type;
  std::vector<InterfaceResources> claimed_resources;
};

}  // namespace hardware_interface
}  // namespace quor
