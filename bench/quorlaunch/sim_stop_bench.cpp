// Time from the launcher's SIGTERM to its exit with the simulated robot's
// launch file (every node stopped one after the other), over several starts.
// Goal: 10-15 s on a free machine, no node killed.
//   bench_sim_stop [runs]   (default 3; run from the build tree as root: the
//                            nodes' fixed ports need a private network)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quor/testing/launch_harness.h"

using namespace launch_test;

namespace {
const bool g_net_isolated = isolateNetwork();
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!tmpIsolated() || !g_net_isolated) {
    std::fprintf(stderr, "needs private mount and network namespaces (root)\n");
    return 1;
  }
  if (!std::getenv("QUOR_SOURCE_DIR")) setenv("QUOR_SOURCE_DIR", QUOR_SOURCE_DIR_DEFAULT, 1);
  // The runs change into their work folders: the build tree by its full path.
  char cwd[4096];
  if (!std::getenv("QUOR_BUILD_DIR") && getcwd(cwd, sizeof cwd)) setenv("QUOR_BUILD_DIR", cwd, 1);
  const std::string launch = readFile(std::string(std::getenv("QUOR_SOURCE_DIR")) + "/config/launch/sim.yaml");
  std::vector<double> secs;
  for (int i = 0; i < runs; ++i) {
    const SimFolders f = makeSimFolders();
    if (chdir(f.work.c_str()) != 0) return 1;
    Launcher l(launch, f.env(), f.work);
    if (!l.start()) return 1;
    // Up: the behaviour app has started its tree.
    const std::string log_file = f.work + "/log/quor_apps.log";
    const long long up = monotonicMs() + 60000;
    while (monotonicMs() < up && readFile(log_file).find("kest bt starting") == std::string::npos) usleep(100000);
    if (readFile(log_file).find("kest bt starting") == std::string::npos) {
      std::fprintf(stderr, "run %d: the robot did not come up within 60 s\n%s", i, l.log().c_str());
      return 1;
    }
    sleep(2);  // every node running its loops
    const long long t0 = monotonicMs();
    l.signal(SIGTERM);
    const int rc = l.waitExit(300);
    const double s = (monotonicMs() - t0) / 1000.0;
    std::printf("run %d: stopped in %.2f s (launcher status %d)\n", i, s, rc);
    if (rc == 0) secs.push_back(s);
  }
  if (secs.empty()) return 1;
  std::sort(secs.begin(), secs.end());
  std::printf("simulated robot stop: min %.2f s, median %.2f s, max %.2f s over %zu runs\n", secs.front(),
              secs[secs.size() / 2], secs.back(), secs.size());
  return 0;
}
