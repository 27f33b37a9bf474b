#include "quor/tools/quorlaunch/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "quor/tools/quorlaunch/log.h"
#include "quor/tools/quorlaunch/node.h"

namespace quor {
namespace launch {

std::atomic<bool> exited{false};
int signal_fd = -1;

namespace {
static_assert(std::atomic<bool>::is_always_lock_free, "exited is set from a signal handler");

std::atomic_flag sig_seg_handled = ATOMIC_FLAG_INIT;

// The report line of each signal, built before any handler can run: the
// handler itself may only call async-signal-safe functions.
constexpr int kMaxSig = 65;
char g_messages[kMaxSig][96];
size_t g_lengths[kMaxSig];

const int kFatalSignals[] = {SIGTERM, SIGQUIT, SIGHUP, SIGSEGV, SIGBUS, SIGABRT,
                             SIGILL,  SIGFPE,  SIGINT, SIGTRAP, SIGPIPE};

void sig_seg_handler(int sig, siginfo_t* info, void*) {
  if (sig == SIGPIPE) return;
  bool first = !sig_seg_handled.test_and_set();
  if (first && sig > 0 && sig < kMaxSig) {
    ssize_t r = write(STDOUT_FILENO, g_messages[sig], g_lengths[sig]);
    (void)r;
    exited.store(true);
  }
  // A fault raised by the launcher's own code must not return to the
  // faulting instruction.
  bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
  if (fault && info && info->si_code > 0) _exit(128 + sig);
}

void reapOneProcess() {
  static const char* kFn = "reapOneProcess";
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int r;
    do {
      r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      if (errno != ECHILD) QLOG_FN(LOG_ERROR, false, kFn, "waitid failed");
      return;
    }
    if (info.si_pid == 0) return;
    QLOG_FN(LOG_DEBUG, false, kFn, "si_pid: %d, si_code: %d, si_status: %d", (int)info.si_pid,
            info.si_code, info.si_status);
    Node* node = NodeManager::getInstance().findNode(info.si_pid);
    if (node) {
      if (info.si_code == CLD_EXITED)
        QLOG_FN(LOG_DEBUG, false, kFn, "'%s' exited with status: %d.", node->name().c_str(),
                info.si_status);
      else
        QLOG_FN(LOG_DEBUG, false, kFn, "'%s' receive signal: %d.", node->name().c_str(),
                info.si_status);
      node->reap(info);
    } else if (info.si_code == CLD_KILLED && info.si_status == SIGKILL) {
      QLOG_FN(LOG_DEBUG, false, kFn, "node is killed.");
    }
    pid_t pid = info.si_pid;
    while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    pauseMs(1);
  }
}
}  // namespace

void installFatalHandlers() {
  for (int sig : kFatalSignals) {
    int n = std::snprintf(g_messages[sig], sizeof(g_messages[sig]), "quorlaunch handle with %s(%d)\n",
                          strsignal(sig), sig);
    g_lengths[sig] = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(g_messages[sig]) - 1);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = sig_seg_handler;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a signal ends the epoll wait
    sigaction(sig, &sa, nullptr);
  }
}

void unblockSignals() {
  // Default dispositions first: a SIGTERM that was sent right after the fork
  // is pending here and must end the child, not run the launcher's handler.
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0)
    QLOG(LOG_ERROR, false, "failed to unblock signals for PID");
}

bool installSignalHandler(Epoll& epoll) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    QLOG(LOG_ERROR, false, "Failed to block signals");
    return false;
  }
  if (pthread_atfork(nullptr, nullptr, unblockSignals) != 0) {
    QLOG(LOG_ERROR, false, "Failed to register a fork handler");
    return false;
  }
  signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    QLOG(LOG_ERROR, false, "Failed to create signalfd");
    return false;
  }
  return epoll.registerHandler(signal_fd, handleSignalFd, EPOLLIN);
}

void handleSignalFd() {
  struct signalfd_siginfo si;
  ssize_t n;
  do {
    n = read(signal_fd, &si, sizeof(si));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(si))) {
    QLOG(LOG_ERROR, false, "Failed to read siginfo from signal_fd.");
    return;
  }
  QLOG(LOG_DEBUG, false, "ssi_signo: %d", static_cast<int>(si.ssi_signo));
  if (si.ssi_signo == SIGTERM) {
    for (auto& node : NodeManager::getInstance().nodes()) node->stop();
    std::exit(0);
  }
  if (si.ssi_signo != SIGCHLD) {
    QLOG(LOG_ERROR, false, "received unexpected signal: %d", static_cast<int>(si.ssi_signo));
    return;
  }
  reapOneProcess();
}

}  // namespace launch
}  // namespace quor
