#include "platform/behaviortree/factory.h"

#include <tinyxml2.h>

#include <algorithm>

namespace BT {

namespace {

const char* const kGenericTags[] = {"Action", "Condition", "Control", "Decorator"};

bool isGenericTag(const std::string& tag) {
  return std::find(std::begin(kGenericTags), std::end(kGenericTags), tag) != std::end(kGenericTags);
}

std::string where(const tinyxml2::XMLElement* e) { return " (line " + std::to_string(e->GetLineNum()) + ")"; }

// Attributes starting with '_' are pre- and post-conditions or remapping in
// other tree dialects; this engine does none of that, so a tree that uses
// them would silently change meaning: refuse them.
void refuseSpecialAttributes(const tinyxml2::XMLElement* e, const std::string& origin) {
  for (auto* a = e->FirstAttribute(); a; a = a->Next()) {
    if (a->Name()[0] == '_')
      throw RuntimeError("attribute \"" + std::string(a->Name()) + "\" of <" + e->Name() + "> is not supported in " +
                         origin + where(e));
  }
  for (auto* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) refuseSpecialAttributes(c, origin);
}

}  // namespace

// Tree definitions: each parsed document is kept while the factory lives.
struct BehaviorTreeFactory::Documents {
  std::vector<std::unique_ptr<tinyxml2::XMLDocument>> docs;
  std::map<std::string, const tinyxml2::XMLElement*> trees;
};

BehaviorTreeFactory::BehaviorTreeFactory() : docs_(std::make_unique<Documents>()) {
  registerNodeType<SequenceNode>("Sequence");
  registerNodeType<FallbackNode>("Fallback");
  registerNodeType<InverterNode>("Inverter");
  registerNodeType<ForceSuccessNode>("ForceSuccess");
  registerNodeType<ForceFailureNode>("ForceFailure");
  registerNodeType<AlwaysSuccessNode>("AlwaysSuccess");
  registerNodeType<AlwaysFailureNode>("AlwaysFailure");
  registerNodeType<ScriptNode>("Script");
  registerNodeType<ScriptCondition>("ScriptCondition");
}

BehaviorTreeFactory::~BehaviorTreeFactory() = default;

void BehaviorTreeFactory::registerBuilder(const TreeNodeManifest& manifest, const NodeBuilder& builder) {
  const std::string& id = manifest.registration_ID;
  if (id.empty()) throw LogicError("node type without ID");
  if (isGenericTag(id) || id == "BehaviorTree" || id == "root") throw LogicError("reserved node ID: " + id);
  if (builders_.count(id)) throw LogicError("node ID registered twice: " + id);
  builders_[id] = builder;
  manifests_[id] = manifest;
}

void BehaviorTreeFactory::registerBehaviorTreeFromFile(const std::string& path) {
  auto doc = std::make_unique<tinyxml2::XMLDocument>();
  if (doc->LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
    throw RuntimeError("cannot read tree file " + path + ": " + doc->ErrorStr());
  addDocument(std::move(doc), "tree file " + path);
}

void BehaviorTreeFactory::registerBehaviorTreeFromText(const std::string& xml) {
  auto doc = std::make_unique<tinyxml2::XMLDocument>();
  if (doc->Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS)
    throw RuntimeError(std::string("cannot parse tree text: ") + doc->ErrorStr());
  addDocument(std::move(doc), "tree text");
}

void BehaviorTreeFactory::addDocument(std::unique_ptr<tinyxml2::XMLDocument> doc, const std::string& origin) {
  std::map<std::string, const tinyxml2::XMLElement*> found;
  const tinyxml2::XMLElement* root = doc->RootElement();
  if (!root || std::string(root->Name()) != "root") throw RuntimeError(origin + " has no <root>");
  for (auto* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string tag = e->Name();
    // <include> would pull in trees this engine never reads; the node
    // model only describes ports and changes nothing.
    if (tag == "BehaviorTree") {
      refuseSpecialAttributes(e, origin);
    } else if (tag != "TreeNodesModel") {
      throw RuntimeError("<" + tag + "> is not supported in " + origin + where(e));
    }
  }
  for (auto* e = root->FirstChildElement("BehaviorTree"); e; e = e->NextSiblingElement("BehaviorTree")) {
    const char* id = e->Attribute("ID");
    if (!id || !*id) throw RuntimeError("<BehaviorTree> without ID in " + origin + where(e));
    if (docs_->trees.count(id) || found.count(id)) throw RuntimeError(std::string("tree ID defined twice: ") + id);
    found[id] = e;
  }
  if (found.empty()) throw RuntimeError(origin + " defines no <BehaviorTree>");
  docs_->trees.insert(found.begin(), found.end());
  docs_->docs.push_back(std::move(doc));
}

std::vector<std::string> BehaviorTreeFactory::registeredBehaviorTrees() const {
  std::vector<std::string> ids;
  for (const auto& t : docs_->trees) ids.push_back(t.first);
  return ids;
}

namespace {

struct Builder {
  const std::unordered_map<std::string, NodeBuilder>& builders;
  const std::map<std::string, TreeNodeManifest>& manifests;
  Tree& tree;
  std::vector<std::unique_ptr<TreeNode>>& nodes;
  const Blackboard::Ptr& blackboard;
  const std::shared_ptr<WakeUpSignal>& wake_up;

  TreeNode* build(const tinyxml2::XMLElement* e, const std::string& parent_path) {
    std::string id = e->Name();
    if (isGenericTag(id)) {
      const char* attr = e->Attribute("ID");
      if (!attr || !*attr) throw RuntimeError("<" + id + "> without ID" + where(e));
      id = attr;
    }
    auto b = builders.find(id);
    if (b == builders.end()) throw RuntimeError("unknown node ID: " + id + where(e));
    const TreeNodeManifest& manifest = manifests.at(id);
    const char* name_attr = e->Attribute("name");
    const std::string name = name_attr ? name_attr : id;

    NodeConfig config;
    config.blackboard = blackboard;
    config.wake_up = wake_up;
    config.path = parent_path + "/" + name;
    config.uid = static_cast<uint16_t>(nodes.size() + 1);
    for (auto* a = e->FirstAttribute(); a; a = a->Next()) {
      const std::string key = a->Name();
      if (key == "name" || key == "ID") continue;
      auto port = manifest.ports.find(key);
      if (port == manifest.ports.end())
        throw RuntimeError("node " + id + " has no port \"" + key + "\"" + where(e));
      if (port->second.direction != PortDirection::OUTPUT) config.input_ports[key] = a->Value();
      if (port->second.direction != PortDirection::INPUT) {
        if (!isBlackboardPointer(a->Value()))
          throw RuntimeError("output port \"" + key + "\" of " + id + " must name a {key}" + where(e));
        config.output_ports[key] = a->Value();
      }
    }

    const size_t index = nodes.size();
    nodes.emplace_back();  // keeps the parent before its children
    std::unique_ptr<TreeNode> node;
    try {
      node = b->second(name, config);  // a script's syntax error, for one
    } catch (const RuntimeError& error) {
      throw RuntimeError(error.what() + where(e));
    }
    node->setRegistrationID(id);
    TreeNode* raw = node.get();
    nodes[index] = std::move(node);

    std::vector<const tinyxml2::XMLElement*> children;
    for (auto* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) children.push_back(c);
    if (auto* control = dynamic_cast<ControlNode*>(raw)) {
      if (children.empty()) throw RuntimeError("control node " + id + " needs children" + where(e));
      for (auto* c : children) control->addChild(build(c, config.path));
    } else if (auto* decorator = dynamic_cast<DecoratorNode*>(raw)) {
      if (children.size() != 1) throw RuntimeError("decorator " + id + " needs exactly one child" + where(e));
      decorator->setChild(build(children[0], config.path));
    } else if (!children.empty()) {
      throw RuntimeError("leaf node " + id + " cannot have children" + where(e));
    }
    return raw;
  }
};

}  // namespace

Tree BehaviorTreeFactory::createTree(const std::string& tree_id, Blackboard::Ptr blackboard) {
  auto t = docs_->trees.find(tree_id);
  if (t == docs_->trees.end()) throw RuntimeError("unknown tree ID: " + tree_id);
  const tinyxml2::XMLElement* top = t->second->FirstChildElement();
  if (!top || top->NextSiblingElement())
    throw RuntimeError("tree " + tree_id + " must hold exactly one root node" + where(t->second));
  if (!blackboard) blackboard = Blackboard::create();
  Tree tree;
  tree.blackboard_ = blackboard;
  tree.wake_up_ = std::make_shared<WakeUpSignal>();
  Builder builder{builders_, manifests_, tree, tree.nodes_, blackboard, tree.wake_up_};
  builder.build(top, tree_id);
  return tree;
}

// ---- Tree ------------------------------------------------------------------

Tree::Tree() = default;
Tree::~Tree() {
  if (rootNode()) {
    try {
      haltTree();
    } catch (...) {
    }
  }
  // Children go before their parents.
  while (!nodes_.empty()) nodes_.pop_back();
}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    while (!nodes_.empty()) nodes_.pop_back();
    nodes_ = std::move(other.nodes_);
    blackboard_ = std::move(other.blackboard_);
    wake_up_ = std::move(other.wake_up_);
  }
  return *this;
}

NodeStatus Tree::tickOnce() {
  TreeNode* root = rootNode();
  if (!root) throw RuntimeError("empty tree");
  return root->executeTick();
}

NodeStatus Tree::tickWhileRunning(std::chrono::milliseconds sleep_time) {
  NodeStatus status = tickOnce();
  while (status == NodeStatus::RUNNING) {
    wake_up_->waitFor(sleep_time);
    status = tickOnce();
  }
  return status;
}

void Tree::haltTree() {
  if (TreeNode* root = rootNode()) root->halt();
}

}  // namespace BT
