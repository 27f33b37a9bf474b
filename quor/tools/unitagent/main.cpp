// unitagent: the small-frame broker. Remote clients on TCP 21315 and UDP
// 21316 join the graph; frames stay within 1500 bytes and the broker's
// threads can be pinned to one CPU.
#include <thread>

#include "quor/tools/agent_common/agent_main.h"
#include "quor/os/core.h"
#include "quor/tools/agent_common/agent_profile.h"

int main(int argc, char** argv) {
  quor::agentProfile() = quor::unitagentProfile();
  const quor::AgentProfile& profile = quor::agentProfile();
  quor::agentStartup(argc, argv, true, [] {
    quor::shutdown();
    quor::agentExit();
  });
  std::thread(quor::udp_service_run, profile.udp_port, profile.udp_second_port).detach();
  return quor::runTcpServer(profile.tcp_port);
}
