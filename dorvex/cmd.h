#pragma once
// Remote console commands: one executer per session runs the client's
// commands one at a time (`fork`, `setsid`, `/bin/sh -c`) and forwards their
// standard output to the session's console writer in chunks of at most 1024
// bytes. Interrupting, replacing or stopping a command sends SIGTERM to its
// process group and SIGKILL 1 s later; the reaper thread collects it, so no
// lock, server thread or `stop` ever waits for a command to end.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorvex {

// Queues one text frame on a console connection; returns the length.
using CmdWriter = std::function<int(const char* data, int length)>;

// Collects finished commands. `terminate` signals the whole process group
// (SIGTERM now, SIGKILL after the grace time); `collect` only waits.
class Reaper {
 public:
  static Reaper& instance();
  void terminate(pid_t pgid);
  void collect(pid_t pid);
  // Waits up to `seconds` until every terminated group is gone; SIGKILLs
  // what is left at the end. For the end of the process.
  void drain(double seconds);
  size_t pending();

 private:
  struct Entry {
    pid_t pid;
    bool kill;            // signal the group
    bool leader_reaped;
    long long kill_at_ms; // SIGKILL time (kill entries)
    bool killed;          // SIGKILL sent
  };
  Reaper();
  void run();
  bool stepLocked(long long now_ms);  // true when entries remain
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Entry> entries_;
};

class Cmd : public std::enable_shared_from_this<Cmd> {
 public:
  static std::shared_ptr<Cmd> create(int sid);
  ~Cmd();

  // Queues `cmd` (replacing and interrupting a running one); "ctrl-c" and
  // "ctr-c" interrupt without a new command.
  int execute(const std::string& cmd);
  void setWriter(CmdWriter writer);
  // Ends the executer: the running command is terminated; returns once the
  // executer thread has left its current step (never waits for a command).
  void stop();
  int sid() const { return sid_; }

 private:
  explicit Cmd(int sid);
  void run();
  void wake();
  bool forward(const char* data, int length);

  const int sid_;
  int wake_fd_ = -1;  // eventfd that interrupts the executer's poll
  std::mutex mutex_;
  std::condition_variable cond_;
  bool is_stop_ = false;
  bool is_int_ = false;
  bool is_exit_ = false;
  std::string cmd_;
  std::mutex writer_mutex_;
  CmdWriter writer_;
};

class CmdManager {
 public:
  int createCmdExecuter(int sid);
  int setCmdWriter(int sid, CmdWriter writer);
  // Creates the session's executer when missing, then queues the command.
  int handle(int sid, const std::string& cmd);
  int closeCmdExecuter(int sid);
  bool has(int sid);
  // Stops every executer (end of the process).
  void stopAll();

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Cmd>> cmds_;
};

}  // namespace dorvex
