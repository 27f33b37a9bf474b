// controllerhost: runs the robot's controller plug-ins in a fixed-rate
// read/update/write loop against topic-fed joint state and IMU data.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "platform/quorcontrol/controller_manager.h"
#include "quor/os/core.h"
#include "quor/os/param.h"
#include "quor/os/program_options.h"
#include "quor/os/subscriber.h"
#include "quor/tools/controllerhost/control_loop.h"
#include "quor/tools/controllerhost/robot_hardware.h"
#include "quor/tools/controllerhost/yaml_member.h"
#include "robotkit/diag_window.h"

namespace {

std::string controller_file_;
int update_rate_ = 500;
int cpu_affinity_ = -1;
std::string prefix_ = "/";
std::string topic_imu_;
std::string topic_jointstate_;
std::string topic_jointcmd_;
std::atomic<bool> exited_{false};
std::atomic<bool> loop_left_{false};

#define HOST_LOG(level, ...) quor::mtrace((level), __FILE__, __LINE__, __func__, true, __VA_ARGS__)
constexpr int kError = 8;
constexpr int kInfo = 2;

void sleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The EtherCAT back-end reporting an error means the robot's joints are not
// under control: end the process; the launcher starts it again.
void watchdog(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg) {
  if (msg->name == "ethercat" && msg->level == 2) {
    exited_ = true;
    std::abort();
  }
}

// Reads the controller file's settings; false (logged) when they are unusable.
bool readSettings() {
  quor::Param param(controller_file_);
  double rate = 500.0;
  param.get("update_rate", rate);
  param.get("cpu_affinity", cpu_affinity_);
  param.get("namespace", prefix_);
  param.get("topic_imu", topic_imu_);
  param.get("topic_jointstate", topic_jointstate_);
  param.get("topic_jointcmd", topic_jointcmd_);
  // Below 1 Hz (or not a number) the loop could not run at all.
  if (!(rate >= 1.0) || rate >= static_cast<double>(INT_MAX)) {
    HOST_LOG(kError, "Invalid update_rate %f in %s: must be at least 1 Hz", rate, controller_file_.c_str());
    return false;
  }
  update_rate_ = static_cast<int>(rate);
  return true;
}

// Loads every controller that the file names; false (logged) on the first
// failure.
bool loadControllers(quor::controller_manager::ControllerManager& manager) {
  try {
    QUORYAML::Node root = QUORYAML::LoadFile(controller_file_);
    QUORYAML::Node controllers =
        quor::controllerhost::hasMember(root, "quorcontrollers") ? root["quorcontrollers"] : root;
    if (controllers.IsSequence()) {
      throw std::runtime_error("the controllers must be a map of names, not a sequence");
    }
    if (!controllers.IsMap()) return true;  // empty file or a scalar: nothing to load
    for (auto it = controllers.begin(); it != controllers.end(); ++it) {
      if (!it->first.IsScalar()) throw std::runtime_error("a controller name is not a scalar");
      const std::string name = it->first.as<std::string>();
      if (!manager.loadController(name)) {
        HOST_LOG(kError, "Load controller \"%s\" failed!", name.c_str());
        return false;
      }
    }
  } catch (const std::exception& e) {
    HOST_LOG(kError, "Load controllers failed: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace po = quor::program_options;
  const char* env_file = std::getenv("QUOR_CONTROLLER_FILE");
  if (env_file != nullptr && *env_file != '\0') controller_file_ = env_file;

  po::options_description desc = {
      {'h', "help", nullptr, nullptr, "Show help message."},
      {'f', "file", &controller_file_, po::option_value::parse_string,
       "Specify the quor::controller_interface::RobotController to load."},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << "controllerhost: " << e.what() << "\n" << desc << std::endl;
    return 1;
  }
  if (vm.count("help")) {
    std::cout << desc << std::endl;
    return 0;
  }

  if (!controller_file_.empty() && controller_file_[0] != '/') {
    controller_file_ = quor::path::etc() + "/" + controller_file_;
  }
  std::error_code ec;
  if (controller_file_.empty() || !std::filesystem::exists(controller_file_, ec)) {
    HOST_LOG(kError, "Controller file not exist: %s", controller_file_.c_str());
    sleepOneSecond();
    return 1;
  }
  if (!readSettings()) {
    sleepOneSecond();
    return 1;
  }
  if (cpu_affinity_ >= 0) setenv("QUOR_SCHED_CPU", std::to_string(cpu_affinity_).c_str(), 1);

  quor::init("quorcontrollerhost", [] { exited_ = true; }, 0, "127.0.0.1", true);

  std::string ns;
  if (prefix_ != "/") ns = prefix_.empty() || prefix_[0] == '/' ? prefix_ : "/" + prefix_;

  auto hardware =
      std::make_unique<quor::controllerhost::RobotHardware>(topic_imu_, topic_jointstate_, topic_jointcmd_);
  auto manager = std::make_unique<quor::controller_manager::ControllerManager>(ns, hardware.get(), controller_file_);

  if (!loadControllers(*manager)) {
    sleepOneSecond();
    manager.reset();
    hardware.reset();
    quor::shutdown();
    return 1;
  }

  robotkit::DiagWindow window(&watchdog);
  auto diag_sub = std::make_shared<quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue>>(
      "/diagnostics_value", window);
  quor::nh()->subscribe(*diag_sub, true, true, -1);

  quor::controller_manager::ControllerManager* mgr = manager.get();
  quor::controllerhost::RobotHardware* hw = hardware.get();
  std::thread([hw, mgr] {
    quor::controllerhost::controlLoop(*hw, *mgr, update_rate_, cpu_affinity_, exited_);
    loop_left_ = true;
  }).detach();
  HOST_LOG(kInfo, "Controller host running at %d Hz", update_rate_);

  while (!exited_) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The loop leaves at the start of its next cycle; the manager and the
  // hardware must outlive it.
  while (!loop_left_) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  diag_sub.reset();
  manager.reset();
  hardware.reset();
  quor::shutdown();
  return 0;
}
