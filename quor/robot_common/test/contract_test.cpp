#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/class_loader/class_loader_core.h"
#include "quor/class_loader/register_macro.h"
#include "quor/robot_common/robot_controller.h"

namespace {

using quor::hardware_interface::ControllerInfo;
using quor::hardware_interface::InterfaceResources;

struct Calls {
  int init2 = 0;
  int init3 = 0;
};

class Probe : public quor::robot_common::RobotController {
 public:
  Probe(bool ok2 = true, bool ok3 = true) : ok2_(ok2), ok3_(ok3) {}
  bool init(quor::robot_common::RobotHW* hw, QUORYAML::Node&) override {
    ++calls.init2;
    seen_in_init = robot_hw_;
    return ok2_;
  }
  bool init(quor::robot_common::RobotHW*, QUORYAML::Node&, QUORYAML::Node&) override {
    ++calls.init3;
    return ok3_;
  }
  void update(const quor::Time&, const quor::Duration&) override {}
  quor::robot_common::RobotHW* hw() const { return robot_hw_; }

  Calls calls;
  quor::robot_common::RobotHW* seen_in_init = nullptr;

 private:
  bool ok2_, ok3_;
};

class Plain : public quor::robot_common::RobotController {
 public:
  void update(const quor::Time&, const quor::Duration&) override {}
};

}  // namespace

QUOR_CLASS_LOADER_REGISTER_CLASS(Plain, quor::controller_interface::ControllerBase)

namespace {

bool initRequest(quor::controller_interface::ControllerBase& c, quor::hardware_interface::RobotHW* hw,
                 std::string* log) {
  QUORYAML::Node root, node;
  std::vector<InterfaceResources> claimed;
  testing::internal::CaptureStderr();
  bool ok = c.initRequest(hw, root, node, claimed);
  *log = testing::internal::GetCapturedStderr();
  return ok;
}

TEST(RobotController, FreshControllerIsConstructedWithoutName) {
  std::unique_ptr<quor::controller_interface::ControllerBase> c(
      quor::class_loader::class_loader_private::createInstance<quor::controller_interface::ControllerBase>(
          "Plain"));
  EXPECT_EQ(c->state, quor::controller_interface::ControllerBase::CONSTRUCTED);
  EXPECT_EQ(c->state, 0);
  EXPECT_TRUE(c->controller_name.empty());
}

TEST(RobotController, InitRequestOutcomes) {
  struct Case {
    bool ok2, ok3;
    bool result;
    int init3_calls;
    int state;
  } cases[] = {
      {true, true, true, 1, 1},
      {false, true, false, 0, 0},  // the three-argument init is not called
      {true, false, false, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "init2 " << k.ok2 << " init3 " << k.ok3);
    quor::robot_common::RobotHW hw;
    Probe c(k.ok2, k.ok3);
    std::string log;
    EXPECT_EQ(initRequest(c, &hw, &log), k.result);
    EXPECT_EQ(c.calls.init2, 1);
    EXPECT_EQ(c.calls.init3, k.init3_calls);
    EXPECT_EQ(c.state, k.state);
    EXPECT_EQ(c.seen_in_init, &hw);  // stored before init runs
    EXPECT_EQ(log.find("Controller initialization failed") != std::string::npos, !k.result) << log;
  }
}

TEST(RobotController, SecondInitRequestIsRefused) {
  quor::robot_common::RobotHW hw;
  Probe c;
  std::string log;
  ASSERT_TRUE(initRequest(c, &hw, &log));
  EXPECT_FALSE(initRequest(c, &hw, &log));
  EXPECT_NE(log.find("Controller construction failed"), std::string::npos) << log;
  EXPECT_EQ(c.calls.init2, 1);
  EXPECT_EQ(c.state, 1);
}

TEST(RobotController, HardwareOfAnotherKindFailsInitialisation) {
  quor::hardware_interface::RobotHW bare;
  Probe c;
  std::string log;
  EXPECT_FALSE(initRequest(c, &bare, &log));
  EXPECT_EQ(c.calls.init2, 0);
  EXPECT_EQ(c.state, 0);
  EXPECT_NE(log.find("Controller initialization failed"), std::string::npos) << log;
}

ControllerInfo claim(const std::string& name, const std::vector<std::string>& resources) {
  ControllerInfo info;
  info.name = name;
  InterfaceResources r;
  r.hardware_interface = "joints";
  r.resources.insert(resources.begin(), resources.end());
  info.claimed_resources.push_back(r);
  return info;
}

TEST(RobotHW, CheckForConflict) {
  struct Case {
    const char* what;
    std::list<ControllerInfo> info;
    bool conflict;
    std::vector<std::string> lines;
  } cases[] = {
      {"shared resource", {claim("a", {"knee"}), claim("b", {"knee"})}, true,
       {"Resource conflict on [knee].  Controllers = [a, b, ]"}},
      {"disjoint", {claim("a", {"knee"}), claim("b", {"hip"})}, false, {}},
      {"nothing claimed", {ControllerInfo(), ControllerInfo()}, false, {}},
      {"two resources", {claim("a", {"knee", "hip"}), claim("b", {"hip", "knee"}), claim("c", {"hip"})}, true,
       {"Resource conflict on [hip].  Controllers = [a, b, c, ]",
        "Resource conflict on [knee].  Controllers = [a, b, ]"}},
  };
  quor::hardware_interface::RobotHW hw;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw.checkForConflict(k.info), k.conflict);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t pos = 0;
    for (const std::string& line : k.lines) {
      size_t at = log.find(line, pos);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice: " << log;
      pos = at + line.size();  // resource-name order
    }
    if (k.lines.empty()) {
      EXPECT_EQ(log.find("Resource conflict"), std::string::npos) << log;
    }
  }
}

TEST(RobotHW, Defaults) {
  quor::hardware_interface::RobotHW hw;
  QUORYAML::Node a, b;
  std::list<ControllerInfo> none;
  EXPECT_TRUE(hw.init(a, b));
  EXPECT_TRUE(hw.prepareSwitch(none, none));
  hw.doSwitch(none, none);
  EXPECT_EQ(static_cast<int>(hw.switchResult()), 0);
  EXPECT_EQ(static_cast<int>(hw.switchResult(ControllerInfo())), 0);
  hw.read(quor::Time(), quor::Duration());
  hw.write(quor::Time(), quor::Duration());
  EXPECT_TRUE(hw.getNames().empty());

  quor::robot_common::RobotHW robot;
  EXPECT_EQ(robot.update_rate, 500.0);
  ASSERT_NE(robot.joint_cmd, nullptr);
  EXPECT_EQ(robot.joint_cmd->na, 0u);
  EXPECT_TRUE(robot.joint_cmd->q.empty());
  EXPECT_EQ(robot.joint_state_buffer.readFromRT()->na, 0u);
  EXPECT_EQ(robot.imu_buffer.readFromRT()->quat[0], 0.0);
}

}  // namespace
