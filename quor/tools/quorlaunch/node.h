#pragma once
// One supervised program of the launch file and the list of all of them.
#include <sys/types.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quor {
namespace launch {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The launch file's global environment, applied in every child.
class Config {
 public:
  static Config& getInstance();
  void add(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
  const EnvList& environment() const { return env_; }
  void clear() { env_.clear(); }

 private:
  Config() = default;
  EnvList env_;
};

class Node {
 public:
  enum State : int32_t { STOPPED = 0, RUNNING = 1, RESTARTING = 2, DISABLED = 3 };
  enum Flag : uint32_t {
    FLAG_DISABLED = 1u << 0,
    FLAG_ONESHOT = 1u << 2,
    FLAG_STOPPED = 1u << 3,  // stopped on request: no automatic restart
    FLAG_AUTOSTART = 1u << 5,
  };

  explicit Node(std::string name);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool start();
  bool startInternal();
  static bool execvInternal(const std::vector<std::string>& args);
  bool stop();
  bool stopInternal();
  bool restart();
  bool stopRequired();
  bool disable();
  bool enable();
  void reap(const siginfo_t& info);
  int64_t getStartInterval() const;

  const std::string& name() const { return name_; }
  std::vector<std::string>& arguments() { return args_; }
  std::vector<std::string>& required() { return required_; }
  EnvList& environment() { return env_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::string>& required() const { return required_; }
  const EnvList& environment() const { return env_; }

  bool flag(Flag f) const { return (flags_ & f) != 0; }
  void setFlag(Flag f, bool on) { flags_ = on ? (flags_ | f) : (flags_ & ~f); }
  uint32_t sleepMs() const { return sleep_ms_; }
  void setSleepMs(uint32_t ms) { sleep_ms_ = ms; }

  pid_t pid() const { return pid_; }
  int32_t state() const { return state_; }
  // Wall-clock seconds since the epoch of the last successful start, 0 if never.
  int64_t startTimeSeconds() const { return start_time_ns_ / 1000000000; }

 private:
  std::string name_;
  std::vector<std::string> args_;
  std::vector<std::string> required_;
  EnvList env_;
  uint32_t flags_ = FLAG_AUTOSTART;
  uint32_t sleep_ms_ = 0;
  std::chrono::steady_clock::time_point last_start_{};
  int64_t start_time_ns_ = 0;
  std::mutex lock_;
  pid_t pid_ = 0;
  int32_t state_ = STOPPED;
};

class NodeManager {
 public:
  static NodeManager& getInstance();
  void addNode(const std::string& name, std::unique_ptr<Node> node);
  Node* findNode(pid_t pid);
  Node* findNode(const std::string& name);
  void startingUp();
  bool pollingRestart();
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }

 private:
  NodeManager() = default;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Sleeps the whole duration, resuming after signal interruptions.
void pauseMs(uint64_t ms);

}  // namespace launch
}  // namespace quor
