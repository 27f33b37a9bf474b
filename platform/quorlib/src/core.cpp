// The core: endpoint graph of this process, discovery of other processes
// through registration records in the runtime directory, one link per pair
// of processes, and per-endpoint delivery threads.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_impl.h"

namespace quor {
namespace core {

void setLinkEpoll(int fd);

namespace {

constexpr uint32_t kMaxFrame = 512u << 20;
constexpr int kRescanMs = 500;

void put32(Bytes& b, uint32_t v) {
  uint8_t tmp[4];
  std::memcpy(tmp, &v, 4);
  b.insert(b.end(), tmp, tmp + 4);
}
void put64(Bytes& b, uint64_t v) {
  uint8_t tmp[8];
  std::memcpy(tmp, &v, 8);
  b.insert(b.end(), tmp, tmp + 8);
}
void putStr(Bytes& b, const std::string& s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Fills in the length word of a frame built from offset 0.
void sealFrame(Bytes& b, size_t payload_len) {
  uint32_t len = static_cast<uint32_t>(b.size() - 4 + payload_len);
  std::memcpy(b.data(), &len, 4);
}
Bytes frameStart(FrameKind kind) {
  Bytes b(4, 0);
  b.push_back(kind);
  return b;
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (end - p < static_cast<long>(sizeof(T))) {
      ok = false;
      return v;
    }
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }
  std::string str() {
    uint32_t n = get<uint32_t>();
    if (!ok || static_cast<uint64_t>(end - p) < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

// Record text fields are percent-escaped so that no name can break a line.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '%' || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%" : out;
}
std::string unescape(const std::string& s) {
  if (s == "%") return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parseRecord(const std::string& path, NodeRecord& r) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool have_pid = false, have_start = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "pid") {
      long v = 0;
      ls >> v;
      r.pid = static_cast<pid_t>(v);
      have_pid = v > 0;
    } else if (key == "start") {
      ls >> r.start;
      have_start = true;
    } else if (key == "name") {
      std::string v;
      ls >> v;
      r.name = unescape(v);
    } else if (key == "socket") {
      std::string v;
      ls >> v;
      r.socket = v;
    } else if (key == "endpoint") {
      EndpointInfo e{};
      std::string dir, topic, type, md5;
      int latch = 0, reliable = 0;
      ls >> e.eid >> dir >> e.kind >> latch >> reliable >> e.queue >> topic >> type >> md5;
      if (!ls) continue;
      e.publisher = dir == "pub";
      e.latch = latch;
      e.reliable = reliable;
      e.topic = unescape(topic);
      e.type = unescape(type);
      e.md5 = unescape(md5);
      r.endpoints.push_back(e);
    }
  }
  // The socket must be a plain file name inside the runtime directory.
  if (r.socket.empty() || r.socket.find('/') != std::string::npos || r.socket[0] == '.') return false;
  return have_pid && have_start;
}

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

// Only processes of our own user (or root) may join.
bool peerTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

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
  const char* tag = level >= 8 ? "ERROR" : level >= 4 ? "WARN" : level >= 2 ? "INFO" : "DEBUG";
  std::fprintf(stderr, "[%s] [quor] %s\n", tag, buf);
}

uint64_t processStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // Plain read(): the process may vanish while we read, and a stream would
  // throw from underflow then.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string text(buf, static_cast<size_t>(n));
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fs(text.substr(close + 1));
  std::string state;
  fs >> state;
  if (state == "Z" || state == "X") return 0;
  std::string field;
  // Fields 4..21 then starttime (22).
  for (int i = 4; i <= 21; ++i) fs >> field;
  uint64_t start = 0;
  fs >> start;
  return start;
}

// ---------------------------------------------------------------- delivery

void SubscriberState::push(Delivery d) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop || !enabled.load(std::memory_order_relaxed)) return;
    queue.push_back(std::move(d));
    while (queue.size() > bound) queue.pop_front();
  }
  cond.notify_one();
}

