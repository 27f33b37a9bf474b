#include "quor/testing/launch_harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include "quor/testing/netns.h"
#include "quor/testing/proc.h"

extern char** environ;

namespace launch_test {

namespace {
// Top-level folders under /tmp that the tests need to keep seeing through
// the private /tmp: the build and source trees (a checkout may live there).
std::vector<std::string> keptTmpFolders() {
  std::vector<std::string> out;
  char cwd[4096];
  const char* candidates[] = {std::getenv("QUOR_BUILD_DIR"), std::getenv("QUOR_SOURCE_DIR"),
                              getcwd(cwd, sizeof(cwd))};
  for (const char* c : candidates) {
    if (!c) continue;
    std::string p = c;
    if (p.compare(0, 5, "/tmp/") != 0) continue;
    std::string top = p.substr(5, p.find('/', 5) == std::string::npos ? std::string::npos
                                                                       : p.find('/', 5) - 5);
    if (!top.empty() && std::find(out.begin(), out.end(), top) == out.end()) out.push_back(top);
  }
  return out;
}

// Runs before main, while the process still has one thread.
bool isolate() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The old /tmp stays reachable through this descriptor after the tmpfs
  // covers it, so kept folders can be bound back in. It must be opened in
  // the new namespace: a bind from another namespace's mount is refused.
  int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return false;
  bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  if (ok) {
    for (const auto& top : keptTmpFolders()) {
      std::string target = "/tmp/" + top;
      std::string source = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
      mkdir(target.c_str(), 0755);
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ok = false;
    }
  }
  close(old_tmp);
  return ok;
}
const bool g_isolated = isolate();

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}
}  // namespace

bool tmpIsolated() { return g_isolated; }

bool isolateNetwork() { return quortest::privateNetwork(); }

std::string binDir() {
  const char* b = std::getenv("QUOR_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin";
}

std::string makeTempDir() {
  char tmpl[] = "/tmp/launchtest.XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string logExcerpt(const std::string& path, const std::string& keep, const std::string& drop,
                       size_t max_bytes) {
  const std::regex k(keep), d(drop.empty() ? "$^" : drop);
  std::string out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, k) && (drop.empty() || !std::regex_search(line, d))) out += line + "\n";
  return out.size() > max_bytes ? out.substr(out.size() - max_bytes) : out;
}

std::map<pid_t, std::string> childrenOf(pid_t parent) {
  std::map<pid_t, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::string comm = readFile(e.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out[std::stoi(name)] = comm;
  }
  return out;
}

SimFolders makeSimFolders(const std::string& imptdata_source) {
  namespace fs = std::filesystem;
  const char* src_env = std::getenv("QUOR_SOURCE_DIR");
  const char* build_env = std::getenv("QUOR_BUILD_DIR");
  const std::string src = src_env ? src_env : ".", build = build_env ? build_env : ".";
  SimFolders f;
  f.work = makeTempDir();
  f.root = f.work + "/install";
  f.imptdata = f.work + "/" + imptdata_source;
  f.runtime = f.work + "/runtime";
  const auto copy = [](const std::string& from, const std::string& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_existing);
  };
  copy(src + "/config/etc", f.root + "/etc");
  copy(src + "/ecat_relay/config", f.root + "/etc/ecat_relay/config");
  copy(src + "/ethercat/config", f.root + "/etc/zelk_ethercat/config");
  copy(src + "/config/" + imptdata_source, f.imptdata);
  if (fs::exists(build + "/kest1_controllers/test/policies/etc"))
    copy(build + "/kest1_controllers/test/policies/etc", f.root + "/etc");
  for (const char* d : {"log", "dev", "stubs"}) fs::create_directories(f.work + "/" + d);
  fs::create_directories(f.runtime);
  chmod(f.runtime.c_str(), 0700);
  for (const char* c : {"ping", "reboot", "setserial"}) {
    writeFile(f.work + "/stubs/" + c, "#!/bin/sh\nexit 0\n");
    chmod((f.work + "/stubs/" + c).c_str(), 0755);
  }
  return f;
}

