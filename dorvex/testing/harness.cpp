#include "dorvex/testing/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dorvex_test {
namespace {

const bool g_net = launch_test::isolateNetwork();

std::string mkd(const std::string& base) {
  std::string t = base + ".XXXXXX";
  char* d = ::mkdtemp(&t[0]);
  return d ? std::string(d) : std::string();
}

// Where PATH finds `name`.
std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

// sim/robot_cmds first in PATH, once per process.
const bool g_path = [] {
  const char* old = std::getenv("PATH");
  const std::string p = robotCmdsDir() + ":" + (old ? old : "/usr/bin:/bin");
  ::setenv("PATH", p.c_str(), 1);
  return true;
}();

}  // namespace

std::string sourceDir() {
  const char* s = std::getenv("QUOR_SOURCE_DIR");
  return s ? s : ".";
}

std::string robotCmdsDir() { return sourceDir() + "/sim/robot_cmds"; }

std::string skipReason() {
  if (::geteuid() != 0) return "needs root for its namespaces";
  if (!launch_test::tmpIsolated() || !g_net) return "no private /tmp or network namespace";
  if (which("reboot") != robotCmdsDir() + "/reboot") return "reboot does not resolve to the stand-in";
  return std::string();
}

Env::Env() {
  const std::string base = mkd("/tmp/dorvextest");
  root = base + "/install";
  data = base + "/imptdata";
  // One runtime folder per test program, so the test's own node and every
  // dorvex it starts see each other.
  static const std::string shared_runtime = mkd("/tmp/dorvexrun");
  runtime = shared_runtime;
  scratch = base + "/scratch";
  cmds_dir = base + "/cmds";
  cmds_log = base + "/cmds.log";
  for (const auto& d : {root, etc(), data, runtime, scratch, cmds_dir}) ::mkdir(d.c_str(), 0700);
  vars = {{"QUOR_ROOT", root},        {"QUOR_IMPTDATA", data},     {"QUOR_RUNTIME_DIR", runtime},
          {"ROBOT_CMDS_DIR", cmds_dir}, {"ROBOT_CMDS_LOG", cmds_log}, {"PATH", std::getenv("PATH")}};
  for (const auto& kv : vars) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

Env::~Env() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long long nowMs() { return launch_test::monotonicMs(); }

bool waitPort(int port, double timeout_s) {
  const long long end = nowMs() + static_cast<long long>(timeout_s * 1000 * launch_test::timeScale());
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (nowMs() < end);
  return false;
}

namespace {
std::string netNamespaceOf(const std::string& pid) {
  char buf[128];
  const ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

namespace {
// Fields of /proc/<pid>/stat after the command name: state first. Empty when
// the process is gone.
std::string statFields(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() ? stat.substr(p + 2) : std::string();
}

std::string commandLine(const std::string& pid) {
  std::string cmdline = readFile("/proc/" + pid + "/cmdline");
  for (auto& c : cmdline)
    if (c == '\0') c = ' ';
  return cmdline;
}

// Live processes of this test's network namespace (other programs on the
// machine may run the same commands), zombies left out.
template <class F>
void forEachProcess(F f) {
  const std::string own = netNamespaceOf("self");
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (netNamespaceOf(e->d_name) != own) continue;
    const std::string fields = statFields(e->d_name);
    if (fields.empty() || fields[0] == 'Z') continue;
    f(pid, fields);
  }
  ::closedir(d);
}
}  // namespace

std::vector<int> processesMatching(const std::string& needle) {
  std::vector<int> out;
  forEachProcess([&](int pid, const std::string&) {
    if (commandLine(std::to_string(pid)).find(needle) != std::string::npos) out.push_back(pid);
  });
  return out;
}

std::vector<int> processesRunning(const std::string& command) {
  std::vector<int> out;
  forEachProcess([&](int pid, const std::string&) {
    if (commandLine(std::to_string(pid)).rfind(command + " ", 0) == 0) out.push_back(pid);
  });
  return out;
}

int processGroupOf(int pid) {
  // state ppid pgrp ...
  std::istringstream in(statFields(std::to_string(pid)));
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (!(in >> state >> ppid >> pgrp) || state == 'Z') return 0;
  return pgrp;
}

std::vector<std::string> groupMembers(int pgid) {
  std::vector<std::string> out;
  forEachProcess([&](int pid, const std::string& fields) {
    std::istringstream in(fields);
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (in >> state >> ppid >> pgrp && pgrp == pgid)
      out.push_back(std::to_string(pid) + " " + state + " " + commandLine(std::to_string(pid)));
  });
  return out;
}

std::string runShell(const std::string& cmd) {
  std::string out;
  launch_test::runCommand(cmd, &out, nullptr, 30);
  return out;
}

}  // namespace dorvex_test