void SubscriberState::run() {
  ::prctl(PR_SET_NAME, "quor_recv", 0, 0, 0);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    cond.wait(lock, [this] { return stop || !queue.empty(); });
    if (stop) return;
    Delivery d = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    if (enabled.load()) {
      try {
        if (d.object) {
          owner->intraProcess(d.object);
        } else if (d.bytes && d.bytes->size() >= static_cast<size_t>(CALLER_ID_SIZE)) {
          owner->callback(const_cast<uint8_t*>(d.bytes->data()), static_cast<int>(d.bytes->size()));
        }
      } catch (const std::exception& e) {
        quor::mtrace(8, "quorlib/core", __LINE__, "deliver", true, "callback of [%s] threw: %s",
                     info.topic.c_str(), e.what());
      } catch (...) {
        quor::mtrace(8, "quorlib/core", __LINE__, "deliver", true, "callback of [%s] threw", info.topic.c_str());
      }
    }
    d = Delivery();
    lock.lock();
  }
}

int PublisherState::countLocked() const {
  int n = static_cast<int>(local.size());
  for (const auto& t : remote) n += static_cast<int>(t.ids.size());
  return n;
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

bool Core::init(const std::string& name, const std::function<void()>& cb) {
  if (inited_.load()) return true;
  setNodeName(name);
  shutdown_cb_ = cb;
  pid_ = ::getpid();
  start_ = processStartTime(pid_);

  const char* env = std::getenv("QUOR_RUNTIME_DIR");
  dir_ = env && *env ? env : "/tmp/quor-" + std::to_string(::geteuid());
  bool created = false;
  {
    std::error_code ec;
    created = std::filesystem::create_directories(dir_, ec);
  }
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    coreLog(8, "runtime directory %s is not usable", dir_.c_str());
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    coreLog(8, "runtime directory %s belongs to another user", dir_.c_str());
    return false;
  }
  if (created) {
    ::chmod(dir_.c_str(), 0700);
  } else if (st.st_mode & 0077) {
    // Not ours to change (it may be a shared folder); peers are still
    // checked by their credentials on every link.
    coreLog(4, "runtime directory %s is open to other users", dir_.c_str());
  }

  const std::string base = std::to_string(pid_) + "-" + std::to_string(start_);
  record_path_ = dir_ + "/" + base + ".node";
  socket_path_ = dir_ + "/" + base + ".sock";
  sockaddr_un addr{};
  if (socket_path_.size() >= sizeof(addr.sun_path)) {
    coreLog(8, "runtime directory path too long for a socket: %s", dir_.c_str());
    return false;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path_.c_str());
  ::unlink(socket_path_.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    coreLog(8, "cannot listen on %s: %s", socket_path_.c_str(), std::strerror(errno));
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  ::chmod(socket_path_.c_str(), 0600);

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  setLinkEpoll(epoll_fd_);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ >= 0) ::inotify_add_watch(inotify_fd_, dir_.c_str(), IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE);
  for (int fd : {listen_fd_, wake_fd_, inotify_fd_}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  running_ = true;
  inited_ = true;
  writeRecord();

  if (::pipe2(signal_pipe_, O_CLOEXEC) == 0) {
    g_signal_fd = signal_pipe_[1];
    ::fcntl(signal_pipe_[1], F_SETFL, O_NONBLOCK);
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
  io_stop_ = false;
  io_thread_ = std::thread([this] { ioLoop(); });
  // Meet the processes already running before returning, so that what this
  // node registers next finds its peers at once.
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
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(atExit);
  }
  return true;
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

// ------------------------------------------------------------ local graph

bool Core::advertise(const std::shared_ptr<PublisherState>& p) {
  if (!running_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  pubs_[p->info.eid] = p;
  {
    std::lock_guard<std::mutex> pl(p->mutex);
    p->local.clear();
    p->remote.clear();
    for (auto& kv : subs_) {
      if (kv.second->joined && kv.second->info.matches(p->info)) p->local.push_back(kv.second);
    }
  }
  p->joined = true;
  for (auto& kv : links_) {
    auto& link = kv.second;
    if (!link->hello_done) continue;
    for (auto& e : link->endpoints) {
      if (!e.second.publisher) matchRemoteSub(link, e.second);
    }
    sendAnnounce(*link, p->info);
  }
  markRecordDirty();
  return true;
}

void Core::unadvertise(const std::shared_ptr<PublisherState>& p) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  if (!p->joined.exchange(false)) return;
  pubs_.erase(p->info.eid);
  {
    std::lock_guard<std::mutex> pl(p->mutex);
    p->local.clear();
    p->remote.clear();
  }
  sendWithdraw(p->info);
  markRecordDirty();
}

bool Core::subscribe(const std::shared_ptr<SubscriberState>& s) {
  if (!running_.load()) return false;
  {
    std::lock_guard<std::mutex> sl(s->mutex);
    s->stop = false;
    s->bound = s->info.reliable ? kReliableCap
                                : static_cast<size_t>(s->info.queue > 0 ? s->info.queue : kDefaultQueue);
  }
  s->thread = std::thread([s] { s->run(); });
  s->thread_id = s->thread.get_id();
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  subs_[s->info.eid] = s;
  s->joined = true;
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    if (!p->info.matches(s->info)) continue;
    std::lock_guard<std::mutex> pl(p->mutex);
    p->local.push_back(s);
    if (p->info.latch) {
      if (p->last_object && !s->wants_bytes) {
        s->push(Delivery{p->last_object, nullptr});
      } else if (p->last_bytes) {
        s->push(Delivery{nullptr, p->last_bytes});
      }
    }
  }
  for (auto& kv : links_) {
    if (kv.second->hello_done) sendAnnounce(*kv.second, s->info);
  }
  markRecordDirty();
  return true;
}

void Core::unsubscribe(const std::shared_ptr<SubscriberState>& s) {
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    if (s->joined.exchange(false)) {
      subs_.erase(s->info.eid);
      for (auto& kv : pubs_) {
        auto& p = kv.second;
        std::lock_guard<std::mutex> pl(p->mutex);
        p->local.erase(std::remove(p->local.begin(), p->local.end(), s), p->local.end());
      }
      sendWithdraw(s->info);
      markRecordDirty();
    }
  }
  {
    std::lock_guard<std::mutex> sl(s->mutex);
    s->stop = true;
    s->queue.clear();
  }
  s->cond.notify_all();
  if (s->thread.joinable()) {
    if (s->thread.get_id() == std::this_thread::get_id()) {
      s->thread.detach();  // withdrawn from inside its own delivery
    } else {
      s->thread.join();
    }
  }
}

