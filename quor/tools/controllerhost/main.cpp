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
#include <vector>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "quor/controller_manager/controller_manager.h"
#include "quor/os/core.h"
#include "quor/os/param.h"
#include "quor/os/program_options.h"
#include "quor/os/publisher.h"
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
    QUOR_TRACE(quor::TRACE_ERROR, "Invalid update_rate %f in %s: must be at least 1 Hz", rate,
               controller_file_.c_str());
    return false;
  }
  update_rate_ = static_cast<int>(rate);
  return true;
}

// The controller the behaviour tree switches to for the emergency stop and
// every fault.
constexpr char kDampingController[] = "damping";

// One failed controller: reported on "/diagnostics_value" as "controllerhost"
// with the controller as frame_id, level ERROR.
struct Failure {
  std::string controller;
  std::string message;
};
std::vector<Failure> failures_;

// Loads every controller that the file names. One that fails is logged and
// reported, and the others are still loaded: a single unreadable policy file
// must not take damping (the emergency stop) away with it. False (logged)
// when the file itself cannot be read as a map of controllers, or when it
// names controllers and none of them loaded.
bool loadControllers(quor::controller_manager::ControllerManager& manager) {
  size_t named = 0, loaded = 0;
  bool damping_named = false;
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
      ++named;
      if (name == kDampingController) damping_named = true;
      std::string why;
      if (manager.loadController(name, &why)) {
        ++loaded;
        continue;
      }
      QUOR_TRACE(quor::TRACE_ERROR, "Load controller \"%s\" failed! %s", name.c_str(), why.c_str());
      failures_.push_back({name, "Load controller \"" + name + "\" failed: " + why});
    }
  } catch (const std::exception& e) {
    QUOR_TRACE(quor::TRACE_ERROR, "Load controllers failed: %s", e.what());
    return false;
  }
  if (named > 0 && loaded == 0) {
    QUOR_TRACE(quor::TRACE_ERROR, "No controller of %s could be loaded", controller_file_.c_str());
    return false;
  }
  if (!damping_named) {
    QUOR_TRACE(quor::TRACE_ERROR, "%s names no \"%s\" controller: the emergency stop cannot make the joints go soft",
               controller_file_.c_str(), kDampingController);
    failures_.push_back({kDampingController, controller_file_ + " names no \"damping\" controller: the "
                                             "emergency stop cannot make the joints go soft"});
  } else if (manager.getControllerState(kDampingController).empty()) {
    QUOR_TRACE(quor::TRACE_ERROR,
               "The \"%s\" controller did not load: the emergency stop cannot make the joints go soft",
               kDampingController);
  } else if (!failures_.empty()) {
    QUOR_TRACE(quor::TRACE_INFO, "\"%s\" loaded: the emergency stop works without the controllers that failed",
               kDampingController);
  }
  return true;
}

// Sends every failure (again): a program that joins later learns of it too.
void reportFailures(quor::Publisher& pub) {
  for (const Failure& f : failures_) {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.header.stamp = quor::Time::now();
    d.header.frame_id = f.controller;
    d.name = "controllerhost";
    d.level = 2;
    d.code = 1;
    d.message = f.message;
    pub.publish(d);
  }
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
    QUOR_TRACE(quor::TRACE_ERROR, "Controller file not exist: %s", controller_file_.c_str());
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

  // Failures stay visible: sent now and every 5 s while the host runs.
  auto failure_pub =
      std::make_unique<quor::Publisher>("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
  if (!failures_.empty()) {
    quor::nh()->advertise(*failure_pub, true, 50);
    reportFailures(*failure_pub);
  }

  // The start report, kept for late listeners: a new start (stamp) tells
  // the behaviour app that the host restarted and runs no controller, its
  // joints damped, so that what it reports follows what they do.
  auto start_pub = std::make_unique<quor::Publisher>("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
  quor::nh()->advertise(*start_pub, true, 50);
  {
    quor::diagnostic_msgs::DiagnosticValue d;
    d.header.stamp = quor::Time::now();
    d.name = "controllerhost";
    d.level = 0;
    d.code = 0;
    d.message = "started: no controller runs, the joints are damped";
    start_pub->publish(d);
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
  QUOR_TRACE(quor::TRACE_INFO, "Controller host running at %d Hz", update_rate_);

  for (int tick = 1; !exited_; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (tick % 10 == 0 && !failures_.empty()) reportFailures(*failure_pub);
  }
  // The loop leaves at the start of its next cycle; the manager and the
  // hardware must outlive it.
  while (!loop_left_) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  diag_sub.reset();
  start_pub.reset();
  failure_pub.reset();
  manager.reset();
  hardware.reset();
  quor::shutdown();
  return 0;
}
