#pragma once
// The hardware interface the controller manager drives. Defaults do nothing
// and accept every switch; robots override what they need.
#include <list>
#include <map>
#include <string>

#include "quor/hardware_interface/controller_info.h"
#include "quor/hardware_interface/interface_manager.h"
#include "quor/os/time.h"
#include "quor/os/core.h"
#include "quor/controller_interface/quoryaml.h"

namespace quor {
namespace hardware_interface {

enum class SwitchState { DONE = 0, ONGOING = 1, ERROR = 2 };

class RobotHW : public InterfaceManager {
 public:
  virtual ~RobotHW() = default;

  virtual bool init(QUORYAML::Node& root_nh, QUORYAML::Node& robot_hw_nh) { return true; }

  // Logs every resource that more than one of the controllers claims and
  // answers whether there was any.
  virtual bool checkForConflict(const std::list<ControllerInfo>& info) const {
    std::map<std::string, std::list<ControllerInfo>> resource_map;
    for (const ControllerInfo& controller : info) {
      for (const InterfaceResources& claimed : controller.claimed_resources) {
        for (const std::string& resource : claimed.resources) {
          resource_map[resource].push_back(controller);
        }
      }
    }
    bool in_conflict = false;
    for (const auto& kv : resource_map) {
      if (kv.second.size() <= 1) continue;
      std::string names;
      for (const ControllerInfo& controller : kv.second) names += controller.name + ", ";
      quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "checkForConflict", true,
                   "Resource conflict on [%s].  Controllers = [%s]", kv.first.c_str(),
                   names.c_str());
      in_conflict = true;
    }
    return in_conflict;
  }

  virtual bool prepareSwitch(const std::list<ControllerInfo>& start_list,
                             const std::list<ControllerInfo>& stop_list) {
    return true;
  }

  virtual void doSwitch(const std::list<ControllerInfo>& start_list,
                        const std::list<ControllerInfo>& stop_list) {}

  virtual SwitchState switchResult() const { return SwitchState::DONE; }
  virtual SwitchState switchResult(const ControllerInfo& controller) const {
    return SwitchState::DONE;
  }

  virtual void read(const quor::Time& time, const quor::Duration& period) {}
  virtual void write(const quor::Time& time, const quor::Duration& period) {}
};

}  // namespace hardware_interface
}  // namespace quor
