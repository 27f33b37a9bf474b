#include "platform/ecbus/src/port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <time.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "platform/ecbus/src/frame.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace ecbus {
namespace {

class RawTransport : public Transport {
 public:
  ~RawTransport() override {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& ifname, bool rt, std::string* err) {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(kEtherType));
    if (fd_ < 0) {
      *err = std::string("packet socket: ") + strerror(errno);
      return false;
    }
    ifindex_ = if_nametoindex(ifname.c_str());
    if (ifindex_ == 0) {
      *err = "no interface " + ifname;
      return false;
    }
    int one = 1;
    // Our own frames are not replies.
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Each channel's socket only queues its own replies: the first datagram's
    // index has bit 7 set for the real-time exchange and clear otherwise.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 17),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, uint8_t(rt ? 0 : 1), uint8_t(rt ? 1 : 0)),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{uint16_t(sizeof code / sizeof code[0]), code};
    if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
      *err = std::string("packet filter: ") + strerror(errno);
      return false;
    }
    int buf = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEtherType);
    sll.sll_ifindex = int(ifindex_);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      *err = std::string("bind: ") + strerror(errno);
      return false;
    }
    // Drop what queued before the bind took effect.
    uint8_t tmp[kMaxFrame];
    while (::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
    }
    return true;
  }
  bool send(const uint8_t* frame, size_t len) override {
    return ::send(fd_, frame, len, MSG_DONTWAIT) == ssize_t(len);
  }
  int recv(uint8_t* buf, size_t cap, int timeout_us) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec + int64_t(timeout_us) * 1000;
    for (;;) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        if (size_t(n) > cap) continue;  // truncated: not a frame of ours
        return int(n);
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (timeout_us <= 0) return 0;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t left = deadline - (int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec);
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      timespec ts{time_t(left / 1000000000LL), long(left % 1000000000LL)};
      if (ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) return -1;
    }
  }

 private:
  int fd_ = -1;
  unsigned ifindex_ = 0;
};

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(FrameHandler h) : handler_(std::move(h)) {}
  bool send(const uint8_t* frame, size_t len) override {
    std::vector<uint8_t> reply = handler_(frame, len);
    if (reply.empty()) return true;  // lost on the wire
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(reply));
    if (queue_.size() > 64) queue_.pop_front();
    return true;
  }
  int recv(uint8_t* buf, size_t cap, int timeout_us) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty()) return 0;
    std::vector<uint8_t> f = std::move(queue_.front());
    queue_.pop_front();
    const size_t n = f.size() < cap ? f.size() : cap;
    memcpy(buf, f.data(), n);
    return int(n);
  }

 private:
  FrameHandler handler_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
};

}  // namespace

std::unique_ptr<Transport> openRaw(const std::string& ifname, bool rt, std::string* err) {
  auto t = std::make_unique<RawTransport>();
  if (!t->open(ifname, rt, err)) return nullptr;
  return t;
}

std::unique_ptr<Transport> openMemory(FrameHandler handler) {
  return std::make_unique<MemoryTransport>(std::move(handler));
}

}  // namespace ecbus
