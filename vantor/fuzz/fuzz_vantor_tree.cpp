// Tree files as the behaviour application reads them: its own node types
// (their IDs and ports), the tree text, the main tree built and ticked for
// one event the way the application's loop does. The application's actions
// switch controllers and lights through the middleware; here each is a leaf
// with the same manifest that succeeds and writes its output port.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/behaviortree/behaviortree.h"
#include "vantor/src/kest.h"

namespace {

class Standin : public BT::SyncActionNode {
 public:
  Standin(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {}

 protected:
  BT::NodeStatus tick() override {
    (void)setOutput("text", std::string("done"));
    return BT::NodeStatus::SUCCESS;
  }
};

// The application's manifests, taken from its own registration.
const std::map<std::string, BT::TreeNodeManifest>& appManifests() {
  static BT::BehaviorTreeFactory* app = [] {
    auto* f = new BT::BehaviorTreeFactory;
    zelk::kest::registerNodeTypes(*f, false);
    return f;
  }();
  return app->manifests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    BT::BehaviorTreeFactory factory;
    for (const auto& m : appManifests()) {
      if (factory.manifests().count(m.first)) continue;  // a built-in type
      factory.registerBuilder(m.second, [](const std::string& name, const BT::NodeConfig& config) {
        return std::unique_ptr<BT::TreeNode>(new Standin(name, config));
      });
    }
    factory.registerBehaviorTreeFromText(text);
    auto bb = BT::Blackboard::create();
    namespace C = zelk::kest::Config;
    bb->set(C::ROBOT_TYPE, std::string("PF_KEST1A"));
    bb->set(C::ROBOT_EVENT, std::string(C::EV_STAND));
    bb->set(C::ROBOT_STATE, std::string(C::ST_PREPARED));
    bb->set(C::ROBOT_PREV_STATE, std::string());
    bb->set(C::ROBOT_LOG_MSG, std::string());
    bb->set(C::ROBOT_BATTERY, 20);
    bb->set(C::ROBOT_LOW_BATTERY, 20);
    bb->set(C::ROBOT_DAMPING_PENDING, 0);
    BT::Tree tree = factory.createTree(C::MAIN_TREE_ID, bb);
    tree.tickOnce();
    tree.haltTree();
  } catch (const BT::RuntimeError&) {
  } catch (const BT::LogicError&) {
  }
  return 0;
}
