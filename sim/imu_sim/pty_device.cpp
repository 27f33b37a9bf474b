#include "sim/imu_sim/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace imusim {
namespace {

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyDevice::PtyDevice(const std::string& link) : link_(link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw sys_error("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ::close(master_);
    throw sys_error("unlockpt");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw sys_error("ptsname");
  }
  slave_ = name;
  // Raw line before anyone reads: a cooked line would echo and translate bytes.
  // The setting stays with the line while the master is open.
  const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    ::close(master_);
    throw sys_error("open " + slave_);
  }
  termios tio;
  tcgetattr(s, &tio);
  cfmakeraw(&tio);
  tcsetattr(s, TCSANOW, &tio);
  ::close(s);

  struct stat st;
  if (lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    ::close(master_);
    throw std::runtime_error(link_ + " exists and is not a symlink");
  }
  const std::string tmp = link_ + ".tmp" + std::to_string(getpid());
  ::unlink(tmp.c_str());
  if (::symlink(slave_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
    const auto err = sys_error("symlink " + link_);
    ::unlink(tmp.c_str());
    ::close(master_);
    throw err;
  }
}

PtyDevice::~PtyDevice() {
  removeLink();
  if (master_ >= 0) ::close(master_);
}

void PtyDevice::removeLink() {
  char target[256];
  const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (slave_ == target) ::unlink(link_.c_str());
  }
}

bool PtyDevice::readerPresent() {
  // The master reports a hang-up while no process has the line open.
  pollfd p{master_, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & POLLIN) {  // whatever the reader wrote: drop it
    char sink[256];
    (void)!::read(master_, sink, sizeof sink);
  }
  return (p.revents & POLLHUP) == 0;
}

bool PtyDevice::writeAll(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(master_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0 || (p.revents & POLLHUP)) return false;
  }
  return true;
}

}  // namespace imusim
