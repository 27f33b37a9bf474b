#include "sim/ecat_bus/veth.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ecsim {
namespace {

struct Msg {
  std::vector<uint8_t> b;
  explicit Msg(uint16_t type, uint16_t flags) {
    b.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
    auto* h = reinterpret_cast<nlmsghdr*>(b.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
  }
  ifinfomsg* ifi() { return reinterpret_cast<ifinfomsg*>(b.data() + NLMSG_HDRLEN); }
  size_t attr(uint16_t type, const void* data, size_t len) {
    const size_t off = NLMSG_ALIGN(b.size());
    b.resize(off + RTA_ALIGN(RTA_LENGTH(len)), 0);
    auto* a = reinterpret_cast<rtattr*>(b.data() + off);
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    if (len) memcpy(RTA_DATA(a), data, len);
    return off;
  }
  void close(size_t off) { reinterpret_cast<rtattr*>(b.data() + off)->rta_len = uint16_t(b.size() - off); }
  bool send(int fd, std::string* err) {
    reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = uint32_t(b.size());
    if (::send(fd, b.data(), b.size(), 0) < 0) {
      if (err) *err = std::string("netlink send: ") + strerror(errno);
      return false;
    }
    char r[4096];
    const ssize_t n = recv(fd, r, sizeof r, 0);
    if (n < ssize_t(NLMSG_HDRLEN)) {
      if (err) *err = "netlink: no answer";
      return false;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(r);
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int e = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (e) {
        if (err) *err = std::string("netlink: ") + strerror(e);
        return false;
      }
    }
    return true;
  }
};

bool setUp(int sock, const std::string& name, bool up) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  if (up) ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  else ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_UP);
  return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

int indexOf(int sock, const std::string& name) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ioctl(sock, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
}

void ipv6Off(const std::string& name) {
  const std::string p = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // no IPv6 here at all
  (void)!write(fd, "1", 1);
  close(fd);
}

}  // namespace

bool Veth::create(const std::string& name, std::string* err) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *err = "interface name must have 1 to 15 characters";
    return false;
  }
  name_ = name;
  peer_ = "ecsim" + std::to_string(getpid() % 1000000000);
  oldNl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  oldSock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (oldNl_ < 0 || oldSock_ < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return false;
  }
  {
    Msg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.attr(IFLA_IFNAME, name.c_str(), name.size() + 1);
    const size_t li = m.attr(IFLA_LINKINFO, nullptr, 0);
    m.attr(IFLA_INFO_KIND, "veth", 5);
    const size_t data = m.attr(IFLA_INFO_DATA, nullptr, 0);
    const size_t peer = m.attr(VETH_INFO_PEER, nullptr, 0);
    m.b.resize(m.b.size() + sizeof(ifinfomsg), 0);
    m.attr(IFLA_IFNAME, peer_.c_str(), peer_.size() + 1);
    m.close(peer);
    m.close(data);
    m.close(li);
    if (!m.send(oldNl_, err)) {
      *err = "cannot create veth " + name + ": " + *err;
      return false;
    }
  }
  made_ = true;
  ipv6Off(name);
  const int peerIndex = indexOf(oldSock_, peer_);
  if (unshare(CLONE_NEWNET) != 0) {
    *err = std::string("unshare: ") + strerror(errno);
    return false;
  }
  const int ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  {
    Msg m(RTM_NEWLINK, 0);
    m.ifi()->ifi_index = peerIndex;
    m.attr(IFLA_NET_NS_FD, &ns, sizeof ns);
    if (!m.send(oldNl_, err)) {
      *err = "cannot move the peer: " + *err;
      close(ns);
      return false;
    }
  }
  close(ns);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setUp(s, "lo", true);
  ipv6Off(peer_);
  const bool ok = setUp(s, peer_, true);
  close(s);
  if (!ok || !setUp(oldSock_, name_, true)) {
    *err = "cannot bring the pair up";
    return false;
  }
  return true;
}

bool Veth::setPeerUp(bool up) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool ok = setUp(s, peer_, up);
  close(s);
  return ok;
}

void Veth::destroy() {
  if (made_ && oldNl_ >= 0) {
    Msg m(RTM_DELLINK, 0);
    m.attr(IFLA_IFNAME, name_.c_str(), name_.size() + 1);
    m.send(oldNl_, nullptr);
  }
  made_ = false;
  if (oldNl_ >= 0) close(oldNl_);
  if (oldSock_ >= 0) close(oldSock_);
  oldNl_ = oldSock_ = -1;
}

}  // namespace ecsim
