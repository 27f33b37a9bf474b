// quorlaunch: starts and supervises the nodes of one launch file.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "quor/os/core.h"
#include "quor/tools/quorlaunch/control_node.h"
#include "quor/tools/quorlaunch/epoll.h"
#include "quor/tools/quorlaunch/log.h"
#include "quor/tools/quorlaunch/node.h"
#include "quor/tools/quorlaunch/parser.h"
#include "quor/tools/quorlaunch/signals.h"

using namespace quor::launch;

int main(int argc, char** argv) {
  quor::setNodeName("quorlaunch");
  installFatalHandlers();
  if (argc != 2) {
    std::printf("Usage: \n  quorlaunch launch.yaml\n\n\n");
    return 1;
  }
  std::error_code ec;
  auto st = std::filesystem::status(argv[1], ec);
  if (ec || st.type() == std::filesystem::file_type::not_found ||
      st.type() == std::filesystem::file_type::none) {
    QLOG(LOG_ERROR, true, "No launch file exists: %s", argv[1]);
    return 1;
  }
  if (!Parser::Parse(argv[1])) return 1;

  Epoll epoll;
  if (!epoll.open()) {
    QLOG(LOG_ERROR, false, "epoll open failed.");
    return 1;
  }
  installSignalHandler(epoll);
  try {
    ControlNode::getInstance().init(epoll);
  } catch (const std::exception& e) {
    QLOG(LOG_ERROR, false, "Exception: %s", e.what());
    return 1;
  }
  NodeManager& manager = NodeManager::getInstance();
  manager.startingUp();

  while (!exited.load()) {
    bool waiting = manager.pollingRestart();
    for (auto* handler : epoll.wait(waiting ? 1000 : -1)) (*handler)();
  }
  epoll.close();
  return 0;
}
