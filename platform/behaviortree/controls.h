#pragma once
// The built-in node types that every factory knows.
#include <string>

#include "platform/behaviortree/script.h"
#include "platform/behaviortree/tree_node.h"

namespace BT {

// Ticks its children in order until one fails; a RUNNING child is resumed
// on the next tick without ticking the earlier children again.
class SequenceNode : public ControlNode {
 public:
  using ControlNode::ControlNode;
  void halt() override;

 protected:
  NodeStatus tick() override;

 private:
  size_t current_ = 0;
};

// Ticks its children in order until one succeeds; resumes a RUNNING child.
class FallbackNode : public ControlNode {
 public:
  using ControlNode::ControlNode;
  void halt() override;

 protected:
  NodeStatus tick() override;

 private:
  size_t current_ = 0;
};

class InverterNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override;
};

// Turns the child's FAILURE into SUCCESS.
class ForceSuccessNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override;
};

// Turns the child's SUCCESS into FAILURE.
class ForceFailureNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override;
};

class AlwaysSuccessNode : public SyncActionNode {
 public:
  using SyncActionNode::SyncActionNode;

 protected:
  NodeStatus tick() override { return NodeStatus::SUCCESS; }
};

class AlwaysFailureNode : public SyncActionNode {
 public:
  using SyncActionNode::SyncActionNode;

 protected:
  NodeStatus tick() override { return NodeStatus::FAILURE; }
};

// Runs its "code" port on the blackboard; SUCCESS.
class ScriptNode : public SyncActionNode {
 public:
  ScriptNode(const std::string& name, const NodeConfig& config);
  static PortsList providedPorts() { return {InputPort<std::string>("code")}; }

 protected:
  NodeStatus tick() override;

 private:
  Script script_;
};

// Runs its "code" port; SUCCESS when the value is true (non-zero, non-empty).
class ScriptCondition : public ConditionNode {
 public:
  ScriptCondition(const std::string& name, const NodeConfig& config);
  static PortsList providedPorts() { return {InputPort<std::string>("code")}; }

 protected:
  NodeStatus tick() override;

 private:
  Script script_;
};

}  // namespace BT
