// Simulated upgrade service of the robot: answers "/srv/upgrade" with
// result 0 and publishes the progress of the requested upgrade or roll-back
// as texts on "/topic/upgrade/state". A manual upgrade (cmd 2) names a
// package file in "/tmp/"; progress follows only when that file exists.
// Every request is printed as "request cmd=<cmd> content=<content>".
//   --silent     answer, but publish no progress
//   --no-answer  take requests, never answer them
//   --steps N    progress texts per request (default 5)
//   --interval MS  time between two texts (default 50)
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <task_state_msgs/TaskState.h>
#include <upgrade/Upgrade.h>

#include "quor/os/quor.h"

namespace {

using quor::task_state_msgs::TaskState;
using quor::upgrade::Upgrade;

std::atomic<bool> g_stop{false};
bool g_silent = false;
bool g_no_answer = false;
int g_steps = 5;
int g_interval_ms = 50;

std::shared_ptr<quor::Publisher> g_state;
std::mutex g_run_mutex;  // one progress run at a time

void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void publish(int state, const std::string& text) {
  TaskState msg;
  msg.state = static_cast<int8_t>(state);
  msg.data = text;
  g_state->publish(msg);
  say("progress " + text);
}

void progress(int cmd, std::string content) {
  std::lock_guard<std::mutex> lock(g_run_mutex);
  const std::string what = cmd == Upgrade::Request::RECOVE ? "roll-back" : "upgrade " + content;
  publish(TaskState::TASK_STATE_UPGRADING, what + " started");
  for (int i = 1; i <= g_steps && !g_stop; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_interval_ms));
    publish(TaskState::TASK_STATE_UPGRADING, what + " " + std::to_string(i * 100 / g_steps) + "%");
  }
  publish(TaskState::TASK_STATE_UPGRAD_FINISHED, what + " finished");
}

bool packageExists(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  struct stat st;
  return ::stat(("/tmp/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void onUpgrade(const Upgrade::Request& req, Upgrade::Response& res) {
  say("request cmd=" + std::to_string(static_cast<int>(req.cmd)) + " content=" + req.content);
  if (g_no_answer) {
    // Longer than any caller waits: the answer comes too late to count.
    for (int i = 0; i < 100 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  res.result = 0;
  res.msg = "accepted";
  const bool run = !g_silent && (req.cmd == Upgrade::Request::RECOVE ||
                                 (req.cmd == Upgrade::Request::MANUAL && packageExists(req.content)));
  if (run) std::thread(progress, static_cast<int>(req.cmd), req.content).detach();
}

void onShutdown() {
  g_stop = true;
  quor::shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--silent") {
      g_silent = true;
    } else if (a == "--no-answer") {
      g_no_answer = true;
    } else if (a == "--steps" && i + 1 < argc) {
      g_steps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--interval" && i + 1 < argc) {
      g_interval_ms = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: upgrade_sim [--silent] [--no-answer] [--steps N] [--interval MS]\n");
      return 2;
    }
  }
  if (!quor::init("upgrade_sim", onShutdown, 0, "127.0.0.1", true)) return 1;
  g_state = quor::nh::advertise<TaskState>("/topic/upgrade/state", false, 50);
  auto server = std::make_shared<quor::ServiceServer<Upgrade, void>>("/srv/upgrade", onUpgrade);
  quor::nh()->advertiseService(*server);
  quor::nh::ServiceServer keep = server;
  say("ready");
  quor::spin();
  g_stop = true;
  return 0;
}
