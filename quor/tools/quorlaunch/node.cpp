#include "quor/tools/quorlaunch/node.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "quor/tools/quorlaunch/log.h"

namespace quor {
namespace launch {

namespace {
constexpr int kStopPasses = 50;
constexpr uint64_t kStopPassMs = 200;
constexpr uint64_t kRequiredPauseMs = 200;
constexpr int64_t kRestartDelaySec = 5;

const char* stateWord(bool ok) { return ok ? "success" : "failed"; }

// Looks at the child without reaping it, so that the event loop still sees
// its exit: 1 it has ended, 0 it still runs, -1 no such child any more.
int childEnded(pid_t pid, siginfo_t* out = nullptr) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof(info));
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (out) *out = info;
      return info.si_pid == pid ? 1 : 0;
    }
    if (errno == EINTR) continue;
    return -1;
  }
}
}  // namespace

void pauseMs(uint64_t ms) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ms / 1000);
  req.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

Config& Config::getInstance() {
  static Config config;
  return config;
}

Node::Node(std::string name) : name_(std::move(name)) {}

bool Node::start() {
  std::lock_guard<std::mutex> guard(lock_);
  return startInternal();
}

bool Node::startInternal() {
  if (flag(FLAG_DISABLED)) {
    QLOG(LOG_WARN, true, "Node '%s' disabled", name_.c_str());
    state_ = DISABLED;
    return false;
  }
  if (!flag(FLAG_AUTOSTART)) {
    QLOG(LOG_WARN, true, "Node '%s' is not autostart", name_.c_str());
    setFlag(FLAG_AUTOSTART, true);
    return false;
  }
  if (state_ == RUNNING) {
    QLOG(LOG_DEBUG, true, "Node '%s' already running", name_.c_str());
    return true;
  }
  std::error_code ec;
  auto st = std::filesystem::status(args_.empty() ? std::string() : args_[0], ec);
  if (ec || !std::filesystem::exists(st)) {
    setFlag(FLAG_DISABLED, true);
    state_ = DISABLED;
    QLOG(LOG_ERROR, true, "Can't find file: %s", args_.empty() ? "" : args_[0].c_str());
    return false;
  }
  if (sleep_ms_ != 0) {
    QLOG(LOG_DEBUG, false, "%s sleep %dms", name_.c_str(), static_cast<int>(sleep_ms_));
    pauseMs(sleep_ms_);
  }

  pid_t child = fork();
  if (child == 0) {
    // The fork handler has already restored the signal state.
    umask(077);
    for (const auto& kv : Config::getInstance().environment())
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    for (const auto& kv : env_) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execvInternal(args_);
    QLOG(LOG_ERROR, true, "Can't execv %s", args_[0].c_str());
    QLOG(LOG_DEBUG, true, "Child %d exited", static_cast<int>(getpid()));
    _exit(127);
  }
  if (child < 0) {
    pid_ = 0;
    state_ = STOPPED;
    QLOG(LOG_ERROR, true, "name: %s fork failed.", name_.c_str());
    return false;
  }
  setFlag(FLAG_STOPPED, false);
  pid_ = child;
  state_ = RUNNING;
  last_start_ = std::chrono::steady_clock::now();
  start_time_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  QLOG(LOG_DEBUG, true, "Node start '%s' ok", name_.c_str());
  return true;
}

bool Node::execvInternal(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return false;
}

bool Node::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopInternal();
}

bool Node::stopInternal() {
  if (state_ == STOPPED || state_ == DISABLED) return true;
  setFlag(FLAG_STOPPED, true);
  if (state_ == RESTARTING) {
    state_ = STOPPED;
    QLOG(LOG_DEBUG, true, "Node '%s' is restarting, set stopped.", name_.c_str());
    return true;
  }
  // Each stop is in the log (SIGTERM, the end with its status and time, a
  // kill), so that a slow stop of the robot can be explained afterwards.
  QLOG(LOG_INFO, false, "Node '%s' (pid %d): SIGTERM", name_.c_str(), static_cast<int>(pid_));
  const auto asked = std::chrono::steady_clock::now();
  if (kill(pid_, SIGTERM) != 0) {
    QLOG(LOG_ERROR, true, "kill service '%s' failed, error: %s", name_.c_str(), std::strerror(errno));
    return false;
  }
  state_ = STOPPED;

  bool need_kill = true;
  for (int pass = 0; pass < kStopPasses; ++pass) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int ended = childEnded(pid_, &info);
    if (ended == 1) {  // a zombie now; the event loop reaps it
      need_kill = false;
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - asked).count();
      if (info.si_code == CLD_EXITED)
        QLOG(LOG_INFO, false, "Node '%s' (pid %d) ended after %lld ms: status %d", name_.c_str(),
             static_cast<int>(pid_), ms, info.si_status);
      else
        QLOG(LOG_INFO, false, "Node '%s' (pid %d) ended after %lld ms: signal %d (%s)", name_.c_str(),
             static_cast<int>(pid_), ms, info.si_status, strsignal(info.si_status));
      break;
    }
    if (ended < 0) {  // already gone
      need_kill = false;
      break;
    }
    pauseMs(kStopPassMs);
  }
  if (need_kill) {
    QLOG(LOG_WARN, false, "Node '%s' (pid %d) did not end within %llu ms of SIGTERM: SIGKILL", name_.c_str(),
         static_cast<int>(pid_), static_cast<unsigned long long>(kStopPasses * kStopPassMs));
    kill(pid_, SIGKILL);
  }

  for (const auto& req : required_) {
    if (req == name_) continue;
    Node* other = NodeManager::getInstance().findNode(req);
    if (other) other->stopRequired();
  }
  return true;
}

