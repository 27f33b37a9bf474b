#pragma once
// Signal handling of the launcher: SIGCHLD and SIGTERM through a signal
// descriptor in the event loop, the rest through sig_seg_handler.
#include <atomic>

#include "quor/tools/quorlaunch/epoll.h"

namespace quor {
namespace launch {

extern std::atomic<bool> exited;
extern int signal_fd;

// Installs sig_seg_handler for the fatal set (SIGTERM, SIGQUIT, SIGHUP,
// SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGINT, SIGTRAP, SIGPIPE).
void installFatalHandlers();
bool installSignalHandler(Epoll& epoll);
void unblockSignals();
void handleSignalFd();

}  // namespace launch
}  // namespace quor
