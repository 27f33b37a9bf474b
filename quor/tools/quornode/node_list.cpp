#include "quor/tools/quornode/node_list.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "quor/os/quor.h"

namespace quor {
namespace quornode {

int listNodes() {
  quor::init("quornode", std::function<void()>(), 0, "127.0.0.1", true);
  std::printf("\nWait a moment...\n");
  std::fflush(stdout);
  // The node list is empty until discovery has something to report.
  while (quor::nh()->getNodeList().empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string list = quor::nh()->getNodeList();
  std::printf("\n%s\n", list.c_str());
  std::fflush(stdout);
  quor::shutdown();
  return 0;
}

}  // namespace quornode
}  // namespace quor