bool Node::restart() {
  std::lock_guard<std::mutex> guard(lock_);
  bool ok;
  if (state_ == RUNNING) {
    ok = stopInternal();
    pauseMs(kRequiredPauseMs);
    if (ok) ok = startInternal();
  } else {
    pauseMs(kRequiredPauseMs);
    ok = startInternal();
  }
  QLOG(LOG_DEBUG, true, "Node '%s' %s", name_.c_str(), stateWord(ok));
  return ok;
}

bool Node::stopRequired() {
  // The launcher has one thread, so a lock that is already held means this
  // node is being stopped further up the same call chain (a "required" cycle):
  // it is in state stopped already and there is nothing to do.
  std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    QLOG(LOG_DEBUG, true, "Node '%s' busy, required restart skipped", name_.c_str());
    return true;
  }
  if (state_ != RUNNING) return true;
  bool ok = stopInternal();
  pauseMs(kRequiredPauseMs);
  if (flag(FLAG_ONESHOT)) setFlag(FLAG_DISABLED, true);
  if (ok) ok = startInternal();
  return ok;
}

bool Node::disable() {
  std::lock_guard<std::mutex> guard(lock_);
  bool ok = stopInternal();
  setFlag(FLAG_DISABLED, true);
  state_ = DISABLED;
  return ok;
}

bool Node::enable() {
  setFlag(FLAG_DISABLED, false);
  return true;
}

void Node::reap(const siginfo_t&) {
  std::lock_guard<std::mutex> guard(lock_);
  pid_ = 0;
  state_ = STOPPED;
  if (flag(FLAG_ONESHOT)) {
    QLOG(LOG_WARN, true, "Node '%s' disabled - oneshot!", name_.c_str());
    setFlag(FLAG_DISABLED, true);
  }
  if (flag(FLAG_DISABLED)) {
    QLOG(LOG_WARN, true, "Node '%s' disabled!", name_.c_str());
    state_ = DISABLED;
  } else if (flag(FLAG_STOPPED)) {
    QLOG(LOG_WARN, true, "Node '%s' stoped", name_.c_str());
  } else {
    state_ = RESTARTING;
    QLOG(LOG_DEBUG, true, "Node '%s' ready to restarting", name_.c_str());
  }
}

int64_t Node::getStartInterval() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 last_start_)
                .count();
  return ns / 1000000000;
}

NodeManager& NodeManager::getInstance() {
  static NodeManager manager;
  return manager;
}

void NodeManager::addNode(const std::string& name, std::unique_ptr<Node> node) {
  QLOG(LOG_DEBUG, false, "name: %s", name.c_str());
  nodes_.push_back(std::move(node));
}

Node* NodeManager::findNode(pid_t pid) {
  for (auto& n : nodes_)
    if (n->pid() == pid) return n.get();
  return nullptr;
}

Node* NodeManager::findNode(const std::string& name) {
  for (auto& n : nodes_)
    if (n->name() == name) return n.get();
  return nullptr;
}

void NodeManager::startingUp() {
  for (auto& n : nodes_)
    if (!n->flag(Node::FLAG_DISABLED)) n->start();
}

bool NodeManager::pollingRestart() {
  bool waiting = false;
  for (auto& n : nodes_) {
    if (n->state() != Node::RESTARTING) continue;
    if (n->getStartInterval() < kRestartDelaySec) {
      waiting = true;
      continue;
    }
    for (const auto& req : n->required()) {
      if (req == n->name()) continue;
      Node* other = findNode(req);
      if (other) other->stopRequired();
    }
    n->start();
  }
  return waiting;
}

}  // namespace launch
}  // namespace quor
