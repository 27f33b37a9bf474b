#include "quor/tools/quorlaunch/control_node.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quor/tools/quorlaunch/log.h"

namespace quor {
namespace launch {

namespace {
constexpr int kBacklog = 5;
constexpr int kHangupWaitMs = 100;
// A client that connects and sends nothing (or reads nothing) holds the
// launcher at most this long.
constexpr int kIoTimeoutMs = 1000;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kDefaultSocketMode = 0660;

bool userInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[i] == gid) return true;
  return false;
}
}  // namespace

mode_t socketModeSetting() {
  const char* text = std::getenv("QUOR_LAUNCH_SOCKET_MODE");
  if (!text || !*text) return kDefaultSocketMode;
  char* end = nullptr;
  unsigned long mode = std::strtoul(text, &end, 8);
  if (*end != '\0' || mode > 0777) {
    QLOG(LOG_WARN, false, "invalid QUOR_LAUNCH_SOCKET_MODE '%s', using %o", text, kDefaultSocketMode);
    return kDefaultSocketMode;
  }
  return static_cast<mode_t>(mode);
}

ControlNode& ControlNode::getInstance() {
  static ControlNode instance;
  return instance;
}

ControlNode::ControlNode() : manager_(NodeManager::getInstance()) {
  std::filesystem::path dir(kControlDir);
  struct stat st;
  if (lstat(kControlDir, &st) == 0) return;  // checked in init
  std::filesystem::create_directories(dir.parent_path());
  if (mkdir(kControlDir, kDirMode) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("create_directories", dir,
                                            std::error_code(errno, std::generic_category()));
}

ControlNode::~ControlNode() {
  if (fd_ >= 0) close(fd_);
}

bool ControlNode::checkDirectory() {
  struct stat st;
  if (lstat(kControlDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    QLOG(LOG_ERROR, false, "'%s' is not a directory of user %d, no control socket", kControlDir,
         static_cast<int>(geteuid()));
    return false;
  }
  if ((st.st_mode & 07777) != kDirMode && chmod(kControlDir, kDirMode) != 0) {
    QLOG(LOG_ERROR, false, "chmod '%s' failed, error: %s", kControlDir, std::strerror(errno));
    return false;
  }
  return true;
}

bool ControlNode::peerAllowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid() ||
      userInGroup(cred.uid, getegid()))
    return true;
  QLOG(LOG_WARN, false, "control peer pid %d uid %d refused", static_cast<int>(cred.pid),
       static_cast<int>(cred.uid));
  return false;
}

bool ControlNode::init(Epoll& epoll) {
  if (!checkDirectory()) return false;
  int fd = createSocket(kControlSocketName, SOCK_STREAM, socketModeSetting());
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      listen(fd, kBacklog) != 0) {
    close(fd);
    QLOG(LOG_ERROR, false, "listen failed");
    return false;
  }
  if (!epoll.registerHandler(fd, [this] { controlHandler(); }, EPOLLIN)) {
    close(fd);
    return false;
  }
  using namespace std::placeholders;
  commands_[ControlRequest::START] = std::bind(&ControlNode::nodeStart, this, _1);
  commands_[ControlRequest::STOP] = std::bind(&ControlNode::nodeStop, this, _1);
  commands_[ControlRequest::RESTART] = std::bind(&ControlNode::nodeRestart, this, _1);
  commands_[ControlRequest::STATUS] = std::bind(&ControlNode::nodeStatus, this, _1);
  commands_[ControlRequest::DISABLE] = std::bind(&ControlNode::nodeDisable, this, _1);
  commands_[ControlRequest::ENABLE] = std::bind(&ControlNode::nodeEnable, this, _1);
  fd_ = fd;
  return true;
}

