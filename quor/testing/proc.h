#pragma once
// Child processes for tests: started with fork/exec, standard output and
// error read line by line on a thread, killed and reaped on destruction.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quortest {

// Factor for every time bound of a test: the machine's (QUOR_TEST_TIME_SCALE,
// set by scripts/test.sh on a machine with few cores) times the build's
// (QUOR_TEST_BUILD_SCALE, set by cmake/QuorTesting.cmake: sanitizer builds run
// several times slower). Each is at least 1.
inline double scaleFactor(const char* name) {
  const char* v = std::getenv(name);
  const double s = v ? std::atof(v) : 1.0;
  return s > 1.0 ? s : 1.0;
}
inline double machineTimeScale() { return scaleFactor("QUOR_TEST_TIME_SCALE"); }
inline double timeScale() { return machineTimeScale() * scaleFactor("QUOR_TEST_BUILD_SCALE"); }

// Bound for a duration the product promises (a stop within 1 s): five times
// the promise, room for a loaded two-core machine, times timeScale(). The
// promise itself is measured by a benchmark in bench/.
inline double promiseBound(double promised_seconds) { return 5.0 * promised_seconds * timeScale(); }
// Lowest rate a test accepts from a loop promised at `hz`: a twentieth, times
// timeScale(). A test only tells a loop that runs from one that stalls; a
// starved machine drops cycles (a fifth of 1 kHz has been seen on a loaded CI
// run), and the rate itself is measured by a benchmark in bench/.
inline double rateFloor(double hz) { return hz / (20.0 * timeScale()); }
// A wait's bound: `seconds` on a free machine, widened by timeScale(). A wait
// ends with its event; the bound only says when to give up, so every waiting
// helper of the tests takes its time-out through these.
inline std::chrono::steady_clock::duration scaled(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds * timeScale()));
}
inline std::chrono::steady_clock::time_point deadline(double seconds) {
  return std::chrono::steady_clock::now() + scaled(seconds);
}
// Waits until `pred()` holds, checking every `poll`; false when the bound of
// `seconds` (scaled) passed first.
template <class Pred>
bool waitUntil(Pred pred, double seconds, std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = deadline(seconds);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(poll);
  }
}

// The rate of a loop promised at `hz`, as a test checks it: waits for one
// promised second of ticks (`count()` grown by `hz`) and returns the rate it
// took, logged as a figure; 0 when they did not come within twenty promised
// seconds (scaled), which is rateFloor(). The wait ends with the ticks, so a
// loaded machine only makes it longer. A measure that starts as a stall's
// backlog arrives at once reads fast: at or above `ceiling` it is taken
// again, up to three times (a loop fast in itself stays above in all three).
template <class Count>
double tickRate(Count count, double hz, const std::string& what,
                double ceiling = std::numeric_limits<double>::infinity()) {
  double rate = 0;
  for (int round = 0; round < 3; ++round) {
    const auto n0 = count();
    const auto t0 = std::chrono::steady_clock::now();
    const auto want = static_cast<decltype(n0)>(hz);
    const bool came = waitUntil([&] { return count() - n0 >= want; }, 20.0, std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rate = came ? static_cast<double>(count() - n0) / secs : 0.0;
    std::fprintf(stderr, "[figure] %s: %.4g Hz%s\n", what.c_str(), rate, came ? "" : " (the ticks did not come)");
    if (rate < ceiling) break;
  }
  return rate;
}

class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Proc() {
    kill(SIGKILL);
    wait();
    reader_.join();
    ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  void kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  int wait() {
    if (pid_ <= 0 || reaped_) return status_;
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
  }
  // Reaps the process if it ends within `seconds` (scaled); false while it
  // still runs.
  bool waitExit(double seconds) {
    if (pid_ <= 0 || reaped_) return true;
    const auto end = deadline(seconds);
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status() const { return status_; }
  // Waits until a line satisfies `pred`; false on time-out (`seconds`, scaled).
  bool waitLine(const std::function<bool(const std::string&)>& pred, double seconds, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, scaled(seconds), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) return true;
      return false;
    });
  }
  bool waitFor(const std::string& prefix, double seconds, size_t from = 0) {
    return waitLine([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, seconds, from);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t lineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::string text() {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  void readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t pos;
      std::vector<std::string> got;
      while ((pos = partial.find('\n')) != std::string::npos) {
        got.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
      }
      if (!got.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& l : got) lines_.push_back(std::move(l));
        cond_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
};

// A fresh directory under TMPDIR (or /tmp), removed on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quortest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Logs a measured figure that a test bounds only loosely, for the record.
inline void logFigure(const std::string& what, double value, const char* unit) {
  std::fprintf(stderr, "[figure] %s: %.4g %s\n", what.c_str(), value, unit);
}

inline std::string buildBin(const std::string& name) {
  const char* dir = std::getenv("QUOR_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

}  // namespace quortest