int Core::publish(PublisherState& p, const std::shared_ptr<const quor::Msg>& object, SharedBytes bytes) {
  std::lock_guard<std::mutex> pl(p.mutex);
  bool need_bytes = p.info.latch || !p.remote.empty();
  for (auto& s : p.local) need_bytes = need_bytes || s->wants_bytes;
  if (!bytes && object && need_bytes) {
    auto b = std::make_shared<Bytes>(CALLER_ID_SIZE + object->serializedLength());
    std::memcpy(b->data(), callerId().data(), CALLER_ID_SIZE);
    object->serialize(b->data() + CALLER_ID_SIZE, static_cast<int>(b->size() - CALLER_ID_SIZE));
    bytes = std::move(b);
  }
  if (p.info.latch) {
    p.last_object = object;
    p.last_bytes = bytes;
  }
  int n = 0;
  for (auto& s : p.local) {
    s->push(object && !s->wants_bytes ? Delivery{object, nullptr} : Delivery{nullptr, bytes});
    ++n;
  }
  const int bound = p.info.queue > 0 ? p.info.queue : kDefaultQueue;
  for (auto& t : p.remote) {
    if (t.ids.empty() || t.link->closed()) continue;
    Bytes head = frameStart(kData);
    head.reserve(11 + 4 * t.ids.size());
    put32(head, p.info.eid);
    uint16_t count = static_cast<uint16_t>(t.ids.size());
    head.push_back(static_cast<uint8_t>(count & 0xff));
    head.push_back(static_cast<uint8_t>(count >> 8));
    for (uint32_t id : t.ids) put32(head, id);
    sealFrame(head, bytes->size());
    t.link->send(std::move(head), bytes, p.info.eid, bound);
    n += count;
  }
  return n;
}

// ---------------------------------------------------------------- remote

void Core::sendAnnounce(Link& link, const EndpointInfo& e) {
  Bytes b = frameStart(kAnnounce);
  put32(b, e.eid);
  b.push_back(e.publisher ? 1 : 0);
  put32(b, static_cast<uint32_t>(e.kind));
  b.push_back(e.latch ? 1 : 0);
  b.push_back(e.reliable ? 1 : 0);
  put32(b, static_cast<uint32_t>(e.queue));
  putStr(b, e.topic);
  putStr(b, e.type);
  putStr(b, e.md5);
  sealFrame(b, 0);
  link.send(std::move(b), nullptr, 0, 0);
}

