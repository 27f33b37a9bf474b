#include "dorvex/utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "robotkit/mtrace.h"

namespace dorvex {
namespace {

const char* const ErrMsg[] = {"success", "open dir fail", "open file fail"};

std::mutex g_if_mutex;
std::vector<std::string> interfaceNames;

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int Utils::ExecuteCmd(CmdLiteral command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "execute cmd:%s err:%s", command.c_str(), std::strerror(errno));
    return -1;
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, pipe)) output.append(buf, std::strlen(buf));
  ::pclose(pipe);
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "execute cmd:%s output:%s", command.c_str(), output.c_str());
  return 0;
}

int Utils::System(CmdLiteral command) { return std::system(command.c_str()); }

int Utils::GetConfig(const std::string& path, std::string& output) {
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "get config file:%s", path.c_str());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ERR_OPEN_FILE;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERR_OPEN_FILE;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ERR_OPEN_FILE;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  output.swap(text);
  // The content may be anything, secrets included: path and size only.
  ROBOTKIT_LOG(robotkit::LOG_INFO, "file:%s file_size:%zu", path.c_str(), output.size());
  return 0;
}

int Utils::SetConfig(const std::string& path, const std::string& content) {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "set config file:%s size:%zu", path.c_str(), content.size());
  struct stat st;
  mode_t mode = 0644;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return ERR_OPEN_FILE;  // links and folders are not replaced
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return ERR_OPEN_FILE;
  }
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "set config file:%s err:%s", path.c_str(), std::strerror(errno));
    return ERR_OPEN_FILE;
  }
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "set config file:%s err:%s", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return ERR_OPEN_FILE;
  }
  return 0;
}

std::vector<std::string> Utils::SplitStringToLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> Utils::SplitStringToMap(const std::string& text, const std::string& separator) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "SplitStringToMap:%s", text.c_str());
  std::map<std::string, std::string> out;
  if (separator.empty()) return out;
  for (const auto& line : SplitStringToLines(text)) {
    const size_t pos = line.find(separator);
    if (pos == std::string::npos) continue;
    const std::string key = line.substr(0, pos);
    out[key] = line.substr(pos + separator.size());
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "%s:%s", key.c_str(), out[key].c_str());
  }
  return out;
}

std::vector<NetworkInterface> Utils::GetLocalNetworkInterfaces() {
  std::vector<NetworkInterface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    return out;
  }
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if (std::strcmp(text, "127.0.0.1") == 0) continue;
    out.push_back({it->ifa_name ? it->ifa_name : "", text});
  }
  ::freeifaddrs(list);
  return out;
}

const std::vector<std::string>& Utils::GetNetworkInterfaces() {
  std::lock_guard<std::mutex> lock(g_if_mutex);
  if (!interfaceNames.empty()) return interfaceNames;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return interfaceNames;
  }
  char buf[1024];
  struct ifconf ifc;
  std::memset(&ifc, 0, sizeof ifc);
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (::ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "ioctl error:%s", std::strerror(errno));
    ::close(fd);
    return interfaceNames;
  }
  const int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < count; ++i) {
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, ifc.ifc_req[i].ifr_name, IFNAMSIZ);
    req.ifr_name[IFNAMSIZ - 1] = 0;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "ioctl if_name:%s error:%s", req.ifr_name, std::strerror(errno));
      continue;
    }
    if (req.ifr_flags & IFF_LOOPBACK) continue;
    interfaceNames.push_back(req.ifr_name);
  }
  ::close(fd);
  return interfaceNames;
}

const char* Utils::GetErrMsg(int code) {
  if (code >= 0 && code <= 2) return ErrMsg[code];
  return std::strerror(errno);
}

}  // namespace dorvex
