#pragma once
// Registration records of the processes in the runtime directory
// (registry.cpp): what discovery reads and writes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph.h"

namespace quor {
namespace core {

// Registration record of one process in the runtime directory.
struct NodeRecord {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string name;
  std::string socket;
  std::vector<EndpointInfo> endpoints;
};
bool parseRecord(const std::string& path, NodeRecord& r);
std::string recordText(pid_t pid, uint64_t start, const std::string& name, const std::string& socket,
                       const std::vector<EndpointInfo>& endpoints);

uint64_t processStartTime(pid_t pid);

}  // namespace core
}  // namespace quor
