// quornode: command-line client of the launcher's control socket; "list"
// prints the node list of the middleware graph.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ctime>
#include <map>
#include <string>

#include "quor/tools/quorlaunch/control_protocol.h"
#include "quor/tools/quornode/node_list.h"

using quor::launch::ControlRequest;
using quor::launch::ControlResponse;

namespace {

constexpr int kReplyTimeoutMs = 15000;

void printHelps(const char* prog) {
  std::fprintf(stderr, "Usage: %s [COMMAND] [OPTIONS] [NAME]\n\n", prog);
  std::fprintf(stderr, "COMMAND:\n");
  std::fprintf(stderr, "* list:     Display node list\n");
  std::fprintf(stderr, "* start:    Start quorlaunch's node,        [NAME] - node name\n");
  std::fprintf(stderr, "* stop:     Stop quorlaunch's node,         [NAME] - node name\n");
  std::fprintf(stderr, "* restart:  Restart quorlaunch's node,      [NAME] - node name\n");
  std::fprintf(stderr, "* disable:  Disable quorlaunch's node,      [NAME] - node name\n");
  std::fprintf(stderr, "* enable:   Enable quorlaunch's node,       [NAME] - node name\n");
  std::fprintf(stderr, "* status:   Print quorlaunch's node status, [NAME] - node name\n");
}

const char* resultText(int32_t result) {
  switch (result) {
    case ControlResponse::SUCCESS: return "Success";
    case ControlResponse::NO_NODE: return "Unknow Node Name";
    case ControlResponse::FAILED: return "Control Failed";
    default: return "Unknow Result";
  }
}

const char* stateText(int32_t state) {
  static const char* kStates[] = {"stopped", "running", "restarting", "disabled"};
  return (state >= 0 && state <= 3) ? kStates[state] : "unknow";
}

// One request and its reply; nullptr on success, else the client's error
// line.
const char* exchange(int32_t cmd, const std::string& name, ControlResponse* resp) {
  ControlRequest req;
  std::memset(&req, 0, sizeof(req));
  req.cmd = cmd;
  std::memcpy(req.name, name.data(), name.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "Create socket failed.\n";
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, quor::launch::kControlSocketPath, sizeof(addr.sun_path) - 1);
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                         std::strlen(addr.sun_path) + 1);
  int r;
  do {
    r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd);
    return "Connect quorlaunch failed.\n";
  }
  ssize_t n;
  do {
    n = send(fd, &req, sizeof(req), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(req))) {
    close(fd);
    return "Send to quorlaunch failed.\n";
  }
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  do {
    r = poll(&pfd, 1, kReplyTimeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    close(fd);
    return "Wait quorlaunch response timeout.\n";
  }
  if (!(pfd.revents & POLLIN)) {
    close(fd);
    return (pfd.revents & POLLHUP) ? "Wait quorlaunch response hup.\n" : "";
  }
  do {
    n = recv(fd, resp, sizeof(*resp), MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof(*resp))) return "Recv quorlaunch response failed.\n";
  return nullptr;
}

// Sends one request and prints the reply; every outcome ends with status 0.
void control(int32_t cmd, const std::string& name) {
  struct stat st;
  if (lstat(quor::launch::kControlDir, &st) != 0 && mkdir(quor::launch::kControlDir, 0750) != 0 &&
      errno != EEXIST) {
    std::fprintf(stderr, "Create %s failed: %s\n", quor::launch::kControlDir, std::strerror(errno));
    return;
  }
  ControlResponse resp;
  if (const char* error = exchange(cmd, name, &resp)) {
    std::fputs(error, stderr);
    return;
  }
  std::fprintf(stderr, "Control result: '%s'\n\n", resultText(resp.result));
  if (cmd == ControlRequest::STATUS && resp.result == ControlResponse::SUCCESS) {
    std::fprintf(stderr, "Node( %s ) status:\n", name.c_str());
    std::fprintf(stderr, "\t pid: %d\n", resp.pid);
    std::fprintf(stderr, "\t state: %s\n", stateText(resp.state));
    char when[64] = "";
    time_t t = static_cast<time_t>(resp.start_time);
    struct tm tm;
    if (localtime_r(&t, &tm)) std::strftime(when, sizeof(when), "%F %T", &tm);
    std::fprintf(stderr, "\t start_time: %s\n", when);
  }
  std::fprintf(stderr, "\n");
}

// The running launcher's nodes, by the names the control commands take,
// with their state; nothing when no launcher has published its names.
void listLauncherNodes() {
  std::ifstream in(quor::launch::kNodeNamesPath);
  std::string name;
  bool header = false;
  while (std::getline(in, name)) {
    if (name.empty()) continue;
    if (!header) {
      std::printf("quorlaunch nodes (the NAME of start, stop, restart, status, disable, enable):\n");
      header = true;
    }
    ControlResponse resp;
    const char* error = exchange(ControlRequest::STATUS, name, &resp);
    if (error || resp.result != ControlResponse::SUCCESS)
      std::printf("  %-24s ?\n", name.c_str());
    else if (resp.pid > 0)
      std::printf("  %-24s %-10s pid %d\n", name.c_str(), stateText(resp.state), resp.pid);
    else
      std::printf("  %-24s %s\n", name.c_str(), stateText(resp.state));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    // The graph's node names first, then the launcher's names for them.
    const int status = quor::quornode::listNodes();
    listLauncherNodes();
    return status;
  }
  if (argc != 3) {
    printHelps(argv[0]);
    return 0;
  }
  static const std::map<std::string, int32_t> kCommands = {
      {"start", ControlRequest::START},     {"stop", ControlRequest::STOP},
      {"restart", ControlRequest::RESTART}, {"status", ControlRequest::STATUS},
      {"disable", ControlRequest::DISABLE}, {"enable", ControlRequest::ENABLE}};
  auto cmd = kCommands.find(argv[1]);
  if (cmd == kCommands.end()) {
    std::fprintf(stderr, "Unknow control cmd: %s\n", argv[1]);
    printHelps(argv[0]);
    return 0;
  }
  std::string name = argv[2];
  if (name.size() > quor::launch::kNodeNameField - 1) {
    std::fprintf(stderr, "Error: Parameter length is too long.\n\n");
    return 255;
  }
  control(cmd->second, name);
  return 0;
}
