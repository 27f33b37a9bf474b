#include "quor/tools/controllerhost/robot_hardware.h"

#include <gtest/gtest.h>

#include "quor/tools/controllerhost/yaml_member.h"

namespace {

using quor::controller_msgs::JointState;
using quor::controllerhost::RobotHardware;

std::shared_ptr<const JointState> state(uint32_t na, size_t q, size_t v, size_t tau) {
  auto s = std::make_shared<JointState>();
  s->na = na;
  s->q.assign(q, 1.f);
  s->v.assign(v, 1.f);
  s->tau.assign(tau, 1.f);
  return s;
}
std::shared_ptr<const JointState> state(uint32_t na) { return state(na, na, na, na); }

const quor::Duration kPeriod(0, 100000000);

// What the host sends before a controller writes: damping, never zero gains.
void expectDampingCommand(const quor::controller_msgs::JointCmd& cmd, uint32_t na) {
  EXPECT_EQ(cmd.na, na);
  for (const auto* a : {&cmd.q, &cmd.v, &cmd.tau, &cmd.kp}) {
    EXPECT_EQ(*a, std::vector<float>(na, 0.f));
  }
  EXPECT_EQ(cmd.kd, std::vector<float>(na, 6.0f));
  EXPECT_EQ(cmd.mode, std::vector<uint8_t>(na, 0));
}

TEST(RobotHardware, NoJointStateLeavesTheCommandEmpty) {
  RobotHardware hw("", "", "");
  hw.read(quor::Time(), kPeriod);
  expectDampingCommand(*hw.joint_cmd, 0);
  hw.write(quor::Time(), kPeriod);  // no publisher: nothing happens
  EXPECT_EQ(hw.joint_cmd->header.seq, 0u);
}

TEST(RobotHardware, JointCountShapesTheCommand) {
  RobotHardware hw("", "", "");
  hw.joint_state_buffer.writeNonRT(state(6));
  hw.read(quor::Time(), kPeriod);
  expectDampingCommand(*hw.joint_cmd, 6);

  // A controller's values survive states with the same count.
  hw.joint_cmd->q[2] = 0.5f;
  hw.joint_cmd->names = {"a"};
  hw.joint_state_buffer.writeNonRT(state(6));
  hw.read(quor::Time(), kPeriod);
  EXPECT_EQ(hw.joint_cmd->q[2], 0.5f);

  // A count of 0 never changes the command.
  hw.joint_state_buffer.writeNonRT(state(0));
  hw.read(quor::Time(), kPeriod);
  EXPECT_EQ(hw.joint_cmd->na, 6u);
  EXPECT_EQ(hw.joint_cmd->q[2], 0.5f);

  // A new count resets every array; names stay.
  hw.joint_state_buffer.writeNonRT(state(8));
  hw.read(quor::Time(), kPeriod);
  expectDampingCommand(*hw.joint_cmd, 8);
  EXPECT_EQ(hw.joint_cmd->names, std::vector<std::string>{"a"});
}

TEST(RobotHardware, MalformedJointStateDoesNotResize) {
  struct Case {
    uint32_t na;
    size_t q, v, tau;
    bool malformed;
  } cases[] = {
      {6, 6, 6, 6, false}, {6, 8, 7, 6, false}, {0, 0, 0, 0, false},
      {6, 5, 6, 6, true},  {6, 6, 0, 6, true},  {6, 6, 6, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.na << " " << c.q << " " << c.v << " " << c.tau);
    auto s = state(c.na, c.q, c.v, c.tau);
    EXPECT_EQ(RobotHardware::malformed(*s), c.malformed);
    RobotHardware hw("", "", "");
    hw.joint_state_buffer.writeNonRT(state(4));
    hw.read(quor::Time(), kPeriod);
    hw.joint_state_buffer.writeNonRT(s);
    hw.read(quor::Time(), kPeriod);
    EXPECT_EQ(hw.joint_cmd->na, c.malformed || c.na == 0 ? 4u : c.na);
  }
}

TEST(RobotHardware, UpdateRateStartsAt500) {
  RobotHardware hw("", "", "");
  EXPECT_EQ(hw.update_rate, 500.0);
}

TEST(HasMember, Table) {
  struct Case {
    const char* yaml;
    const char* key;
    int expect;  // 1 true, 0 false, -1 throws
  } cases[] = {
      {"a: 1\nquorcontrollers: {}\n", "quorcontrollers", 1},
      {"a: 1\n", "quorcontrollers", 0},
      {"", "a", 0},
      {"~", "a", 0},
      {"just text", "a", 0},
      {"[a, b]", "a", -1},
      {"? [x]\n: 1\n", "a", -1},
      {"1: x\n", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    QUORYAML::Node node = QUORYAML::Load(c.yaml);
    if (c.expect < 0) {
      EXPECT_THROW(quor::controllerhost::hasMember(node, c.key), QUORYAML::Exception);
    } else {
      EXPECT_EQ(quor::controllerhost::hasMember(node, c.key), c.expect == 1);
    }
  }
  EXPECT_FALSE(quor::controllerhost::hasMember(QUORYAML::Node(), "a"));
}

}  // namespace
