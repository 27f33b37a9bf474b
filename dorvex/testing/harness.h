#pragma once
// Test harness of the robot manager. Linking it moves the test program,
// before main, into its own mount namespace with a tmpfs on /tmp and its own
// network namespace with `lo` up (launch_harness), so the fixed ports and
// folders are private. `Env` gives each test temp QUOR_ROOT, QUOR_IMPTDATA
// and QUOR_RUNTIME_DIR and puts sim/robot_cmds first in PATH.
#include <map>
#include <string>
#include <vector>

#include "quor/testing/launch_harness.h"

namespace dorvex_test {

// Empty when the harness can run; otherwise why the test must skip.
std::string skipReason();

struct Env {
  Env();
  ~Env();
  std::string root;      // QUOR_ROOT
  std::string data;      // QUOR_IMPTDATA
  std::string runtime;   // QUOR_RUNTIME_DIR
  std::string scratch;   // free folder
  std::string cmds_dir;  // ROBOT_CMDS_DIR
  std::string cmds_log;  // ROBOT_CMDS_LOG
  // Variables for a started dorvex (also set in this process).
  std::map<std::string, std::string> vars;
  std::string etc() const { return root + "/etc"; }
};

std::string sourceDir();
std::string robotCmdsDir();
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool waitPort(int port, double timeout_s);
long long nowMs();
// Pids of this network namespace's live processes whose command line
// contains `needle`.
std::vector<int> processesMatching(const std::string& needle);
// Live processes whose own command line starts with `command` (not a shell
// that merely has it in its script).
std::vector<int> processesRunning(const std::string& command);
// Process group of a live process, 0 when it is gone.
int processGroupOf(int pid);
// "pid state command" of every live (not zombie) process of group `pgid`.
std::vector<std::string> groupMembers(int pgid);
std::string runShell(const std::string& cmd);

}  // namespace dorvex_test

#define DORVEX_SKIP_UNLESS_ISOLATED()                         \
  do {                                                        \
    const std::string why = ::dorvex_test::skipReason();      \
    if (!why.empty()) GTEST_SKIP() << why;                    \
  } while (0)
