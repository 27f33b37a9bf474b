#pragma once
// Base of every policy controller: keeps the borrowed hardware object and
// turns the manager's initRequest into the controller's init calls.
#include <vector>

#include "quor/controller_interface/controller_base.h"
#include "quor/os/core.h"
#include "quor/robot_common/robot_hw.h"

namespace quor {
namespace robot_common {

class RobotController : public virtual quor::controller_interface::ControllerBase {
 public:
  RobotController() = default;

  virtual bool init(RobotHW* robot_hw, QUORYAML::Node& controller_nh) { return true; }
  virtual bool init(RobotHW* robot_hw, QUORYAML::Node& root_nh, QUORYAML::Node& controller_nh) {
    return true;
  }

  bool initRequest(quor::hardware_interface::RobotHW* robot_hw, QUORYAML::Node& root_nh,
                   QUORYAML::Node& controller_nh,
                   std::vector<quor::hardware_interface::InterfaceResources>& claimed_resources) override {
    if (state != CONSTRUCTED) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "initRequest", true, "Controller construction failed");
      return false;
    }
    // A hardware object of another kind cannot serve these controllers; that
    // is an initialisation failure, not a wild pointer.
    robot_hw_ = dynamic_cast<RobotHW*>(robot_hw);
    if (robot_hw_ == nullptr || !init(robot_hw_, controller_nh) ||
        !init(robot_hw_, root_nh, controller_nh)) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "initRequest", true, "Controller initialization failed");
      return false;
    }
    state = INITIALIZED;
    return true;
  }

  ~RobotController() override = default;

 protected:
  RobotHW* robot_hw_ = nullptr;
};

}  // namespace robot_common
}  // namespace quor