void Core::sendWithdraw(const EndpointInfo& info) {
  for (auto& kv : links_) {
    if (!kv.second->hello_done) continue;
    Bytes b = frameStart(kWithdraw);
    put32(b, info.eid);
    b.push_back(info.publisher ? 1 : 0);
    sealFrame(b, 0);
    kv.second->send(std::move(b), nullptr, 0, 0);
  }
}

void Core::sendHello(Link& link) {
  Bytes b = frameStart(kHello);
  put32(b, static_cast<uint32_t>(pid_));
  put64(b, start_);
  putStr(b, nodeName());
  sealFrame(b, 0);
  link.send(std::move(b), nullptr, 0, 0);
}

// Adds a remote subscriber to every matching local publisher (graph lock held).
void Core::matchRemoteSub(const std::shared_ptr<Link>& link, const EndpointInfo& info) {
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    if (!p->info.matches(info)) continue;
    std::lock_guard<std::mutex> pl(p->mutex);
    RemoteTarget* target = nullptr;
    for (auto& t : p->remote) {
      if (t.link == link) target = &t;
    }
    if (!target) {
      p->remote.push_back(RemoteTarget{link, {}});
      target = &p->remote.back();
    }
    if (std::find(target->ids.begin(), target->ids.end(), info.eid) != target->ids.end()) continue;
    target->ids.push_back(info.eid);
    if (p->info.latch && p->last_bytes) {
      Bytes head = frameStart(kData);
      put32(head, p->info.eid);
      head.push_back(1);
      head.push_back(0);
      put32(head, info.eid);
      sealFrame(head, p->last_bytes->size());
      link->send(std::move(head), p->last_bytes, p->info.eid, p->info.queue > 0 ? p->info.queue : kDefaultQueue);
    }
  }
}

void Core::onLinkUp(const std::shared_ptr<Link>& link, pid_t pid, uint64_t start, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  link->peer_pid = pid;
  link->peer_start = start;
  link->peer_name = name;
  // A newer link to the same process replaces an older one.
  for (auto& kv : links_) {
    auto& other = kv.second;
    if (other != link && other->hello_done && other->peer_pid == link->peer_pid && other->peer_start == link->peer_start)
      other->close();
  }
  link->hello_done = true;
  for (auto& kv : pubs_) sendAnnounce(*link, kv.second->info);
  for (auto& kv : subs_) sendAnnounce(*link, kv.second->info);
  Bytes b = frameStart(kSynced);
  sealFrame(b, 0);
  link->send(std::move(b), nullptr, 0, 0);
}

void Core::onLinkDown(const std::shared_ptr<Link>& link) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto it = links_.find(link->fd());
  if (it != links_.end() && it->second == link) {
    links_.erase(it);
    if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, link->fd(), nullptr);
  }
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    std::lock_guard<std::mutex> pl(p->mutex);
    p->remote.erase(std::remove_if(p->remote.begin(), p->remote.end(),
                                   [&](const RemoteTarget& t) { return t.link == link; }),
                    p->remote.end());
  }
  link->endpoints.clear();
  link->close();
}

void Core::onAnnounce(const std::shared_ptr<Link>& link, const EndpointInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  link->endpoints[info.eid] = info;
  if (!info.publisher) matchRemoteSub(link, info);
}

void Core::onWithdraw(const std::shared_ptr<Link>& link, uint32_t eid) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto it = link->endpoints.find(eid);
  if (it == link->endpoints.end()) return;
  const bool was_sub = !it->second.publisher;
  link->endpoints.erase(it);
  if (!was_sub) return;
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    std::lock_guard<std::mutex> pl(p->mutex);
    for (auto& t : p->remote) {
      if (t.link == link) t.ids.erase(std::remove(t.ids.begin(), t.ids.end(), eid), t.ids.end());
    }
  }
}

void Core::onData(const std::shared_ptr<Link>& link, const uint8_t* p, size_t len) {
  Reader r{p, p + len};
  uint32_t pub = r.get<uint32_t>();
  uint16_t lo = r.get<uint8_t>(), hi = r.get<uint8_t>();
  uint16_t count = static_cast<uint16_t>(lo | (hi << 8));
  std::vector<uint32_t> ids;
  for (uint16_t i = 0; i < count && r.ok; ++i) ids.push_back(r.get<uint32_t>());
  if (!r.ok) return;
  size_t body = static_cast<size_t>(r.end - r.p);
  if (body < static_cast<size_t>(CALLER_ID_SIZE)) return;  // no caller id: dropped
  auto bytes = std::make_shared<const Bytes>(r.p, r.end);
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto src = link->endpoints.find(pub);
  if (src == link->endpoints.end() || !src->second.publisher) return;
  for (uint32_t id : ids) {
    auto it = subs_.find(id);
    if (it == subs_.end() || !it->second->joined || !it->second->info.matches(src->second)) continue;
    it->second->push(Delivery{nullptr, bytes});
  }
}

