// Small program that the launcher tests run as a node. It appends one line
// per event to the file named by FIXTURE_EVENTS:
//   start <name> <pid> <monotonic ms>
//   term <name> <pid> <monotonic ms>     (on SIGTERM, unless ignored)
// Options: --exit-after SECONDS [--status N]   exit on its own
//          --ignore-term                       ignore SIGTERM
//          --dump FILE                         write umask, argv and environment
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {
volatile sig_atomic_t g_term = 0;

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void event(const char* what) {
  const char* file = std::getenv("FIXTURE_EVENTS");
  const char* name = std::getenv("FIXTURE_NAME");
  if (!file) return;
  char line[256];
  int n = std::snprintf(line, sizeof(line), "%s %s %d %lld\n", what, name ? name : "-", (int)getpid(),
                        nowMs());
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) return;
  ssize_t r = write(fd, line, n);
  (void)r;
  close(fd);
}

void onTerm(int) { g_term = 1; }
}  // namespace

int main(int argc, char** argv) {
  double exit_after = -1;
  int status = 0;
  bool ignore_term = false;
  const char* dump = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--exit-after" && i + 1 < argc) exit_after = std::atof(argv[++i]);
    else if (a == "--status" && i + 1 < argc) status = std::atoi(argv[++i]);
    else if (a == "--ignore-term") ignore_term = true;
    else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
  }
  if (dump) {
    mode_t mask = umask(0);
    umask(mask);
    FILE* f = std::fopen(dump, "w");
    if (f) {
      std::fprintf(f, "umask=%04o\n", (unsigned)mask);
      for (int i = 0; i < argc; ++i) std::fprintf(f, "argv[%d]=%s\n", i, argv[i]);
      for (char** e = environ; *e; ++e) std::fprintf(f, "env:%s\n", *e);
      std::fclose(f);
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = ignore_term ? SIG_IGN : onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  event("start");
  long long deadline = exit_after >= 0 ? nowMs() + (long long)(exit_after * 1000) : -1;
  while (!g_term) {
    if (deadline >= 0 && nowMs() >= deadline) {
      event("exit");
      return status;
    }
    usleep(10000);
  }
  event("term");
  return 0;
}
