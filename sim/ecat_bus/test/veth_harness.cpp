#include "sim/ecat_bus/test/veth_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include "quor/testing/netns.h"
#include "quor/testing/proc.h"

namespace ecat_veth {
namespace {

// Constructed on first use: the constructor below may run before this
// file's other static objects exist.
std::string& why() {
  static std::string s = "not set up";
  return s;
}

// Runs before main, while the program still has one thread.
__attribute__((constructor)) void enterPrivateNetwork() {
  if (geteuid() != 0) {
    why() = "needs root for a private network namespace";
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why() = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return;
  }
  why() = quortest::loopbackUp() ? "" : "cannot bring up lo";
}

short flagsOf(const std::string& name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int r = fd >= 0 ? ioctl(fd, SIOCGIFFLAGS, &ifr) : -1;
  if (fd >= 0) close(fd);
  return r == 0 ? ifr.ifr_flags : short(-1);
}

// One broadcast read of register 0 on `ifname`; true when the line answers.
bool probe(const std::string& ifname) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88A4));
  if (fd < 0) return false;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(0x88A4);
  sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
  int one = 1;
  setsockopt(fd, SOL_PACKET, 23 /* PACKET_IGNORE_OUTGOING */, &one, sizeof one);
  bool ok = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0) {
    // Ethernet broadcast, EtherType 0x88A4, one BRD of two bytes at 0x0000
    // with index 0xEE (neither the layer's nor anyone else's).
    uint8_t f[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xA4, 14, 0x10,
                     7,    0xEE, 0,    0,    0,    0,    2,    0, 0, 0, 0, 0, 0,    0};
    if (send(fd, f, sizeof f, 0) == ssize_t(sizeof f)) {
      const auto end = quortest::deadline(0.2);
      while (!ok && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t r[1600];
        const ssize_t n = recv(fd, r, sizeof r, 0);
        ok = n >= 30 && r[17] == 0xEE && (r[28] | r[29]) != 0;
      }
    }
  }
  close(fd);
  return ok;
}

}  // namespace

const std::string& unavailable() { return why(); }

bool interfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

bool interfaceRunning(const std::string& name) {
  const short f = flagsOf(name);
  return f != -1 && (f & IFF_UP) && (f & IFF_RUNNING);
}

std::vector<std::string> interfaces() {
  std::vector<std::string> out;
  struct if_nameindex* l = ::if_nameindex();
  for (struct if_nameindex* p = l; p && p->if_index; ++p) out.push_back(p->if_name);
  if (l) if_freenameindex(l);
  return out;
}

std::string simBinary() {
  const char* b = std::getenv("QUOR_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/ecat_bus_sim";
}

bool SimLine::start(const std::string& busYaml, const std::string& ifname, std::string* err) {
  stop();
  char tmpl[] = "/tmp/ecat_veth_XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  ifname_ = ifname;
  std::ofstream(dir_ + "/bus.yaml") << busYaml;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *err = "pipe failed";
    return false;
  }
  const std::string bin = simBinary(), bus = dir_ + "/bus.yaml", log = dir_ + "/log.jsonl";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(bin.c_str(), bin.c_str(), "--bus", bus.c_str(), "--veth", ifname.c_str(), "--log", log.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  ctl_ = in[1];
  out_ = out[0];
  const std::string first = readLine(5000);
  if (first.rfind("ready", 0) != 0) {
    *err = "simulator did not come up: '" + first + "'";
    stop();
    return false;
  }
  const auto end = quortest::deadline(5);
  while (!interfaceRunning(ifname)) {
    if (std::chrono::steady_clock::now() > end) {
      *err = ifname + " has no carrier";
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (!probe(ifname)) {
    if (std::chrono::steady_clock::now() > end) {
      *err = "the simulated line does not answer on " + ifname;
      stop();
      return false;
    }
  }
  return true;
}

std::string SimLine::readLine(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return l;
    }
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char b[512];
    const ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return "";
    outBuf_.append(b, size_t(n));
  }
}

std::string SimLine::control(const std::string& line) {
  if (ctl_ < 0) return "";
  const std::string l = line + "\n";
  if (write(ctl_, l.data(), l.size()) != ssize_t(l.size())) return "";
  return readLine(3000);
}

std::vector<std::string> SimLine::log() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/log.jsonl");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void SimLine::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    const auto end = quortest::deadline(5);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The pair disappears with the simulator's namespace.
    const auto gone = quortest::deadline(5);
    while (!ifname_.empty() && interfaceExists(ifname_) && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (ctl_ >= 0) close(ctl_);
  if (out_ >= 0) close(out_);
  ctl_ = out_ = -1;
  outBuf_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  dir_.clear();
}

}  // namespace ecat_veth