// ---------------------------------------------------------------- I/O loop

void Core::addLink(const std::shared_ptr<Link>& link) {
  // Room for a large message in one go; the kernel caps what it grants.
  int size = 4 << 20;
  if (::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    links_[link->fd()] = link;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = link->fd();
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, link->fd(), &ev);
  sendHello(*link);
}

void Core::connectTo(const NodeRecord& r) {
  const std::string path = dir_ + "/" + r.socket;
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  if (!peerTrusted(fd)) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto link = std::make_shared<Link>(fd, true);
  link->peer_pid = r.pid;
  link->peer_start = r.start;
  link->peer_name = r.name;
  addLink(link);
}

void Core::acceptOne() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peerTrusted(fd)) {
      ::close(fd);
      continue;
    }
    addLink(std::make_shared<Link>(fd, false));
  }
}

bool Core::handleFrame(const std::shared_ptr<Link>& link, const uint8_t* p, size_t len) {
  if (len < 1) return false;
  const uint8_t kind = p[0];
  Reader r{p + 1, p + len};
  if (!link->hello_done && kind != kHello) return false;
  switch (kind) {
    case kHello: {
      if (link->hello_done) return false;
      pid_t pid = static_cast<pid_t>(r.get<uint32_t>());
      uint64_t start = r.get<uint64_t>();
      std::string name = r.str();
      if (!r.ok) return false;
      if (link->outgoing && (pid != link->peer_pid || start != link->peer_start)) return false;
      onLinkUp(link, pid, start, name);
      return true;
    }
    case kAnnounce: {
      EndpointInfo e{};
      e.eid = r.get<uint32_t>();
      e.publisher = r.get<uint8_t>() != 0;
      e.kind = static_cast<int32_t>(r.get<uint32_t>());
      e.latch = r.get<uint8_t>() != 0;
      e.reliable = r.get<uint8_t>() != 0;
      e.queue = static_cast<int32_t>(r.get<uint32_t>());
      e.topic = r.str();
      e.type = r.str();
      e.md5 = r.str();
      if (!r.ok) return false;
      onAnnounce(link, e);
      return true;
    }
    case kWithdraw: {
      uint32_t eid = r.get<uint32_t>();
      r.get<uint8_t>();
      if (!r.ok) return false;
      onWithdraw(link, eid);
      return true;
    }
    case kData:
      onData(link, p + 1, len - 1);
      return true;
    case kSynced:
      link->synced = true;
      return true;
    default:
      return false;
  }
}

void Core::readLink(const std::shared_ptr<Link>& link) {
  Bytes& in = link->in;
  if (in.size() - link->in_used < 65536) in.resize(link->in_used + 65536);
  ssize_t n = ::read(link->fd(), in.data() + link->in_used, in.size() - link->in_used);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    onLinkDown(link);
    rescan();
    return;
  }
  link->in_used += static_cast<size_t>(n);
  size_t off = 0;
  bool bad = false;
  while (link->in_used - off >= 4) {
    uint32_t len;
    std::memcpy(&len, in.data() + off, 4);
    if (len == 0 || len > kMaxFrame) {
      bad = true;
      break;
    }
    if (link->in_used - off - 4 < len) {
      // Make room for the whole frame.
      if (in.size() < off + 4 + len) in.resize(off + 4 + len);
      break;
    }
    if (!handleFrame(link, in.data() + off + 4, len)) {
      bad = true;
      break;
    }
    off += 4 + len;
  }
  if (bad) {
    coreLog(4, "dropping link to %s (pid %d): malformed frame", link->peer_name.c_str(), static_cast<int>(link->peer_pid));
    onLinkDown(link);
    return;
  }
  if (off) {
    std::memmove(in.data(), in.data() + off, link->in_used - off);
    link->in_used -= off;
  }
  if (in.size() > (1u << 20) && link->in_used < 65536) {
    in.resize(65536);
    in.shrink_to_fit();
  }
}

void Core::markRecordDirty() {
  record_dirty_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }
}

