#pragma once
// What the hand-run core benchmarks share: clocks, percentiles, and peer
// processes (the benchmark's own program started again with "--peer ...")
// whose "key value" lines on standard output are their results.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// CPU time of the whole process (all its threads).
inline int64_t cpuNs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000LL +
         (static_cast<int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000LL;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sleeps until an absolute monotonic time (a sender's fixed grid).
inline void sleepUntil(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
};

// Starts `self --peer ARGS...` with its standard output on a pipe; the
// descriptors in `keep` stay open in it.
inline Child spawn(const std::string& self, const std::vector<std::string>& args, const std::vector<int>& keep = {}) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--peer")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  c.out = p[0];
  return c;
}

// Reads until the line `line` appears (or the child ends).
inline bool waitLine(Child& c, const std::string& line) {
  char buf[4096];
  for (;;) {
    if (c.text.find(line + "\n") != std::string::npos) return true;
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.text.append(buf, static_cast<size_t>(n));
  }
}

// Reads the child's output to its end and reaps it.
inline void drain(Child& c) {
  char buf[65536];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) c.text.append(buf, static_cast<size_t>(n));
  ::close(c.out);
  int status;
  ::waitpid(c.pid, &status, 0);
}

}  // namespace bench
