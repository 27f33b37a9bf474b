#pragma once
// The controller-manager library libquorcontrol: loads the
// controllers a controller file names from their plug-in libraries, runs the
// running ones from the host's control thread and serves the list and switch
// services.
//
// Controller file entry (under "quorcontrollers", or the root):
//   <controller name>:
//     type: kest1a::PointfootWalk     # registered class name
//     ...                             # the controller's own settings
// A class not yet registered is looked for in the library named after it
// ("kest1a::PointfootWalk" -> "libkest1a_pointfoot_walk.so") in the plug-in
// folders: QUOR_PLUGIN_PATH (':'-separated) when set and not empty, else
// quor::path::root() + "/lib".
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/SwitchController.h>

#include "quor/class_loader/class_loader.h"
#include "quor/controller_interface/controller_base.h"
#include "quor/hardware_interface/robot_hw.h"
#include "quor/os/service_server.h"
#include "quor/os/time.h"

namespace quor {
namespace controller_manager {

class ControllerManager {
 public:
  // Values of ControllerBase::state beyond the contract's two.
  enum { RUNNING = 2, STOPPED = 3 };

  // `robot_hw` is borrowed and must outlive the manager. The services are
  // advertised at once.
  ControllerManager(const std::string& ns, quor::hardware_interface::RobotHW* robot_hw,
                    const std::string& controller_file);
  // Withdraws the services, then deletes the controllers, then closes their
  // libraries. The control loop must have stopped calling update().
  virtual ~ControllerManager();
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;

  // Creates, names and initialises the controller `name` of the controller
  // file. False (and logged) when that fails; `error` then says why. A
  // controller that failed is remembered, and a switch that would start it
  // is refused as a whole, so the running controller keeps the joints.
  bool loadController(const std::string& name);
  bool loadController(const std::string& name, std::string* error);

  // Controllers whose load failed, with the reason.
  std::map<std::string, std::string> getFailedControllers() const;

  // Once per control cycle, on the control thread: applies a requested
  // switch (stopping, then starting) and updates every running controller.
  // With `reset_controllers` the running ones are stopped and started again.
  // Never waits for a service thread.
  void update(const quor::Time& time, const quor::Duration& period, bool reset_controllers = false);

  // Names of the loaded controllers, in load order.
  std::vector<std::string> getControllerNames() const;
  // "initialized", "running", "stopped" or "" for an unknown name.
  std::string getControllerState(const std::string& name) const;

  // The service handlers (also callable directly).
  bool listControllersSrv(const quor::controller_manager_msgs::ListControllersRequest& req,
                          quor::controller_manager_msgs::ListControllersResponse& resp);
  bool switchControllerSrv(const quor::controller_manager_msgs::SwitchControllerRequest& req,
                           quor::controller_manager_msgs::SwitchControllerResponse& resp);

  // The plug-in folders searched for a class's library.
  static std::vector<std::string> pluginPath();
  // "ns::ClassName" -> "libns_class_name.so"; empty for a name that cannot
  // be a class name (so it never turns into a path elsewhere).
  static std::string libraryNameForClass(const std::string& class_name);

 private:
  struct Controller {
    std::string name;
    std::string type;
    std::shared_ptr<quor::class_loader::ClassLoader> loader;
    std::unique_ptr<quor::controller_interface::ControllerBase> instance;
    std::vector<quor::hardware_interface::InterfaceResources> claimed;
    std::atomic<int> state{quor::controller_interface::ControllerBase::INITIALIZED};
  };
  struct SwitchRequest {
    std::vector<std::shared_ptr<Controller>> start;
    std::vector<std::shared_ptr<Controller>> stop;
    uint64_t serial = 0;
  };

  std::shared_ptr<quor::class_loader::ClassLoader> loaderForClass(const std::string& class_name,
                                                                 std::string& why);
  std::unique_ptr<quor::controller_interface::ControllerBase> createController(
      const std::string& class_name, std::shared_ptr<quor::class_loader::ClassLoader>& loader, std::string& why);
  static std::string stateWord(int state);
  static quor::hardware_interface::ControllerInfo infoOf(const Controller& c);

  std::string ns_;
  quor::hardware_interface::RobotHW* robot_hw_;
  std::string controller_file_;
  QUORYAML::Node root_;
  std::string file_error_;

  // Guards controllers_, loaders_ and the switch hand-over. The control
  // thread only ever try-locks it.
  mutable std::mutex mutex_;
  std::condition_variable switch_done_;
  std::vector<std::shared_ptr<Controller>> controllers_;
  uint64_t controllers_version_ = 0;
  std::map<std::string, std::shared_ptr<quor::class_loader::ClassLoader>> loaders_;
  std::map<std::string, std::string> failed_;  // name -> why its load failed
  bool switch_pending_ = false;
  SwitchRequest pending_;
  uint64_t switch_serial_ = 0;    // last requested
  uint64_t switch_applied_ = 0;   // last applied by update()
  bool shutting_down_ = false;

  // The control thread's own view of the controllers.
  std::vector<std::shared_ptr<Controller>> rt_controllers_;
  uint64_t rt_version_ = 0;

  std::shared_ptr<quor::SubscriberBase> list_srv_;
  std::shared_ptr<quor::SubscriberBase> switch_srv_;
};

}  // namespace controller_manager
}  // namespace quor
