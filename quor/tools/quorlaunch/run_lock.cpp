#include "quor/tools/quorlaunch/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quor {
namespace launch {

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunLock::acquire(const std::string& dir, pid_t* holder, std::string* error) {
  *holder = 0;
  const std::string path = dir + "/" + kRunLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char text[32] = {};
    if (::pread(fd, text, sizeof(text) - 1, 0) > 0) *holder = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    ::close(fd);
    *error = err == EWOULDBLOCK ? "held by another launcher" : std::string("cannot lock ") + path + ": " + std::strerror(err);
    return false;
  }
  // The holder's id, for the refusal message of the next one.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the id; only the message loses it.
  }
  fd_ = fd;
  return true;
}

}  // namespace launch
}  // namespace quor
