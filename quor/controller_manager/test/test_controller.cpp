// Test plug-in "quortest::TestController" (libquortest_test_controller.so).
// Settings in its controller file entry:
//   marker_file: appends "<event> <name> <thread>" lines for init, starting,
//                stopping and destruction
//   fail_init:   true makes init fail
//   throw_after: update throws after that many updates (0: never)
// Each update writes, for every joint: q = number of updates since starting,
// kp = the update_rate read in starting, kd = the update_rate read in init.
#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "quor/class_loader/register_macro.h"
#include "quor/robot_common/robot_controller.h"

namespace quortest {

class TestController : public quor::robot_common::RobotController {
 public:
  ~TestController() override { mark("destroyed"); }

  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node& node) override {
    if (node["marker_file"]) marker_file_ = node["marker_file"].as<std::string>();
    if (node["throw_after"]) throw_after_ = node["throw_after"].as<int>();
    rate_in_init_ = hw->update_rate;
    mark("init");
    return !(node["fail_init"] && node["fail_init"].as<bool>());
  }

  void starting(const quor::Time&) override {
    rate_in_starting_ = robot_hw_->update_rate;
    updates_ = 0;
    mark("starting");
  }

  void stopping(const quor::Time&) override { mark("stopping"); }

  void update(const quor::Time&, const quor::Duration&) override {
    ++updates_;
    if (throw_after_ > 0 && updates_ > throw_after_) throw std::runtime_error("test controller gave up");
    auto state = robot_hw_->joint_state_buffer.readFromRT();
    quor::controller_msgs::JointCmd& cmd = *robot_hw_->joint_cmd;
    for (uint32_t i = 0; i < cmd.na && i < state->na; ++i) {
      cmd.q[i] = static_cast<float>(updates_);
      cmd.kp[i] = static_cast<float>(rate_in_starting_);
      cmd.kd[i] = static_cast<float>(rate_in_init_);
    }
  }

 private:
  void mark(const char* event) const {
    if (marker_file_.empty()) return;
    FILE* f = std::fopen(marker_file_.c_str(), "a");
    if (f == nullptr) return;
    char thread[32] = "";
    pthread_getname_np(pthread_self(), thread, sizeof(thread));
    std::fprintf(f, "%s %s %s\n", event, controller_name.c_str(), thread);
    std::fclose(f);
  }

  std::string marker_file_;
  int throw_after_ = 0;
  int updates_ = 0;
  double rate_in_init_ = 0.0;
  double rate_in_starting_ = 0.0;
};

}  // namespace quortest

QUOR_CLASS_LOADER_REGISTER_CLASS(quortest::TestController, quor::controller_interface::ControllerBase)
