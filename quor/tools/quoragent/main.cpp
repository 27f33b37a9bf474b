// quoragent: the main broker. Remote clients on TCP 11315, UDP 11316 and
// websocket 11318 join the graph through mirrored endpoints.
#include <thread>

#include "quor/os/core.h"
#include "quor/tools/agent_common/agent_main.h"
#include "quor/tools/agent_common/agent_profile.h"
#include "quor/tools/quoragent/websocket.h"

namespace {
constexpr int kWebsocketPort = 11318;
}

int main(int argc, char** argv) {
  quor::agentProfile() = quor::quoragentProfile();
  const quor::AgentProfile& profile = quor::agentProfile();
  quor::agentStartup(argc, argv, false, [] {
    quor::lws_exit_sig = true;
    quor::web_service_wake();
    quor::shutdown();
    quor::agentExit();
  });
  std::thread(quor::udp_service_run, profile.udp_port, profile.udp_second_port).detach();
  std::thread(quor::web_service_run, kWebsocketPort).detach();
  return quor::runTcpServer(profile.tcp_port);
}
