// Registration records of the runtime directory as discovery reads them:
// any other process may write one, so any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quor/os/src/transport/registry.h"
#include "quor/testing/fuzz_file.h"

// FUZZ_REGISTRY_SEEDS=<folder>: writes the seed corpus with the
// middleware's own record writer and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_REGISTRY_SEEDS");
  if (!dir) return 0;
  using quor::core::EndpointInfo;
  const EndpointInfo pub{3, true, 0, true, false, 10, "/RobotStatePointFoot", "controller_msgs/JointState", "0123abcd"};
  const EndpointInfo sub{4, false, 1, false, true, 1, "/a topic with spaces", "std_msgs/String", "*"};
  const struct {
    const char* name;
    std::string text;
  } seeds[] = {
      {"bare", quor::core::recordText(1234, 5678, "node", "node.1234.sock", {})},
      {"endpoints", quor::core::recordText(99, 1, "/ns/ctrl host", "s", {pub, sub})},
  };
  for (const auto& seed : seeds) quortest::writeBytes(std::string(dir) + "/" + seed.name, seed.text);
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quortest::FuzzFile file("fuzz_registry");
  const std::string& path = file.path();
  if (!file.write(data, size)) return 0;
  quor::core::NodeRecord r;
  if (!quor::core::parseRecord(path, r)) return 0;
  // What parses is written back as a record that parses to the same.
  const std::string text = quor::core::recordText(r.pid, r.start, r.name, r.socket, r.endpoints);
  if (!quortest::writeBytes(path, text)) return 0;
  quor::core::NodeRecord back;
  if (!quor::core::parseRecord(path, back) || back.name != r.name || back.socket != r.socket ||
      back.endpoints.size() != r.endpoints.size())
    __builtin_trap();
  return 0;
}
