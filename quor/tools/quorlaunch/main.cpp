// quorlaunch: starts and supervises the nodes of one launch file.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "quor/os/core.h"
#include "quor/tools/quorlaunch/control_node.h"
#include "quor/tools/quorlaunch/control_protocol.h"
#include "quor/tools/quorlaunch/epoll.h"
#include "quor/tools/quorlaunch/log.h"
#include "quor/tools/quorlaunch/node.h"
#include "quor/tools/quorlaunch/parser.h"
#include "quor/tools/quorlaunch/run_lock.h"
#include "quor/tools/quorlaunch/signals.h"

using namespace quor::launch;

namespace {
// The names the control commands take, beside the control socket whose
// launcher they belong to; replaced whole, so a reader sees one launcher's.
void writeNodeNames(const NodeManager& manager) {
  const std::string path = kNodeNamesPath;
  const std::string tmp = path + "." + std::to_string(getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) {
    QLOG(LOG_WARN, false, "cannot write %s", tmp.c_str());
    return;
  }
  for (const auto& node : manager.nodes()) std::fprintf(f, "%s\n", node->name().c_str());
  const bool ok = std::fclose(f) == 0;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    QLOG(LOG_WARN, false, "cannot write %s", path.c_str());
    std::remove(tmp.c_str());
  }
}
}  // namespace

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
  // Before anything of a running robot could be touched (its control
  // socket, its devices and logs in this folder).
  RunLock run_lock;
  {
    std::error_code cwd_ec;
    const std::string run_dir = std::filesystem::current_path(cwd_ec).string();
    pid_t holder = 0;
    std::string why;
    if (cwd_ec || !run_lock.acquire(run_dir, &holder, &why)) {
      if (holder > 0)
        std::fprintf(stderr, "quorlaunch: a robot already runs in %s (quorlaunch pid %d); one launcher per run folder, stop it first.\n",
                     run_dir.c_str(), static_cast<int>(holder));
      else
        std::fprintf(stderr, "quorlaunch: cannot take the run folder %s: %s\n", run_dir.c_str(),
                     cwd_ec ? cwd_ec.message().c_str() : why.c_str());
      return 1;
    }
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
  writeNodeNames(manager);
  manager.startingUp();

  while (!exited.load()) {
    bool waiting = manager.pollingRestart();
    for (auto* handler : epoll.wait(waiting ? 1000 : -1)) (*handler)();
  }
  epoll.close();
  return 0;
}
