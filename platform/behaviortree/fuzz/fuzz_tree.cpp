// Tree files as the behaviour application reads them: register the text,
// build the main tree with the built-in node types and tick it once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/behaviortree/behaviortree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    BT::BehaviorTreeFactory factory;
    factory.registerBehaviorTreeFromText(text);
    auto bb = BT::Blackboard::create();
    bb->set("RobotEvent", std::string("EV_STAND"));
    bb->set("Level", 1);
    BT::Tree tree = factory.createTree("MainTree", bb);
    tree.tickOnce();
    tree.haltTree();
  } catch (const BT::RuntimeError&) {
  }
  return 0;
}
