#pragma once
// Nodes of a behaviour tree: statuses, ports, the node base and the leaf,
// control and decorator bases that node types derive from.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/behaviortree/blackboard.h"

namespace BT {

enum class NodeStatus { IDLE = 0, RUNNING, SUCCESS, FAILURE, SKIPPED };
enum class NodeType { UNDEFINED = 0, ACTION, CONDITION, CONTROL, DECORATOR };
enum class PortDirection { INPUT, OUTPUT };

const char* toStr(NodeStatus status);

struct PortInfo {
  PortDirection direction = PortDirection::INPUT;
  std::string type_name;
  std::string description;
};
using PortsList = std::map<std::string, PortInfo>;

template <class T>
std::pair<std::string, PortInfo> InputPort(const std::string& name, const std::string& description = "") {
  return {name, PortInfo{PortDirection::INPUT, typeid(T).name(), description}};
}
template <class T>
std::pair<std::string, PortInfo> OutputPort(const std::string& name, const std::string& description = "") {
  return {name, PortInfo{PortDirection::OUTPUT, typeid(T).name(), description}};
}

// Lets a running tree's wait end early when a node has news.
class WakeUpSignal {
 public:
  void emit();
  // true when signalled (the signal is consumed), false after the time-out.
  bool waitFor(std::chrono::microseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool ready_ = false;
};

// What a node gets from the tree file: its blackboard and the value of each
// port attribute ("{key}" names a blackboard entry, anything else is a literal).
struct NodeConfig {
  Blackboard::Ptr blackboard;
  std::map<std::string, std::string> input_ports;
  std::map<std::string, std::string> output_ports;
  std::shared_ptr<WakeUpSignal> wake_up;
  std::string path;
  uint16_t uid = 0;
};
using NodeConfiguration = NodeConfig;

// Outcome of a port access; converts to true on success.
struct Result {
  bool ok = true;
  std::string error;
  explicit operator bool() const { return ok; }
};

// "{key}" -> key; false for a literal.
bool isBlackboardPointer(const std::string& text, std::string* key = nullptr);

namespace detail {
template <class T>
bool convertFromString(const std::string& text, T& out) {
  if constexpr (std::is_same<T, std::string>::value) {
    out = text;
    return true;
  } else if constexpr (std::is_same<T, bool>::value) {
    if (text == "true" || text == "1") out = true;
    else if (text == "false" || text == "0") out = false;
    else return false;
    return true;
  } else {
    std::istringstream in(text);
    T value{};
    in >> value;
    if (in.fail() || !(in >> std::ws).eof()) return false;
    out = value;
    return true;
  }
}
}  // namespace detail

class TreeNode {
 public:
  TreeNode(std::string name, NodeConfig config);
  virtual ~TreeNode();
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // Ticks the node and records its status.
  virtual NodeStatus executeTick();
  virtual NodeType type() const = 0;

 protected:
  virtual NodeStatus tick() = 0;

 public:
  // Stops a RUNNING node; the default only resets the status.
  virtual void halt();

  const std::string& name() const { return name_; }
  NodeStatus status() const;
  const NodeConfig& config() const { return config_; }
  NodeConfig& config() { return config_; }
  // ID under which the node type was registered.
  const std::string& registrationName() const { return registration_id_; }
  void setRegistrationID(const std::string& id) { registration_id_ = id; }
  void resetStatus();
  void emitWakeUpSignal();

  template <class T>
  Result getInput(const std::string& key, T& destination) const {
    auto it = config_.input_ports.find(key);
    if (it == config_.input_ports.end()) return {false, "input port [" + key + "] not set"};
    std::string bb_key;
    if (!isBlackboardPointer(it->second, &bb_key)) {
      if (!detail::convertFromString(it->second, destination))
        return {false, "input port [" + key + "] cannot convert \"" + it->second + "\""};
      return {};
    }
    if (!config_.blackboard) return {false, "no blackboard"};
    try {
      if (!config_.blackboard->get(bb_key, destination)) return {false, "blackboard entry [" + bb_key + "] not found"};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
    return {};
  }

  template <class T>
  Result setOutput(const std::string& key, const T& value) {
    auto it = config_.output_ports.find(key);
    if (it == config_.output_ports.end()) return {false, "output port [" + key + "] not set"};
    std::string bb_key;
    if (!isBlackboardPointer(it->second, &bb_key)) return {false, "output port [" + key + "] is no blackboard entry"};
    if (!config_.blackboard) return {false, "no blackboard"};
    try {
      config_.blackboard->set(bb_key, value);
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
    return {};
  }

 protected:
  void setStatus(NodeStatus status);

 private:
  std::string name_;
  NodeConfig config_;
  std::string registration_id_;
  mutable std::mutex status_mutex_;
  NodeStatus status_ = NodeStatus::IDLE;
};

// ---- leaves ----------------------------------------------------------------

class LeafNode : public TreeNode {
 public:
  using TreeNode::TreeNode;
};

class ActionNodeBase : public LeafNode {
 public:
  using LeafNode::LeafNode;
  NodeType type() const override { return NodeType::ACTION; }
};

// One tick runs to the end: SUCCESS or FAILURE, never RUNNING.
class SyncActionNode : public ActionNodeBase {
 public:
  using ActionNodeBase::ActionNodeBase;
  NodeStatus executeTick() override;
};

// A longer action: onStart on the first tick, onRunning on the next ones
// while it answers RUNNING, onHalted when stopped from outside.
class StatefulActionNode : public ActionNodeBase {
 public:
  using ActionNodeBase::ActionNodeBase;
  virtual NodeStatus onStart() = 0;
  virtual NodeStatus onRunning() = 0;
  virtual void onHalted() = 0;
  void halt() override;

 protected:
  NodeStatus tick() override;
};

class ConditionNode : public LeafNode {
 public:
  using LeafNode::LeafNode;
  NodeType type() const override { return NodeType::CONDITION; }
};

// ---- inner nodes -----------------------------------------------------------

class ControlNode : public TreeNode {
 public:
  using TreeNode::TreeNode;
  NodeType type() const override { return NodeType::CONTROL; }
  void addChild(TreeNode* child) { children_.push_back(child); }
  const std::vector<TreeNode*>& children() const { return children_; }
  void halt() override;
  void haltChildren();
  void haltChild(size_t i);

 protected:
  std::vector<TreeNode*> children_;
};

class DecoratorNode : public TreeNode {
 public:
  using TreeNode::TreeNode;
  NodeType type() const override { return NodeType::DECORATOR; }
  void setChild(TreeNode* child) { child_ = child; }
  TreeNode* child() const { return child_; }
  void halt() override;
  void haltChild();

 protected:
  TreeNode* child_ = nullptr;
};

}  // namespace BT
