#include "dorvex/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "robotkit/mtrace.h"

extern char** environ;

namespace dorvex {
namespace {

constexpr long long kGraceMs = 1000;
constexpr size_t kChunk = 1024;

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Starts `/bin/sh -c cmd` as the leader of a new session (its own process
// group) with standard output on a pipe and standard input on /dev/null;
// -1 on failure. posix_spawn (a vfork-style fork, setsid, exec) keeps the
// start fast whatever the size of this process.
pid_t spawnShell(const std::string& cmd, int* out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return -1;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  *out_fd = fds[0];
  return pid;
}

}  // namespace

// ---- Reaper ----------------------------------------------------------------

Reaper& Reaper::instance() {
  static Reaper* reaper = new Reaper;  // its thread runs until the process ends
  return *reaper;
}

Reaper::Reaper() { std::thread([this] { run(); }).detach(); }

void Reaper::terminate(pid_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({pgid, true, false, nowMs() + kGraceMs, false});
  cond_.notify_all();
}

void Reaper::collect(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({pid, false, false, 0, false});
  cond_.notify_all();
}

bool Reaper::stepLocked(long long now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = *it;
    if (!e.leader_reaped) {
      int status = 0;
      const pid_t r = ::waitpid(e.pid, &status, WNOHANG);
      if (r == e.pid || (r < 0 && errno == ECHILD)) e.leader_reaped = true;
    }
    bool done = e.leader_reaped;
    if (e.kill) {
      // The group may outlive its leader; it is gone when nothing answers.
      if (done && ::kill(-e.pid, 0) != 0 && errno == ESRCH) {
        done = true;
      } else if (now >= e.kill_at_ms) {
        // A command that ignores SIGTERM is worth a line: its cleanup never ran.
        if (!e.killed)
          ROBOTKIT_LOG(robotkit::LOG_WARN, "group %d still there %lld ms after SIGTERM, killed",
                       static_cast<int>(e.pid), kGraceMs);
        e.killed = true;
        ::kill(-e.pid, SIGKILL);
        e.kill_at_ms = now + 100;  // until the leader is collected
        done = false;
      } else {
        done = false;
      }
    }
    it = done ? entries_.erase(it) : it + 1;
  }
  return !entries_.empty();
}

void Reaper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cond_.wait(lock, [this] { return !entries_.empty(); });
    stepLocked(nowMs());
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void Reaper::drain(double seconds) {
  const long long end = nowMs() + static_cast<long long>(seconds * 1000);
  std::unique_lock<std::mutex> lock(mutex_);
  // Commands that were only handed over to end by themselves are not waited for.
  auto terminating = [this] {
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kill; });
  };
  while (terminating() && nowMs() < end) cond_.wait_for(lock, std::chrono::milliseconds(10));
  for (auto& e : entries_)
    if (e.kill) ::kill(-e.pid, SIGKILL);
}

size_t Reaper::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- Cmd -------------------------------------------------------------------

std::shared_ptr<Cmd> Cmd::create(int sid) {
  std::shared_ptr<Cmd> cmd(new Cmd(sid));
  Reaper::instance();
  // The thread shares the state, so it stays valid until the thread ends.
  std::thread([cmd] { cmd->run(); }).detach();
  return cmd;
}

Cmd::Cmd(int sid) : sid_(sid) { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Cmd::~Cmd() {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "~Cmd() sid:%d", sid_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Cmd::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

int Cmd::execute(const std::string& cmd) {
  const bool interrupt = cmd == "ctrl-c" || cmd == "ctr-c";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupt) cmd_.clear();
    else cmd_ = cmd;
    is_int_ = true;
    cond_.notify_all();
  }
  wake();
  if (interrupt)
    ROBOTKIT_LOG(robotkit::LOG_WARN, "execute sid:%d interrupt", sid_);
  else
    ROBOTKIT_LOG(robotkit::LOG_WARN, "execute sid:%d push cmd (%zu bytes)", sid_, cmd.size());
  return 0;
}

void Cmd::setWriter(CmdWriter writer) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  writer_ = std::move(writer);
}

bool Cmd::forward(const char* data, int length) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  if (!writer_) return false;
  writer_(data, length);
  return true;
}

void Cmd::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (is_stop_) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "sid:%d is already stopped!!", sid_);
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "stop sid:%d", sid_);
  is_stop_ = true;
  cond_.notify_all();
  wake();
  // The executer never blocks on a command, so this is one short step.
  if (!cond_.wait_for(lock, std::chrono::seconds(2), [this] { return is_exit_; }))
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "stop sid:%d: executer still busy", sid_);
  else
    ROBOTKIT_LOG(robotkit::LOG_WARN, "stop sid:%d ok", sid_);
}

