// ecat_bus_sim: a simulated EtherCAT line on a network interface.
//   ecat_bus_sim --bus FILE (--ifname IF | --veth NAME) [--log FILE] [--gains FILE]
// --gains: only the joint boards' "gains" events (what each motor is told,
// with the time), one JSON object per line.
// Control lines on standard input (see README of the bus file format in
// docs/architecture.md); "ready" on standard output once frames are served.
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim/ecat_bus/engine.h"
#include "sim/ecat_bus/readers.h"
#include "sim/ecat_bus/veth.h"

static volatile sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

static int usage() {
  fprintf(stderr, "usage: ecat_bus_sim --bus FILE (--ifname IF | --veth NAME) [--log FILE] [--gains FILE]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string bus, ifname, veth, logPath, gainsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--bus") {
      if (!next(&bus)) return usage();
    } else if (a == "--ifname") {
      if (!next(&ifname)) return usage();
    } else if (a == "--veth") {
      if (!next(&veth)) return usage();
    } else if (a == "--log") {
      if (!next(&logPath)) return usage();
    } else if (a == "--gains") {
      if (!next(&gainsPath)) return usage();
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return usage();
    }
  }
  if (bus.empty() || ifname.empty() == veth.empty()) return usage();
  std::string err;
  auto engine = ecsim::Engine::fromFile(bus, &err);
  if (!engine) {
    fprintf(stderr, "ecat_bus_sim: %s\n", err.c_str());
    return 1;
  }
  std::ofstream logFile, gainsFile;
  for (auto f : {std::make_pair(&logFile, &logPath), std::make_pair(&gainsFile, &gainsPath)}) {
    if (f.second->empty()) continue;
    f.first->open(*f.second, std::ios::app);
    if (!*f.first) {
      fprintf(stderr, "ecat_bus_sim: cannot write %s\n", f.second->c_str());
      return 1;
    }
  }
  if (logFile.is_open() || gainsFile.is_open())
    engine->setLog([&logFile, &gainsFile](const std::string& line) {
      if (logFile.is_open()) logFile << line << '\n' << std::flush;
      if (gainsFile.is_open() && line.rfind("{\"ev\":\"gains\"", 0) == 0) gainsFile << line << '\n' << std::flush;
    });
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);
  ecsim::Veth pair;
  if (!veth.empty()) {
    if (!pair.create(veth, &err)) {
      fprintf(stderr, "ecat_bus_sim: %s\n", err.c_str());
      return 1;
    }
    ifname = pair.peer();
  }
  const unsigned idx = if_nametoindex(ifname.c_str());
  if (idx == 0) {
    fprintf(stderr, "ecat_bus_sim: no interface %s\n", ifname.c_str());
    return 1;
  }
  // Answer like hardware would: promptly, whatever the master's computer is
  // doing, and never wait for a page to come back in. One above the master's
  // real-time cycle (priority 1), so that a frame is not left waiting behind
  // a master's cycle; the readers inherit it. Best effort; without the right
  // the simulator runs at normal priority.
  sched_param sp{};
  sp.sched_priority = 2;
  sched_setscheduler(0, SCHED_FIFO, &sp);
  mlockall(MCL_CURRENT | MCL_FUTURE);
  ecsim::Readers readers;
  if (!readers.open(idx, &err)) {
    fprintf(stderr, "ecat_bus_sim: %s: %s\n", ifname.c_str(), err.c_str());
    return 1;
  }
  if (!readers.start(engine.get(), &err)) {
    fprintf(stderr, "ecat_bus_sim: %s\n", err.c_str());
    return 1;
  }
  printf("ready %s %zu slaves\n", veth.empty() ? ifname.c_str() : veth.c_str(), engine->slaveCount());
  fflush(stdout);
  bool stdinOpen = true;
  bool down = false;
  std::string pending;
  while (!g_stop) {
    pollfd p{stdinOpen ? 0 : -1, POLLIN, 0};
    const int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (stdinOpen && (p.revents & (POLLIN | POLLHUP))) {
      char c[512];
      const ssize_t n = read(0, c, sizeof c);
      if (n <= 0) {
        stdinOpen = false;  // no more control lines; keep serving
      } else {
        pending.append(c, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!engine->control(line, &err)) {
            fprintf(stderr, "ecat_bus_sim: control '%s': %s\n", line.c_str(), err.c_str());
            printf("error %s\n", err.c_str());
          } else {
            printf("ok\n");
          }
          fflush(stdout);
          if (pending.size() > 4096) pending.clear();
        }
      }
    }
    const bool nowDown = engine->linkDown();
    if (nowDown != down && !veth.empty()) {
      pair.setPeerUp(!nowDown);  // the master's end loses (or regains) carrier
      down = nowDown;
    }
  }
  g_stop = 1;
  readers.stop();
  pair.destroy();
  return 0;
}
