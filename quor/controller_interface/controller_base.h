#pragma once
// Virtual base of every controller. The controller manager creates a
// controller through its registered factory, names it, initialises it once
// with initRequest and then starts, updates and stops it on the host's
// control thread.
#include <string>
#include <vector>

#include "quor/controller_interface/quoryaml.h"
#include "quor/hardware_interface/interface_resources.h"
#include "quor/hardware_interface/robot_hw.h"
#include "quor/os/time.h"

namespace quor {
namespace controller_interface {

class ControllerBase {
 public:
  // Values of `state` that the contract fixes; other values are the
  // controller manager's.
  enum { CONSTRUCTED = 0, INITIALIZED = 1 };

  ControllerBase() = default;
  virtual ~ControllerBase() = default;
  ControllerBase(const ControllerBase&) = delete;
  ControllerBase& operator=(const ControllerBase&) = delete;

  virtual void starting(const quor::Time& time) {}
  // Called once per control cycle while running; `period` is a fixed 0.1 s,
  // not the loop period: time behaviour from the hardware's update_rate.
  virtual void update(const quor::Time& time, const quor::Duration& period) = 0;
  virtual void stopping(const quor::Time& time) {}
  virtual void waiting(const quor::Time& time) {}
  virtual void aborting(const quor::Time& time) {}

  virtual bool initRequest(quor::hardware_interface::RobotHW* robot_hw, QUORYAML::Node& root_nh,
                           QUORYAML::Node& controller_nh,
                           std::vector<quor::hardware_interface::InterfaceResources>& claimed_resources) = 0;

  int state = CONSTRUCTED;
  // Set by the controller manager when it loads the controller.
  std::string controller_name;
};

}  // namespace controller_interface
}  // namespace quor
