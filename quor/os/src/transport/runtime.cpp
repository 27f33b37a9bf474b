// The core's life cycle: start (runtime directory, listening socket,
// record), the I/O thread that serves links and discovery, signals and stop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime.h"

namespace quor {
namespace core {

namespace {

constexpr int kRescanMs = 500;

void signalHandler(int);
int g_signal_fd = -1;

void signalHandler(int) {
  int saved = errno;
  char c = 1;
  if (g_signal_fd >= 0) {
    ssize_t r = ::write(g_signal_fd, &c, 1);
    (void)r;
  }
  errno = saved;
}

void atExit() { Core::get().shutdown(); }

}  // namespace

std::string normalizeTopic(const std::string& topic) {
  if (topic.empty() || topic[0] == '/') return topic;
  return "/" + topic;
}

void coreLog(int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  const char* tag = level >= TRACE_ERROR  ? "ERROR"
                    : level >= TRACE_WARN ? "WARN"
                    : level >= TRACE_INFO ? "INFO"
                                          : "DEBUG";
  std::fprintf(stderr, "[%s] [quor] %s\n", tag, buf);
}

// ---------------------------------------------------------------- core

Core& Core::get() {
  static Core* core = new Core();  // never destroyed: threads may outlive main
  return *core;
}

Core::Core() { pid_ = ::getpid(); }

std::string Core::nodeName() {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

void Core::setNodeName(const std::string& name) {
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = name;
  caller_id_.assign(CALLER_ID_SIZE, 0);
  std::memcpy(caller_id_.data(), name.data(), std::min<size_t>(name.size(), CALLER_ID_SIZE));
}

const Bytes& Core::callerId() {
  // Written once by init before any publisher can publish.
  return caller_id_;
}

namespace {
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

Status Core::openRuntimeDir() {
  const char* env = std::getenv("QUOR_RUNTIME_DIR");
  dir_ = env && *env ? env : "/tmp/quor-" + std::to_string(::geteuid());
  bool created = false;
  {
    std::error_code ec;
    created = std::filesystem::create_directories(dir_, ec);
  }
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {Errc::kUnusable, "runtime directory " + dir_ + " is not usable"};
  if (st.st_uid != ::geteuid()) return {Errc::kPermission, "runtime directory " + dir_ + " belongs to another user"};
  if (created) {
    if (::chmod(dir_.c_str(), 0700) != 0) return {Errc::kIo, sysError("cannot make " + dir_ + " private")};
  } else if (st.st_mode & 0077) {
    // Not ours to change (it may be a shared folder); peers are still
    // checked by their credentials on every link.
    coreLog(TRACE_WARN, "runtime directory %s is open to other users", dir_.c_str());
  }
  return {};
}

Status Core::openListener() {
  const std::string base = std::to_string(pid_) + "-" + std::to_string(start_);
  record_path_ = dir_ + "/" + base + ".node";
  socket_path_ = dir_ + "/" + base + ".sock";
  sockaddr_un addr{};
  if (socket_path_.size() >= sizeof(addr.sun_path))
    return {Errc::kUnusable, "runtime directory path too long for a socket: " + dir_};
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path_.c_str());
  ::unlink(socket_path_.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::chmod(socket_path_.c_str(), 0600) != 0)
    return {Errc::kIo, sysError("cannot listen on " + socket_path_)};
  return {};
}

Status Core::openEventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return {Errc::kIo, sysError("cannot create the event loop (epoll_create1)")};
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return {Errc::kIo, sysError("cannot create the wake-up event (eventfd)")};
  // Without a directory watch the periodic rescan still finds peers.
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ >= 0 &&
      ::inotify_add_watch(inotify_fd_, dir_.c_str(), IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE) < 0) {
    coreLog(TRACE_WARN, "no watch on %s (%s): peers are found by the rescan", dir_.c_str(), std::strerror(errno));
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
  for (int fd : {listen_fd_, wake_fd_, inotify_fd_}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
      return {Errc::kIo, sysError("cannot watch the core's descriptors (epoll_ctl)")};
  }
  setLinkEpoll(epoll_fd_);
  return {};
}

Status Core::openSignalPipe() {
  if (::pipe2(signal_pipe_, O_CLOEXEC) != 0) return {Errc::kIo, sysError("cannot create the signal pipe (pipe2)")};
  if (::fcntl(signal_pipe_[1], F_SETFL, O_NONBLOCK) != 0)
    return {Errc::kIo, sysError("cannot make the signal pipe non-blocking")};
  return {};
}

void Core::closeStartFds() {
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_, &inotify_fd_, &signal_pipe_[0], &signal_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Core::startSignalThread() {
  g_signal_fd = signal_pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = signalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // The signal thread sleeps in read() until the handler writes to the
  // pipe, so the handler must never be run by that thread: a runtime that
  // defers handlers until the interrupted call returns (ThreadSanitizer
  // does) would then wait for itself and the process never stops. The
  // thread is born with both signals blocked, and the kernel hands them to
  // another thread.
  sigset_t handled, previous;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &handled, &previous);
  signal_thread_ = std::thread([this] { signalLoop(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  signal_thread_.detach();
}

void Core::waitForFirstScan() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    bool done = first_scan_done_.load();
    if (done) {
      std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
      for (auto& kv : links_) {
        if (kv.second->outgoing && !kv.second->closed() && !kv.second->synced) done = false;
      }
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status Core::init(const std::string& name, const std::function<void()>& cb) {
  if (inited_.load()) return {};
  setNodeName(name);
  shutdown_cb_ = cb;
  pid_ = ::getpid();
  start_ = processStartTime(pid_);

  Status s = openRuntimeDir();
  if (!s.isOk()) return s;
  // Every subscriber of every linked process leaves one inbox descriptor
  // here: raise a low soft limit (up to 65536, within the hard limit).
  rlimit files{};
  const rlim_t want = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < want) {
    files.rlim_cur = std::min(want, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
      coreLog(TRACE_WARN, "open-file limit stays at %llu: %s", static_cast<unsigned long long>(files.rlim_cur),
              std::strerror(errno));
  }
  for (Status (Core::*step)() : {&Core::openListener, &Core::openEventLoop, &Core::openSignalPipe}) {
    s = (this->*step)();
    if (!s.isOk()) {
      closeStartFds();
      return s;
    }
  }

  running_ = true;
  inited_ = true;
  writeRecord();
  startSignalThread();
  {
    // Under the shutdown lock: a SIGTERM's shutdown, run on the signal
    // thread, reads io_thread_ and must see it whole.
    std::lock_guard<std::mutex> guard(shutdown_mutex_);
    io_stop_ = false;
    io_thread_ = std::thread([this] { ioLoop(); });
  }
  // Meet the processes already running before returning, so that what this
  // node registers next finds its peers at once.
  waitForFirstScan();
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(atExit);
  }
  return {};
}

void Core::signalLoop() {
  ::prctl(PR_SET_NAME, "quor_signal", 0, 0, 0);
  for (;;) {
    char c;
    ssize_t r = ::read(signal_pipe_[0], &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (signalled_.exchange(true)) continue;
    if (shutdown_cb_) {
      shutdown_cb_();
    } else {
      shutdown();
    }
  }
}

void Core::spin() {
  std::unique_lock<std::mutex> lock(spin_mutex_);
  spin_cond_.wait(lock, [this] { return !running_.load(); });
}

void Core::shutdown() {
  // Serialised: the signal thread and an exit handler may both get here.
  std::lock_guard<std::mutex> guard(shutdown_mutex_);
  running_ = false;
  waitForCallbacks();
  if (inited_.load() && io_thread_.joinable()) {
    io_stop_ = true;
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
    if (io_thread_.get_id() == std::this_thread::get_id()) {
      io_thread_.detach();
    } else {
      io_thread_.join();
    }
    closeAll();
  }
  {
    std::lock_guard<std::mutex> lock(spin_mutex_);
  }
  spin_cond_.notify_all();
}

void Core::waitForCallbacks() {
  // Callbacks already running end before shutdown returns (none starts after
  // running_ went false), so a program may destroy what they touch once it
  // has shut down. Bounded: a callback blocked on the caller of shutdown (or
  // on anything else) delays the stop by at most a second.
  std::vector<std::shared_ptr<SubscriberState>> subs;
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    for (auto& kv : subs_) subs.push_back(kv.second);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& s : subs) {
    if (s->deliveringHere()) continue;  // shutdown called from this callback
    while (s->delivering.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void Core::closeAll() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    for (auto& kv : links_) links.push_back(kv.second);
  }
  for (auto& l : links) {
    l->close();
    onLinkDown(l);
  }
  ::unlink(record_path_.c_str());
  ::unlink(socket_path_.c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Core::ioLoop() {
  ::prctl(PR_SET_NAME, "quor_io", 0, 0, 0);
  rescan();
  first_scan_done_ = true;
  auto last_scan = std::chrono::steady_clock::now();
  epoll_event events[64];
  while (!io_stop_.load()) {
    int n = ::epoll_wait(epoll_fd_, events, 64, 100);
    bool scan = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t v;
        ssize_t r = ::read(wake_fd_, &v, sizeof v);
        (void)r;
      } else if (fd == listen_fd_) {
        acceptOne();
      } else if (fd == inotify_fd_) {
        char buf[4096];
        while (::read(inotify_fd_, buf, sizeof buf) > 0) {
        }
        scan = true;
      } else {
        std::shared_ptr<Link> link;
        {
          std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
          auto it = links_.find(fd);
          if (it != links_.end()) link = it->second;
        }
        if (!link) continue;
        if (events[i].events & EPOLLOUT) link->flush();
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readLink(link);
      }
    }
    if (io_stop_.load()) break;
    reportLosses();
    if (record_dirty_.load()) writeRecord();
    auto now = std::chrono::steady_clock::now();
    if (scan || now - last_scan > std::chrono::milliseconds(kRescanMs)) {
      last_scan = now;
      rescan();
    }
  }
}

}  // namespace core
}  // namespace quor