void Core::writeRecord() {
  record_dirty_ = false;
  std::ostringstream os;
  os << "pid " << pid_ << "\nstart " << start_ << "\nname " << escape(nodeName()) << "\nsocket "
     << socket_path_.substr(dir_.size() + 1) << "\n";
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    auto line = [&](const EndpointInfo& e) {
      os << "endpoint " << e.eid << (e.publisher ? " pub " : " sub ") << e.kind << ' ' << e.latch << ' ' << e.reliable
         << ' ' << e.queue << ' ' << escape(e.topic) << ' ' << escape(e.type) << ' ' << escape(e.md5) << "\n";
    };
    for (auto& kv : pubs_) line(kv.second->info);
    for (auto& kv : subs_) line(kv.second->info);
  }
  const std::string tmp = dir_ + "/." + std::to_string(pid_) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << os.str();
    if (!out) {
      coreLog(8, "cannot write %s", tmp.c_str());
      return;
    }
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), record_path_.c_str()) != 0) coreLog(8, "cannot write %s", record_path_.c_str());
}

void Core::rescan() {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::map<pid_t, NodeRecord> alive;
  bool own_seen = false;
  const std::string own = record_path_.substr(dir_.size() + 1);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name.size() < 6 || name.compare(name.size() - 5, 5, ".node") != 0) continue;
    if (name == own) {
      own_seen = true;
      continue;
    }
    NodeRecord r;
    const std::string path = dir_ + "/" + name;
    bool parsed = false;
    try {
      parsed = parseRecord(path, r);
    } catch (const std::exception&) {
    }
    if (!parsed) continue;
    if (r.pid == pid_ && r.start == start_) continue;
    if (processStartTime(r.pid) != r.start) {
      // The process is gone: its record and socket are stale.
      ::unlink(path.c_str());
      ::unlink((dir_ + "/" + r.socket).c_str());
      continue;
    }
    alive[r.pid] = std::move(r);
  }
  ::closedir(d);
  if (!own_seen && running_.load()) writeRecord();

  std::vector<NodeRecord> to_connect;
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    for (auto& kv : alive) {
      const NodeRecord& r = kv.second;
      // The younger process of a pair connects, so a new node meets every
      // running one at start-up; start time and pid order every pair.
      if (r.start > start_ || (r.start == start_ && r.pid > pid_)) continue;
      bool linked = false;
      for (auto& l : links_) {
        if (l.second->peer_pid == r.pid && l.second->peer_start == r.start && !l.second->closed()) linked = true;
      }
      if (!linked) to_connect.push_back(r);
    }
  }
  for (auto& r : to_connect) connectTo(r);
  std::lock_guard<std::mutex> lock(records_mutex_);
  records_ = std::move(alive);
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
    if (record_dirty_.load()) writeRecord();
    auto now = std::chrono::steady_clock::now();
    if (scan || now - last_scan > std::chrono::milliseconds(kRescanMs)) {
      last_scan = now;
      rescan();
    }
  }
}

// ---------------------------------------------------------------- lists

std::vector<ShapeTopicInfo> Core::services() {
  std::vector<ShapeTopicInfo> out;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  const std::string self = nodeName();
  for (auto& kv : subs_) {
    const auto& e = kv.second->info;
    if (e.kind == 3) out.push_back(ShapeTopicInfo{e.topic, e.type, e.md5, self});
  }
  for (auto& l : links_) {
    for (auto& kv : l.second->endpoints) {
      const auto& e = kv.second;
      if (!e.publisher && e.kind == 3) out.push_back(ShapeTopicInfo{e.topic, e.type, e.md5, l.second->peer_name});
    }
  }
  return out;
}

std::string Core::nodeList() {
  std::vector<std::string> names;
  if (inited_.load()) names.push_back(nodeName());
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    for (auto& kv : records_) names.push_back(kv.second.name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto& n : names) out += n + "\n";
  return out;
}

std::string Core::topicList(bool published) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  std::string out;
  if (published) {
    for (auto& kv : pubs_) out += kv.second->info.topic + " " + kv.second->info.type + "\n";
  } else {
    for (auto& kv : subs_) {
      if (kv.second->info.kind != 3 && kv.second->info.kind != 5)
        out += kv.second->info.topic + " " + kv.second->info.type + "\n";
    }
  }
  return out;
}

}  // namespace core
}  // namespace quor
