// The script language of tree files: parse, then run against a blackboard
// holding one entry of each type scripts read. Any outcome but a
// RuntimeError is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/behaviortree/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string code(reinterpret_cast<const char*>(data), size);
  try {
    BT::Script script(code);
    auto bb = BT::Blackboard::create();
    bb->set("n", 3);
    bb->set("x", 2.5);
    bb->set("b", true);
    bb->set("s", std::string("text"));
    script.run(*bb);
  } catch (const BT::RuntimeError&) {
  }
  return 0;
}
