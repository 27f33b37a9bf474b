#pragma once
// One launcher per run folder. The launch file's relative paths (devices,
// log folder, robot data links) all land in the launcher's working folder,
// so a second launcher there would fight the first over every one of them.
#include <sys/types.h>

#include <string>

namespace quor {
namespace launch {

constexpr const char* kRunLockName = "quorlaunch.lock";

// Takes the exclusive lock on `dir`/quorlaunch.lock (created when missing)
// and writes this process's id into it. The descriptor is close-on-exec:
// the lock lives exactly as long as this launcher. On refusal `holder` is
// the process id recorded by the launcher that holds it (0 when unknown)
// and `error` says why.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool acquire(const std::string& dir, pid_t* holder, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace launch
}  // namespace quor
