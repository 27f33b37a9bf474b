// quorconsole: writes the log records of all nodes ("/quorout") to the
// screen, one file or a rotating set of files.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quor/os/quor.h"
#include "quor/tools/quorconsole/console.h"

namespace {

int level_ = 0;
int option_ = quor::console::TARGET_SCREEN;
std::string param_;

void messageCb(const std::shared_ptr<const quor::quor_msgs::Log>& record) {
  spdlog::level::level_enum lvl = spdlog::level::debug;
  std::string text = quor::console::formatRecord(*record, level_, option_, &lvl);
  if (text.empty()) return;
  auto logger = spdlog::get(quor::console::kLoggerName);
  if (logger) logger->log(lvl, "{0}", text);
}

// Built when the program loads; subscribed once the logger exists.
quor::Subscriber<quor::quor_msgs::Log> sub("/quorout", messageCb);

// Set on SIGTERM or SIGINT (the middleware calls this on a thread of its own).
std::atomic<bool> g_stop{false};
// After a stop request records already on their way are still written:
// the nodes that sent them may be stopping at the same moment.
constexpr auto kDrain = std::chrono::milliseconds(300);

void print_usage() {
  std::printf("\nUsage: quorconsole [OPTION] [VAR=LOG_LEVEL]...\n");
  std::printf("\nOPTION:\n");
  std::printf(" -h : display this help and exit.\n");
  std::printf(" -p : output log to screen.\n");
  std::printf(" -f : output log to the specified file.\n");
  std::printf(" -d : output log to the specified directory.\n");
  std::printf("\nLOG_LEVEL:\n");
  std::printf(" 0 : log level is debug.\n");
  std::printf(" 1 : log level is info.\n");
  std::printf(" 2 : log level is warn.\n");
  std::printf(" 3 : log level is error.\n");
  std::printf(" 4 : log level is fatal.\n");
  std::printf("\nEXAMPLE:\n");
  std::printf(" quorconsole -p 0 : output log to screen with debug level\n");
  std::printf(" quorconsole -f 1 log.txt : output log to log.txt with info level\n");
  std::printf(" quorconsole -d 2 quor_logs : output log to folder \"quor_logs\" with warn level\n");
}

int readLevel(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
  quor::init("quorconsole", [] { g_stop = true; }, 0, "127.0.0.1", true);

  if (argc > 1) {
    std::string opt = argv[1];
    if (opt == "-p" && argc >= 3) {
      option_ = quor::console::TARGET_SCREEN;
    } else if (opt == "-f" && argc >= 4) {
      option_ = quor::console::TARGET_FILE;
      param_ = absolute(argv[3]);
    } else if (opt == "-d" && argc >= 4) {
      option_ = quor::console::TARGET_DIR;
      param_ = absolute(argv[3]);
    } else {
      print_usage();
      return 0;
    }
    level_ = readLevel(argv[2]);
    if (level_ < 0 || level_ > 4) {
      std::printf("Invalid log level: %d\n", level_);
      return 0;
    }
  }

  try {
    quor::console::makeLogger(option_, param_);
  } catch (const spdlog::spdlog_ex& e) {
    // A path that cannot be opened ends the program; the launcher restarts it.
    std::fprintf(stderr, "quorconsole: %s\n", e.what());
    return 1;
  }
  quor::nh()->subscribe(sub, true, false, -1);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(kDrain);
  quor::shutdown();
  // Flushes and closes the files.
  spdlog::shutdown();
  return 0;
}
