#include "sim/ecat_bus/readers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/ecat_bus/engine.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace ecsim {

namespace {

constexpr int kMaxSockets = 256;  // the kernel's fanout group limit on older kernels

int openOne(unsigned ifindex, std::string* err) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88A4));
  if (fd < 0) {
    *err = std::string("packet socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(0x88A4);
  sll.sll_ifindex = int(ifindex);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    *err = std::string("bind: ") + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Readers::open(unsigned ifindex, std::string* err) {
  ifindex_ = ifindex;
  const int first = openOne(ifindex, err);
  if (first < 0) return false;
  fds_.push_back(first);
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  if (cpus > kMaxSockets) cpus = kMaxSockets;
  if (cpus < 2) return true;
  // The kernel picks the group's id; the others join it. Member k gets the
  // frames that arrive on CPU k (modulo the member count).
  int arg = (PACKET_FANOUT_CPU | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
  socklen_t len = sizeof arg;
  if (setsockopt(first, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0 ||
      getsockopt(first, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0)
    return true;  // no fanout here: the one socket gets every frame
  const int join = (arg & 0xffff) | (PACKET_FANOUT_CPU << 16);
  for (long k = 1; k < cpus; ++k) {
    const int fd = openOne(ifindex, err);
    if (fd < 0) return false;
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0) {
      *err = std::string("packet fanout: ") + strerror(errno);
      close(fd);
      return false;
    }
    fds_.push_back(fd);
  }
  return true;
}

bool Readers::start(Engine* engine, std::string* err) {
  engine_ = engine;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
  Worker stray;
  stray.owner = this;
  if (fds_.size() == 1) {
    stray.fds = fds_;
  } else {
    for (size_t k = 0; k < fds_.size(); ++k) {
      if (CPU_ISSET(int(k), &allowed)) {
        Worker w;
        w.owner = this;
        w.fds.push_back(fds_[k]);
        w.cpu = int(k);
        workers_.push_back(w);
      } else {
        stray.fds.push_back(fds_[k]);
      }
    }
  }
  if (!stray.fds.empty()) workers_.push_back(stray);
  for (Worker& w : workers_) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Memory is locked: a small stack each, not the default 8 MiB.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (w.cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(w.cpu, &one);
      pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    int r = pthread_create(&w.thread, &attr, &Readers::run, &w);
    if (r != 0 && w.cpu >= 0) {
      // Not allowed there after all: read it from anywhere.
      pthread_attr_destroy(&attr);
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 256 * 1024);
      w.cpu = -1;
      r = pthread_create(&w.thread, &attr, &Readers::run, &w);
    }
    pthread_attr_destroy(&attr);
    if (r != 0) {
      *err = std::string("reader thread: ") + strerror(r);
      stop();
      return false;
    }
    w.started = true;
  }
  return true;
}

void Readers::stop() {
  stop_ = true;
  for (Worker& w : workers_)
    if (w.started) pthread_join(w.thread, nullptr);
  workers_.clear();
  for (int fd : fds_) close(fd);
  fds_.clear();
}

void* Readers::run(void* arg) {
  const Worker* w = static_cast<const Worker*>(arg);
  w->owner->serve(*w);
  return nullptr;
}

void Readers::serve(const Worker& w) {
  std::vector<pollfd> p;
  for (int fd : w.fds) p.push_back({fd, POLLIN, 0});
  uint8_t buf[2048];
  while (!stop_) {
    const int r = poll(p.data(), p.size(), 200);
    if (r < 0 && errno != EINTR) return;
    for (const pollfd& q : p) {
      if (q.revents & POLLERR) {
        // The interface went down (a pulled cable): the error stays pending,
        // and poll with it, until taken.
        int e = 0;
        socklen_t el = sizeof e;
        getsockopt(q.fd, SOL_SOCKET, SO_ERROR, &e, &el);
      }
      if (!(q.revents & POLLIN)) continue;
      for (;;) {
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(q.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        const size_t len = size_t(n) > sizeof buf ? 0 : size_t(n);  // over-long: malformed
        std::vector<uint8_t> reply = engine_->handle(buf, len);
        if (!reply.empty()) (void)!send(q.fd, reply.data(), reply.size(), 0);
      }
    }
  }
}

}  // namespace ecsim
