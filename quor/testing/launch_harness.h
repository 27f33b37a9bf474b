#pragma once
// Runs the real quorlaunch as a process for tests. Every test program that
// links this gets a private mount namespace with its own /tmp, so
// "/tmp/quorlaunch" is never shared with a real launcher or another test.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace launch_test {

// True when the private /tmp is in place (tests skip otherwise).
bool tmpIsolated();
// Moves the calling process into a new network namespace with `lo` up, so
// fixed ports are private and nothing leaves 127.0.0.0/8. Call it before
// main (a namespace-scope initialiser) while the process has one thread;
// false without the right to do so.
bool isolateNetwork();
std::string binDir();
std::string makeTempDir();
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// The lines of a log file that match the regular expression `keep` and not
// `drop` (empty: none dropped), at most the last `max_bytes` of them: what a
// failure message shows of the robot's log.
std::string logExcerpt(const std::string& path, const std::string& keep, const std::string& drop,
                       size_t max_bytes);

// Children of `parent` with their program names (zombies left out). A child
// the launcher forked may still carry the launcher's name until it execs.
std::map<pid_t, std::string> childrenOf(pid_t parent);

// The simulated robot's folders as scripts/run.sh lays them out, under a
// fresh temporary `work` folder: install root (config/etc, both EtherCAT
// back-ends' config, the generated test policies), robot data copied from
// config/<imptdata_source>, a private runtime folder, log, dev, and stand-ins
// of the system commands (ping, reboot, setserial) in work/stubs.
// Reads QUOR_SOURCE_DIR and QUOR_BUILD_DIR.
struct SimFolders {
  std::string work, root, imptdata, runtime;
  // The launcher's environment for these folders: QUOR_ROOT, QUOR_IMPTDATA,
  // QUOR_BIN_PATH, QUOR_PLUGIN_PATH, QUOR_RUNTIME_DIR, PATH (stubs first).
  std::map<std::string, std::string> env() const;
};
SimFolders makeSimFolders(const std::string& imptdata_source = "imptdata");

struct Event {
  std::string what, name;
  int pid = 0;
  long long ms = 0;
};
std::vector<Event> readEvents(const std::string& path);
long long monotonicMs();

// Factor for time bounds (quortest::timeScale()); every time limit below is
// widened by it.
double timeScale();
//
// Runs a command through /bin/sh with a time limit; collects stdout and
// stderr separately and returns the exit status (-1 on timeout or signal).
int runCommand(const std::string& cmd, std::string* out, std::string* err, int timeout_s = 30);

class Launcher {
 public:
  // Writes launch.yaml into a fresh directory; @FIXTURE@ (the fixture
  // program's path) and @DIR@ (that directory) are replaced in the text.
  // The launcher runs in `cwd`, by default in that fresh directory: one
  // launcher per run folder, so test programs that run at once never share
  // one.
  explicit Launcher(const std::string& yaml, const std::map<std::string, std::string>& env = {},
                    const std::string& cwd = "");
  ~Launcher();

  bool start(const std::vector<std::string>& args = {});
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string eventsPath() const { return dir_ + "/events"; }
  std::vector<Event> events() const { return readEvents(eventsPath()); }
  std::string log() const { return readFile(dir_ + "/stderr"); }
  std::string out() const { return readFile(dir_ + "/stdout"); }
  bool waitLog(const std::string& text, double timeout_s) const;
  // Waits until `count` events of that kind exist.
  bool waitEvents(const std::string& what, size_t count, double timeout_s) const;
  void signal(int sig) const;
  // Exit status, or -1 when it did not end in time.
  int waitExit(double timeout_s);
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::string cwd_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Any program started for a test, in its own process group, killed with
// its group when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& cwd = "");
  ~Child();
  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(dir_ + "/stdout"); }
  std::string err() const { return readFile(dir_ + "/stderr"); }
  void signal(int sig) const;
  // Exit status, or -1 when it did not end in time.
  int waitExit(double timeout_s);

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

size_t countOf(const std::vector<Event>& ev, const std::string& what, const std::string& name = "");
bool alive(int pid);

}  // namespace launch_test