int ControlNode::createSocket(const std::string& name, int type, mode_t mode) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG(LOG_ERROR, false, "Failed to open socket '%s': %s", name.c_str(), std::strerror(errno));
    return -1;
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::string path = std::string(kControlDir) + "/" + name;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
    QLOG(LOG_ERROR, false, "Failed to unlink old socket '%s': %s", name.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    QLOG(LOG_ERROR, false, "Failed to bind socket '%s': %s", name.c_str(), std::strerror(errno));
    unlink(addr.sun_path);
    close(fd);
    return -1;
  }
  if (chmod(addr.sun_path, mode) != 0) QLOG(LOG_WARN, false, "chmod failed, error: %s", std::strerror(errno));
  QLOG(LOG_DEBUG, false, "Created socket '%s' with mode '%o'", addr.sun_path, static_cast<unsigned>(mode));
  return fd;
}

void ControlNode::controlHandler() {
  int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  struct timeval tv;
  tv.tv_sec = kIoTimeoutMs / 1000;
  tv.tv_usec = (kIoTimeoutMs % 1000) * 1000;
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (!peerAllowed(conn)) {
    close(conn);
    return;
  }

  ControlRequest req;
  ssize_t n;
  do {
    n = recv(conn, &req, sizeof(req), MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(req))) {
    QLOG(LOG_ERROR, false, "received: %d expected: %d errno: %d", static_cast<int>(n),
         static_cast<int>(sizeof(req)), n < 0 ? errno : 0);
    close(conn);
    return;
  }
  QLOG(LOG_DEBUG, false, "control cmd: %d", req.cmd);
  auto op = commands_.find(static_cast<uint32_t>(req.cmd));
  if (op == commands_.end()) {
    QLOG(LOG_WARN, false, "unknow cmd: %d", req.cmd);
    close(conn);
    return;
  }
  // Never read past the name field, terminated or not.
  std::string name(req.name, strnlen(req.name, sizeof(req.name)));
  std::shared_ptr<ControlResponse> resp = op->second(name);

  do {
    n = send(conn, resp.get(), sizeof(*resp), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(*resp))) {
    QLOG(LOG_ERROR, false, "send fail, size: %d", static_cast<int>(n));
    close(conn);
    return;
  }
  struct pollfd pfd;
  pfd.fd = conn;
  pfd.events = POLLRDHUP;
  pfd.revents = 0;
  int r;
  do {
    r = poll(&pfd, 1, kHangupWaitMs);
  } while (r < 0 && errno == EINTR);
  if (r == 0) QLOG(LOG_WARN, false, "poll timeout");
  close(conn);
}

std::shared_ptr<ControlResponse> ControlNode::simple(const std::string& name, bool (Node::*op)()) {
  auto resp = std::make_shared<ControlResponse>();
  std::memset(resp.get(), 0, sizeof(*resp));
  Node* node = manager_.findNode(name);
  if (!node)
    resp->result = ControlResponse::NO_NODE;
  else
    resp->result = (node->*op)() ? ControlResponse::SUCCESS : ControlResponse::FAILED;
  return resp;
}

std::shared_ptr<ControlResponse> ControlNode::nodeStart(const std::string& name) {
  return simple(name, &Node::start);
}
std::shared_ptr<ControlResponse> ControlNode::nodeStop(const std::string& name) {
  return simple(name, &Node::stop);
}
std::shared_ptr<ControlResponse> ControlNode::nodeRestart(const std::string& name) {
  return simple(name, &Node::restart);
}
std::shared_ptr<ControlResponse> ControlNode::nodeDisable(const std::string& name) {
  return simple(name, &Node::disable);
}
std::shared_ptr<ControlResponse> ControlNode::nodeEnable(const std::string& name) {
  return simple(name, &Node::enable);
}

std::shared_ptr<ControlResponse> ControlNode::nodeStatus(const std::string& name) {
  auto resp = std::make_shared<ControlResponse>();
  std::memset(resp.get(), 0, sizeof(*resp));
  Node* node = manager_.findNode(name);
  if (!node) {
    resp->result = ControlResponse::NO_NODE;
    return resp;
  }
  resp->result = ControlResponse::SUCCESS;
  resp->pid = node->pid();
  resp->state = node->state();
  resp->start_time = node->startTimeSeconds();
  return resp;
}

}  // namespace launch
}  // namespace quor
