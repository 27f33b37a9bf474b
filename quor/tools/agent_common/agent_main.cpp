#include "quor/tools/agent_common/agent_main.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "quor/tools/agent_common/tcp_server.h"

namespace quor {

void agentStartup(int argc, char** argv, bool affinity, const std::function<void()>& on_shutdown) {
  namespace po = quor::program_options;
  po::options_description table{
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'i', "size", &SUB_QUEUE_SIZE, po::option_value::parse_int, "Set queue size? Default is 50."},
  };
  if (affinity)
    table.push_back({'a', "affinity", &CPU_AFFINITY, po::option_value::parse_int, "Set CPU affinity? Default is -1."});
  try {
    po::variables_map vm = po::parse_command_line(argc, argv, table);
    if (vm.count("help")) {
      std::cout << table << std::endl;
      std::exit(0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", agentProfile().node_name, e.what());
    std::exit(1);
  }

  ::setenv("QUOR_AGENT_IP", "", 1);
  ::setenv("QUOR_AGENT_UDP", "", 1);
  if (affinity) {
    ::setenv("QUOR_SCHED_CPU", std::to_string(CPU_AFFINITY).c_str(), 1);
    if (CPU_AFFINITY >= 0 && !quor::cpu::setaffinity(CPU_AFFINITY))
      QUOR_TRACE(TRACE_WARN, "cannot pin to CPU %d", CPU_AFFINITY);
  }
  if (!quor::init(agentProfile().node_name, on_shutdown, 0, "127.0.0.1", true)) {
    std::fprintf(stderr, "%s: cannot join the graph\n", agentProfile().node_name);
    std::exit(1);
  }
  loadAgentSettings();
}

void udp_service_run(int port, int second_port) {
  UdpStream stream(agentProfile().udp_fragments);
  auto session = std::make_shared<Session<UdpStream>>(stream, STREAM_UDP);
  pinAgentThread();
  for (;;) {
    if (!session->running() && stream.open(port, second_port)) session->start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int runTcpServer(int port) {
  asio::io_context io;
  std::unique_ptr<TcpServer> server;
  try {
    server.reset(new TcpServer(io, port));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: TCP port %d: %s\n", agentProfile().node_name, port, e.what());
    std::exit(1);
  }
  ::quor::mtrace(TRACE_INFO, __FILE__, __LINE__, "TcpServer", true, "TCP Listening for connections on port: %d", port);
  server->start_accept();
  // run() returns when it has no work; the pending accept always is some.
  io.run();
  return 0;
}

void agentExit() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::raise(SIGKILL);
  std::abort();
}

}  // namespace quor
