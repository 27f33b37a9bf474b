#pragma once
// A private network namespace for tests and benches that use fixed ports or
// interface names: call before any thread starts (unshare moves only the
// calling thread). Needs root; false when the namespace or its loopback
// interface cannot be had.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quortest {

// Brings "lo" up in the namespace the caller is in.
inline bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline bool privateNetwork() { return ::unshare(CLONE_NEWNET) == 0 && loopbackUp(); }

}  // namespace quortest
