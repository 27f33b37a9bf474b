#include "platform/behaviortree/tree_node.h"

#include "platform/behaviortree/controls.h"

namespace BT {

// ---- Blackboard ------------------------------------------------------------

bool Blackboard::has(const std::string& key) const {
  std::any unused;
  return getAny(key, unused);
}

bool Blackboard::getAny(const std::string& key, std::any& value) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      value = it->second;
      return true;
    }
  }
  return parent_ && parent_->getAny(key, value);
}

void Blackboard::setAny(const std::string& key, const std::any& value) {
  if (!value.has_value()) throw LogicError("blackboard entry [" + key + "] set to nothing");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() && !(parent_ && parent_->has(key))) {
      entries_.emplace(key, value);
      return;
    }
    if (it != entries_.end()) {
      if (it->second.type() != value.type())
        throw LogicError("blackboard entry [" + key + "] cannot change its type");
      it->second = value;
      return;
    }
  }
  parent_->setAny(key, value);
}

// ---- helpers ---------------------------------------------------------------

const char* toStr(NodeStatus status) {
  switch (status) {
    case NodeStatus::IDLE: return "IDLE";
    case NodeStatus::RUNNING: return "RUNNING";
    case NodeStatus::SUCCESS: return "SUCCESS";
    case NodeStatus::FAILURE: return "FAILURE";
    case NodeStatus::SKIPPED: return "SKIPPED";
  }
  return "UNKNOWN";
}

bool isBlackboardPointer(const std::string& text, std::string* key) {
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return false;
  if (key) *key = text.substr(1, text.size() - 2);
  return true;
}

void WakeUpSignal::emit() {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = true;
  cond_.notify_all();
}

bool WakeUpSignal::waitFor(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool signalled = cond_.wait_for(lock, timeout, [this] { return ready_; });
  ready_ = false;
  return signalled;
}

// ---- TreeNode --------------------------------------------------------------

TreeNode::TreeNode(std::string name, NodeConfig config) : name_(std::move(name)), config_(std::move(config)) {}
TreeNode::~TreeNode() = default;

NodeStatus TreeNode::executeTick() {
  const NodeStatus status = tick();
  setStatus(status);
  return status;
}

void TreeNode::halt() { resetStatus(); }

NodeStatus TreeNode::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void TreeNode::setStatus(NodeStatus status) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_ = status;
}

void TreeNode::resetStatus() { setStatus(NodeStatus::IDLE); }

void TreeNode::emitWakeUpSignal() {
  if (config_.wake_up) config_.wake_up->emit();
}

NodeStatus SyncActionNode::executeTick() {
  const NodeStatus status = ActionNodeBase::executeTick();
  if (status == NodeStatus::RUNNING) throw LogicError("SyncActionNode [" + name() + "] answered RUNNING");
  return status;
}

NodeStatus StatefulActionNode::tick() {
  const NodeStatus previous = status();
  const NodeStatus next = previous == NodeStatus::RUNNING ? onRunning() : onStart();
  if (next == NodeStatus::IDLE) throw LogicError("StatefulActionNode [" + name() + "] answered IDLE");
  return next;
}

void StatefulActionNode::halt() {
  if (status() == NodeStatus::RUNNING) onHalted();
  resetStatus();
}

void ControlNode::halt() {
  haltChildren();
  resetStatus();
}

void ControlNode::haltChildren() {
  for (size_t i = 0; i < children_.size(); ++i) haltChild(i);
}

// Halting is cheap for an idle node and also clears the position that a
// control node keeps when a tick was cut short by an exception.
void ControlNode::haltChild(size_t i) {
  TreeNode* child = children_.at(i);
  child->halt();
  child->resetStatus();
}

void DecoratorNode::halt() {
  haltChild();
  resetStatus();
}

void DecoratorNode::haltChild() {
  if (!child_) return;
  child_->halt();
  child_->resetStatus();
}

// ---- built-in nodes --------------------------------------------------------

NodeStatus SequenceNode::tick() {
  while (current_ < children_.size()) {
    const NodeStatus s = children_[current_]->executeTick();
    if (s == NodeStatus::RUNNING) return s;
    if (s == NodeStatus::FAILURE) {
      haltChildren();
      current_ = 0;
      return s;
    }
    ++current_;  // SUCCESS or SKIPPED
  }
  haltChildren();
  current_ = 0;
  return NodeStatus::SUCCESS;
}

void SequenceNode::halt() {
  current_ = 0;
  ControlNode::halt();
}

NodeStatus FallbackNode::tick() {
  while (current_ < children_.size()) {
    const NodeStatus s = children_[current_]->executeTick();
    if (s == NodeStatus::RUNNING) return s;
    if (s == NodeStatus::SUCCESS) {
      haltChildren();
      current_ = 0;
      return s;
    }
    ++current_;
  }
  haltChildren();
  current_ = 0;
  return NodeStatus::FAILURE;
}

void FallbackNode::halt() {
  current_ = 0;
  ControlNode::halt();
}

NodeStatus InverterNode::tick() {
  const NodeStatus s = child_->executeTick();
  if (s == NodeStatus::RUNNING) return s;
  haltChild();
  if (s == NodeStatus::SUCCESS) return NodeStatus::FAILURE;
  if (s == NodeStatus::FAILURE) return NodeStatus::SUCCESS;
  return s;
}

NodeStatus ForceSuccessNode::tick() {
  const NodeStatus s = child_->executeTick();
  if (s == NodeStatus::RUNNING) return s;
  haltChild();
  return NodeStatus::SUCCESS;
}

NodeStatus ForceFailureNode::tick() {
  const NodeStatus s = child_->executeTick();
  if (s == NodeStatus::RUNNING) return s;
  haltChild();
  return NodeStatus::FAILURE;
}

namespace {
std::string codeOf(const std::string& name, const NodeConfig& config) {
  auto it = config.input_ports.find("code");
  if (it == config.input_ports.end()) throw RuntimeError("node [" + name + "] needs the attribute \"code\"");
  if (isBlackboardPointer(it->second)) throw RuntimeError("node [" + name + "]: \"code\" must be literal");
  return it->second;
}
}  // namespace

ScriptNode::ScriptNode(const std::string& name, const NodeConfig& config)
    : SyncActionNode(name, config), script_(codeOf(name, config)) {}

NodeStatus ScriptNode::tick() {
  script_.run(*config().blackboard);
  return NodeStatus::SUCCESS;
}

ScriptCondition::ScriptCondition(const std::string& name, const NodeConfig& config)
    : ConditionNode(name, config), script_(codeOf(name, config)) {}

NodeStatus ScriptCondition::tick() {
  return script_.run(*config().blackboard).truthy() ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

}  // namespace BT
