// quorlogrotate: writes standard input, line by line, to a log file that is
// rotated like the log console's files (10 MiB, five older files kept:
// name.log, name.1.log ... name.5.log). scripts/run.sh puts it behind the
// launcher, whose output and its nodes' share one pipe; it ends when every
// writer has closed that pipe, so the last lines of a stop are kept.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace {
constexpr size_t kRotateBytes = 10 * 1024 * 1024;
constexpr size_t kKeptFiles = 5;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: quorlogrotate FILE   (standard input -> FILE, rotated at 10 MiB, 5 kept)\n");
    return 2;
  }
  // A Ctrl-C or a hang-up of the terminal must not lose the launcher's last
  // lines: the end of input ends this program.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  std::shared_ptr<spdlog::logger> log;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(argv[1], kRotateBytes, kKeptFiles, false);
    log = std::make_shared<spdlog::logger>("quorlogrotate", sink);
    log->set_pattern("%v");
    log->set_level(spdlog::level::trace);
    log->flush_on(spdlog::level::trace);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorlogrotate: cannot open %s: %s\n", argv[1], e.what());
    return 1;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      log->info("{}", line);
    } catch (const std::exception& e) {
      // A full disk loses lines, never the writers: keep reading the pipe.
      std::fprintf(stderr, "quorlogrotate: %s\n", e.what());
    }
  }
  return 0;
}
