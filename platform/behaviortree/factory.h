#pragma once
// Node type registry, tree definitions read from XML (tinyxml2) and the
// instantiated tree.
//
// Tree file:
//   <root BTCPP_format="4" main_tree_to_execute="MainTree">
//     <BehaviorTree ID="MainTree"> one node </BehaviorTree>
//   </root>
// A node element is named after its registered ID (or is <Action ID="...">,
// <Condition ID="...">, <Control ID="...">, <Decorator ID="...">); its
// attributes are "name" and the ports of its type ("{key}" for a blackboard
// entry). Controls take one or more children, decorators exactly one,
// leaves none.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/behaviortree/controls.h"
#include "platform/behaviortree/tree_node.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace BT {

struct TreeNodeManifest {
  NodeType type = NodeType::UNDEFINED;
  std::string registration_ID;
  PortsList ports;
};

using NodeBuilder = std::function<std::unique_ptr<TreeNode>(const std::string& name, const NodeConfig& config)>;

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;

  // Ticks the root once.
  NodeStatus tickOnce();
  // Ticks the root until it answers anything but RUNNING, waiting up to
  // `sleep_time` between ticks (less when a node emits a wake-up signal).
  NodeStatus tickWhileRunning(std::chrono::milliseconds sleep_time = std::chrono::milliseconds(10));
  void haltTree();

  TreeNode* rootNode() const { return nodes_.empty() ? nullptr : nodes_.front().get(); }
  const Blackboard::Ptr& rootBlackboard() const { return blackboard_; }

 private:
  friend class BehaviorTreeFactory;
  std::vector<std::unique_ptr<TreeNode>> nodes_;  // root first
  Blackboard::Ptr blackboard_;
  std::shared_ptr<WakeUpSignal> wake_up_;
};

class BehaviorTreeFactory {
 public:
  // Knows the built-in types: Sequence, Fallback, Inverter, ForceSuccess,
  // ForceFailure, AlwaysSuccess, AlwaysFailure, Script, ScriptCondition.
  BehaviorTreeFactory();
  ~BehaviorTreeFactory();
  BehaviorTreeFactory(const BehaviorTreeFactory&) = delete;
  BehaviorTreeFactory& operator=(const BehaviorTreeFactory&) = delete;

  // Throws LogicError when the ID is taken.
  void registerBuilder(const TreeNodeManifest& manifest, const NodeBuilder& builder);

  // T is built as T(name, config, args...); its ports come from
  // T::providedPorts() when it has one.
  template <class T, class... Args>
  void registerNodeType(const std::string& id, Args... args) {
    static_assert(std::is_base_of<TreeNode, T>::value, "node types derive from BT::TreeNode");
    TreeNodeManifest manifest;
    manifest.type = typeOf<T>();
    manifest.registration_ID = id;
    if constexpr (HasPorts<T>::value) manifest.ports = T::providedPorts();
    registerBuilder(manifest, [args...](const std::string& name, const NodeConfig& config) {
      return std::unique_ptr<TreeNode>(new T(name, config, args...));
    });
  }

  // Reads every <BehaviorTree> of the document; throws RuntimeError for a
  // missing or malformed file and for an ID defined twice.
  void registerBehaviorTreeFromFile(const std::string& path);
  void registerBehaviorTreeFromText(const std::string& xml);
  // IDs of the known tree definitions, sorted.
  std::vector<std::string> registeredBehaviorTrees() const;
  const std::map<std::string, TreeNodeManifest>& manifests() const { return manifests_; }

  // Builds the tree `tree_id` on `blackboard`; throws RuntimeError for an
  // unknown tree or node ID, a wrong child count or an unknown attribute.
  Tree createTree(const std::string& tree_id, Blackboard::Ptr blackboard = Blackboard::create());

 private:
  template <class T, class = void>
  struct HasPorts : std::false_type {};
  template <class T>
  struct HasPorts<T, std::void_t<decltype(T::providedPorts())>> : std::true_type {};

  template <class T>
  static NodeType typeOf() {
    if (std::is_base_of<ActionNodeBase, T>::value) return NodeType::ACTION;
    if (std::is_base_of<ConditionNode, T>::value) return NodeType::CONDITION;
    if (std::is_base_of<ControlNode, T>::value) return NodeType::CONTROL;
    if (std::is_base_of<DecoratorNode, T>::value) return NodeType::DECORATOR;
    return NodeType::UNDEFINED;
  }

  struct Documents;
  void addDocument(std::unique_ptr<tinyxml2::XMLDocument> doc, const std::string& origin);
  std::unique_ptr<Documents> docs_;
  std::unordered_map<std::string, NodeBuilder> builders_;
  std::map<std::string, TreeNodeManifest> manifests_;
};

}  // namespace BT
