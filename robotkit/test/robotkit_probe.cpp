// Test peer for the robotkit tests: runs the logger with the environment it
// was started with, or takes part in a diagnostics exchange as a node.
//
//   robotkit_probe log <step>...
//     L:<level>:<text>   mtrace(level, "/src/dir/probe_file.cpp", 42, "main", "%s", text)
//     N:<count>:<level>  a message of <count> 'x'
//     size:<n>           set_log_size(n)
//     level:<n>          set_log_level(n)
//     screen:<v>         setenv QUOR_LOG_SCREEN (v "-" unsets it)
//   robotkit_probe logrecord <node>     node that logs "ping" until a line
//     arrives on stdin, then one WARN record "probe record" and prints "tid <tid>"
//   robotkit_probe diagsub <node>       prints "t0 <steady ns>" then
//     "got <name> <code> <level> <frame_id> <ms since t0>" per delivery
//   robotkit_probe diagpub <node> <ms:name:code[:frame_id]>...  reads "t0 <ns>" on
//     stdin and publishes each value at t0 + ms ("sent <name> <ms late>"
//     after each)
//   robotkit_probe diagnoinit           publish and subscribe without a node
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <quor_msgs/Log.h>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"

namespace {

using Clock = std::chrono::steady_clock;

long long steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int runLog(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    auto colon = step.find(':');
    std::string kind = step.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (kind == "L") {
      auto c2 = rest.find(':');
      int level = std::atoi(rest.substr(0, c2).c_str());
      std::string text = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
      robotkit::mtrace(level, "/src/dir/probe_file.cpp", 42, "main", "%s", text.c_str());
    } else if (kind == "N") {
      auto c2 = rest.find(':');
      int count = std::atoi(rest.substr(0, c2).c_str());
      int level = std::atoi(rest.substr(c2 + 1).c_str());
      std::string text(static_cast<size_t>(count), 'x');
      robotkit::mtrace(level, "probe_file.cpp", 42, "main", "%s", text.c_str());
    } else if (kind == "size") {
      robotkit::set_log_size(std::atoi(rest.c_str()));
    } else if (kind == "level") {
      robotkit::set_log_level(std::atoi(rest.c_str()));
    } else if (kind == "screen") {
      if (rest == "-")
        unsetenv("QUOR_LOG_SCREEN");
      else
        setenv("QUOR_LOG_SCREEN", rest.c_str(), 1);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}

int runLogRecord(const std::string& node) {
  if (!quor::init(node, {})) return 3;
  std::atomic<bool> go{false};
  std::thread pinger([&] {
    while (!go) {
      robotkit::mtrace(quor::quor_msgs::Log::INFO, __FILE__, __LINE__, "ping", "ping");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string line;
  std::getline(std::cin, line);
  go = true;
  pinger.join();
  robotkit::mtrace(quor::quor_msgs::Log::WARN, "/deep/dir/record_file.cpp", 77, "recordFunction", "probe %s", "record");
  std::printf("tid %ld\n", static_cast<long>(::syscall(SYS_gettid)));
  std::fflush(stdout);
  // Give the record time to leave before the process ends.
  std::getline(std::cin, line);
  quor::shutdown();
  return 0;
}

int runDiagSub(const std::string& node) {
  if (!quor::init(node, {})) return 3;
  const long long t0 = steadyNs();
  robotkit::Diagnostics::subscribe([t0](const robotkit::Diagnostics::MsgPtr& m) {
    std::printf("got %s %d %d %s %lld\n", m->name.c_str(), m->code, m->level,
                m->header.frame_id.empty() ? "-" : m->header.frame_id.c_str(), (steadyNs() - t0) / 1000000);
    std::fflush(stdout);
  });
  std::printf("t0 %lld\n", t0);
  std::fflush(stdout);
  // Runs until the test closes stdin.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  quor::shutdown();
  return 0;
}

int runDiagPub(const std::string& node, int argc, char** argv) {
  if (!quor::init(node, {})) return 3;
  std::string word;
  long long t0 = 0;
  if (!(std::cin >> word >> t0) || word != "t0") return 4;
  for (int i = 3; i < argc; ++i) {
    std::string step = argv[i];
    auto c1 = step.find(':');
    auto c2 = step.find(':', c1 + 1);
    const long long at = std::atoll(step.substr(0, c1).c_str());
    const auto c3 = step.find(':', c2 + 1);
    const std::string name = step.substr(c1 + 1, c2 - c1 - 1);
    const int code = std::atoi(step.substr(c2 + 1, c3 - c2 - 1).c_str());
    const auto due = Clock::time_point(std::chrono::nanoseconds(t0 + at * 1000000));
    std::this_thread::sleep_until(due);
    const long long late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
    if (c3 == std::string::npos)
      robotkit::Diagnostics::publish(name, code, 0, "probe");
    else
      robotkit::Diagnostics::publish(name, step.substr(c3 + 1), code, 0, "probe");
    std::printf("sent %s %lld\n", name.c_str(), late_ms);
  }
  std::printf("done\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  quor::shutdown();
  return 0;
}

int runDiagNoInit() {
  robotkit::Diagnostics::publish("controller", 1, 0, "x");
  robotkit::Diagnostics::subscribe([](const robotkit::Diagnostics::MsgPtr&) { std::printf("callback\n"); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "log") return runLog(argc, argv);
  if (mode == "logrecord" && argc > 2) return runLogRecord(argv[2]);
  if (mode == "diagsub" && argc > 2) return runDiagSub(argv[2]);
  if (mode == "diagpub" && argc > 2) return runDiagPub(argv[2], argc, argv);
  if (mode == "diagnoinit") return runDiagNoInit();
  return 2;
}