std::map<std::string, std::string> SimFolders::env() const {
  const char* build = std::getenv("QUOR_BUILD_DIR");
  const char* path = std::getenv("PATH");
  const std::string b = build ? build : ".";
  return {{"QUOR_ROOT", root},
          {"QUOR_IMPTDATA", imptdata},
          {"QUOR_BIN_PATH", b + "/bin"},
          {"QUOR_PLUGIN_PATH", b + "/lib"},
          {"QUOR_RUNTIME_DIR", runtime},
          {"PATH", work + "/stubs:" + std::string(path ? path : "")}};
}

long long monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<Event> readEvents(const std::string& path) {
  std::vector<Event> out;
  std::istringstream in(readFile(path));
  Event e;
  while (in >> e.what >> e.name >> e.pid >> e.ms) out.push_back(e);
  return out;
}

size_t countOf(const std::vector<Event>& ev, const std::string& what, const std::string& name) {
  size_t n = 0;
  for (const auto& e : ev)
    if (e.what == what && (name.empty() || e.name == name)) ++n;
  return n;
}

bool alive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // A zombie still answers kill(); look at its state.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

double timeScale() { return quortest::timeScale(); }

int runCommand(const std::string& cmd, std::string* out, std::string* err, int timeout_s) {
  std::string dir = makeTempDir();
  std::string o = dir + "/o", e = dir + "/e";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    int fi = open("/dev/null", O_RDONLY);
    dup2(fi, 0);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
  int rc = -1;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (monotonicMs() > end) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  if (out) *out = readFile(o);
  if (err) *err = readFile(e);
  std::string rm = "rm -rf " + dir;
  (void)!system(rm.c_str());
  return rc;
}

namespace {
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_dir, const std::string& cwd) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    envs.push_back(kv);
  }
  for (const auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fo = open((out_dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open((out_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

int waitChild(pid_t pid, bool* reaped, double timeout_s) {
  long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
  int status = 0;
  do {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  } while (monotonicMs() < end);
  return -1;
}

void killGroup(pid_t pid, bool reaped) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  if (!reaped) waitpid(pid, nullptr, 0);
}
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd)
    : dir_(makeTempDir()) {
  pid_ = spawn(argv, env, dir_, cwd);
}

Child::~Child() {
  killGroup(pid_, reaped_);
  std::string rm = "rm -rf " + dir_;
  (void)!system(rm.c_str());
}

void Child::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Child::waitExit(double timeout_s) { return waitChild(pid_, &reaped_, timeout_s); }

Launcher::Launcher(const std::string& yaml, const std::map<std::string, std::string>& env,
                   const std::string& cwd)
    : dir_(makeTempDir()), env_(env), cwd_(cwd.empty() ? dir_ : cwd) {
  std::string text = yaml;
  replaceAll(text, "@FIXTURE@", binDir() + "/launch_fixture_node");
  replaceAll(text, "@DIR@", dir_);
  writeFile(dir_ + "/launch.yaml", text);
  env_["FIXTURE_EVENTS"] = eventsPath();
}

Launcher::~Launcher() {
  // The launcher and its nodes share one process group.
  killGroup(pid_, reaped_);
  std::string rm = "rm -rf " + dir_;
  (void)!system(rm.c_str());
}

bool Launcher::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binDir() + "/quorlaunch"};
  if (args.empty())
    argv.push_back(dir_ + "/launch.yaml");
  else
    argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env_, dir_, cwd_);
  return pid_ > 0;
}

bool Launcher::waitLog(const std::string& text, double timeout_s) const {
  long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
  do {
    if (log().find(text) != std::string::npos) return true;
    usleep(20000);
  } while (monotonicMs() < end);
  return false;
}

bool Launcher::waitEvents(const std::string& what, size_t count, double timeout_s) const {
  long long end = monotonicMs() + static_cast<long long>(timeout_s * 1000 * timeScale());
  do {
    if (countOf(events(), what) >= count) return true;
    usleep(20000);
  } while (monotonicMs() < end);
  return false;
}

void Launcher::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Launcher::waitExit(double timeout_s) { return waitChild(pid_, &reaped_, timeout_s); }

}  // namespace launch_test
