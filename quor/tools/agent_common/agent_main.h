#pragma once
// Start-up, UDP service and TCP server shared by the two broker programs.
#include <functional>

namespace quor {

// Parses the command line into the settings ("help" prints the option
// table and exits 0; a refused command line exits 1 with the reason), sets
// the environment, pins the main thread and joins the graph under the
// profile's node name. `affinity`: the program takes the "affinity" option.
void agentStartup(int argc, char** argv, bool affinity, const std::function<void()>& on_shutdown);

// The UDP session's thread: opens the port (retried every second) and
// starts the session once it is open. Never returns.
void udp_service_run(int port, int second_port);

// Opens the acceptor and runs the event loop on the calling thread;
// returns 0 if the loop ever ends. An acceptor that cannot be opened ends
// the program with the system error.
int runTcpServer(int port);

// The end of the shutdown callback: 3 s for the threads to settle, then
// SIGKILL to the own process.
[[noreturn]] void agentExit();

}  // namespace quor