void Cmd::run() {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "sid:%d cmd executer start", sid_);
  for (;;) {
    std::string cmd;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return is_stop_ || !cmd_.empty(); });
      if (is_stop_) break;
      cmd = cmd_;
      is_int_ = false;
    }
    uint64_t drained;
    while (::read(wake_fd_, &drained, sizeof drained) > 0) {
    }
    // Logged before the spawn, which returns only once the shell has
    // started: the order of this line and a replaced group's kill shows
    // that the new command did not wait for the old group.
    ROBOTKIT_LOG(robotkit::LOG_INFO, "sid:%d starting command (%zu bytes)", sid_, cmd.size());
    int fd = -1;
    const pid_t pid = spawnShell(cmd, &fd);
    if (pid < 0) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "sid:%d cannot start command: %s", sid_, std::strerror(errno));
      std::lock_guard<std::mutex> lock(mutex_);
      if (cmd_ == cmd) cmd_.clear();  // dropped; the client may send it again
      continue;
    }
    ROBOTKIT_LOG(robotkit::LOG_INFO, "sid:%d command started (%zu bytes) pid:%d", sid_, cmd.size(),
                 static_cast<int>(pid));
    bool signal_group = false;
    size_t bytes = 0;
    char buf[kChunk + 1];
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_stop_ || is_int_) {
          signal_group = true;
          break;
        }
      }
      const ssize_t n = ::read(fd, buf, kChunk);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        if (n == 9 && std::memcmp(buf, "$$CLOSE!!", 9) == 0) {
          ROBOTKIT_LOG(robotkit::LOG_WARN, "close cmd pipe!!");
          break;
        }
        if (!forward(buf, static_cast<int>(n)))
          ROBOTKIT_LOG(robotkit::LOG_WARN, "sid:%d output ws is not ready!! (%zd bytes dropped)", sid_, n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(pfd, 2, 1000);
      if (pfd[1].revents & POLLIN) {
        while (::read(wake_fd_, &drained, sizeof drained) > 0) {
        }
      }
    }
    ::close(fd);
    if (signal_group) Reaper::instance().terminate(pid);
    else Reaper::instance().collect(pid);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "sid:%d command done, %zu bytes out, is_stop:%d is_int:%d", sid_, bytes,
                   is_stop_, is_int_);
      if (!is_stop_ && !is_int_) cmd_.clear();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  is_exit_ = true;
  cond_.notify_all();
  ROBOTKIT_LOG(robotkit::LOG_INFO, "sid:%d cmd executer exit", sid_);
}

// ---- CmdManager ------------------------------------------------------------

int CmdManager::createCmdExecuter(int sid) {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "create cmd executer sid:%d", sid);
  std::shared_ptr<Cmd> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = cmds_[sid];
    old = slot;
    slot = Cmd::create(sid);
  }
  if (old) old->stop();
  return sid;
}

int CmdManager::setCmdWriter(int sid, CmdWriter writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cmds_.find(sid);
  if (it == cmds_.end() || !it->second) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "set cmd writer sid:%d fail", sid);
    return -1;
  }
  it->second->setWriter(std::move(writer));
  ROBOTKIT_LOG(robotkit::LOG_WARN, "set cmd writer sid:%d ok", sid);
  return 0;
}

int CmdManager::handle(int sid, const std::string& cmd) {
  std::shared_ptr<Cmd> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = cmds_[sid];
    if (!slot) slot = Cmd::create(sid);
    c = slot;
  }
  return c->execute(cmd);
}

int CmdManager::closeCmdExecuter(int sid) {
  std::shared_ptr<Cmd> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cmds_.find(sid);
    if (it == cmds_.end()) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "erase cmd sid:%d not exist", sid);
      return -1;
    }
    c = it->second;
    cmds_.erase(it);
  }
  if (c) c->stop();
  ROBOTKIT_LOG(robotkit::LOG_WARN, "closed cmd executer sid:%d ok", sid);
  return 0;
}

bool CmdManager::has(int sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cmds_.count(sid) != 0;
}

void CmdManager::stopAll() {
  std::map<int, std::shared_ptr<Cmd>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(cmds_);
  }
  for (auto& kv : all)
    if (kv.second) kv.second->stop();
}

}  // namespace dorvex
