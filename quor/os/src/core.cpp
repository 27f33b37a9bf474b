// Node life cycle, the process node handle and small process-wide helpers.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "transport/runtime.h"
#include "quor/os/time.h"

#if __has_include(<quor_msgs/Log.h>)
#include <quor_msgs/Log.h>
#define QUOR_HAVE_LOG 1
#endif
#if __has_include(<diagnostic_msgs/DiagnosticValue.h>)
#include <diagnostic_msgs/DiagnosticValue.h>
#define QUOR_HAVE_DIAG 1
#endif

namespace quor {

using core::Core;

void startClockFeed();

namespace {

class CoreNodeHandle : public NodeHandleBase {
 public:
  void log(const std::shared_ptr<const quor_msgs::Log>& record) override {
#ifdef QUOR_HAVE_LOG
    if (record && log_pub_) log_pub_->publish(record);
#endif
  }
  void diag(const diagnostic_msgs::DiagnosticValue& value) override {
#ifdef QUOR_HAVE_DIAG
    if (diag_pub_) diag_pub_->publish(value);
#endif
  }
  std::string getSubscribedTopicList() override { return Core::get().topicList(false); }
  std::string getPublishedTopicList() override { return Core::get().topicList(true); }
  std::string getServiceList() override {
    std::string out;
    for (auto& s : Core::get().services()) out += s.topic + " " + s.type + " " + s.md5 + " " + s.node + "\n";
    return out;
  }
  bool ok() override { return Core::get().ok(); }
  std::string getNodeList() override { return Core::get().nodeList(); }

  void start() {
#ifdef QUOR_HAVE_LOG
    log_pub_ = std::make_shared<Publisher>("/quorout", quor_msgs::Log());
    log_pub_->advertise(this, false, 50);
#endif
#ifdef QUOR_HAVE_DIAG
    diag_pub_ = std::make_shared<Publisher>("/diagnostics_value", diagnostic_msgs::DiagnosticValue());
    diag_pub_->advertise(this, false, 50);
#endif
  }
  Publisher* logPublisher() { return log_pub_.get(); }

 private:
  std::shared_ptr<Publisher> log_pub_;
  std::shared_ptr<Publisher> diag_pub_;
};

CoreNodeHandle& processHandle() {
  static CoreNodeHandle* handle = new CoreNodeHandle();  // lives as long as the process
  return *handle;
}

thread_local bool t_in_trace = false;

}  // namespace

nh::nh() : handle_(&processHandle()) {}

bool init(const std::string& name, const std::function<void()>& shutdown_callback, int node_type,
          const std::string& host, bool flag) {
  CoreNodeHandle& h = processHandle();
  if (h.inited) return true;
  const core::Status started = Core::get().init(name, shutdown_callback);
  if (!started.isOk()) {
    core::coreLog(TRACE_ERROR, "%s", started.what().c_str());
    return false;
  }
  h.mode = 0;
  h.inited = true;
  h.start();
  startClockFeed();
  return true;
}

void spin() { Core::get().spin(); }

void shutdown() { Core::get().shutdown(); }

std::string getNodeName() { return Core::get().nodeName(); }

void setNodeName(const std::string& name) { Core::get().setNodeName(name); }

namespace guid {
uint32_t uint32() {
  // Random base per process so call ids of a restarted process do not
  // repeat those of its previous run.
  static std::atomic<uint32_t> next{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  uint32_t v;
  do {
    v = next.fetch_add(1);
  } while (v == 0);
  return v;
}

std::string uuid() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  uint64_t a = gen(), b = gen();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}
}  // namespace guid

std::string getCallerId(const uint8_t* buffer, int length) {
  if (!buffer || length < CALLER_ID_SIZE) return std::string();
  size_t n = 0;
  while (n < static_cast<size_t>(CALLER_ID_SIZE) && buffer[n]) ++n;
  return std::string(reinterpret_cast<const char*>(buffer), n);
}

bool setCallerId(uint8_t* buffer, int length, const std::string& id) {
  if (!buffer || length < CALLER_ID_SIZE) return false;
  std::memset(buffer, 0, CALLER_ID_SIZE);
  std::memcpy(buffer, id.data(), std::min<size_t>(id.size(), CALLER_ID_SIZE));
  return true;
}

const std::string& ShapeTopicInfo::operator[](int i) const {
  switch (i) {
    case 0: return topic;
    case 1: return type;
    case 2: return md5;
    default: return node;
  }
}

void getServiceList(std::vector<ShapeTopicInfo>& list) { list = Core::get().services(); }

uint64_t serviceListVersion() { return Core::get().servicesVersion(); }

namespace path {
std::string root() {
  const char* env = std::getenv("QUOR_ROOT");
  std::string r = env && *env ? env : "/opt/zelk/install";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}
std::string etc() { return root() + "/etc"; }
}  // namespace path

namespace param {
std::string getQUOREtcPath() { return path::etc(); }
}  // namespace param

namespace {
// A source path as the checkout names it: the compiler's absolute path of
// the build machine is cut (a path outside the checkout stays as it is).
const char* sourcePath(const char* file) {
#ifdef QUOR_SOURCE_PREFIX
  static const size_t n = std::strlen(QUOR_SOURCE_PREFIX);
  if (file && std::strncmp(file, QUOR_SOURCE_PREFIX, n) == 0) return file + n;
#endif
  return file;
}
}  // namespace

void mtrace(int level, const char* file, int line, const char* function, bool flag, const char* format, ...) {
  file = sourcePath(file);
  char stack[512];
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(stack, sizeof stack, format ? format : "", ap);
  va_end(ap);
  std::string text;
  if (n >= static_cast<int>(sizeof stack)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), format, ap2);
    text.resize(static_cast<size_t>(n));
  } else {
    text = n > 0 ? stack : "";
  }
  va_end(ap2);
  if (level >= TRACE_INFO) {
    const char* tag = level >= TRACE_FATAL   ? "FATAL"
                      : level >= TRACE_ERROR ? "ERROR"
                      : level >= TRACE_WARN  ? "WARN"
                                             : "INFO";
    std::fprintf(stderr, "[%s] [%s] %s (%s:%d %s)\n", tag, getNodeName().c_str(), text.c_str(), file ? file : "",
                 line, function ? function : "");
  }
#ifdef QUOR_HAVE_LOG
  // A record sent from inside the log path itself would recurse.
  if (t_in_trace || !Core::get().ok()) return;
  Publisher* pub = processHandle().logPublisher();
  if (!pub) return;
  t_in_trace = true;
  auto rec = std::make_shared<quor_msgs::Log>();
  Time now = Time::now();
  rec->header.stamp = now;
  rec->level = static_cast<int8_t>(level);
  rec->name = getNodeName();
  rec->msg = text;
  rec->file = file ? file : "";
  rec->function = function ? function : "";
  rec->line = static_cast<uint32_t>(line);
  rec->pid = static_cast<uint64_t>(::getpid());
  rec->tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  pub->publish(std::shared_ptr<const quor_msgs::Log>(std::move(rec)));
  t_in_trace = false;
#endif
}

namespace cpu {
namespace {
// The CPUs the process was started on, read before main. A process confined
// to some CPUs (taskset, a cpuset) keeps its threads among them: a pinned
// thread that left them would compete with whatever runs on the CPU it asked
// for.
cpu_set_t startMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  return set;
}
const cpu_set_t g_start_mask = startMask();
}  // namespace

bool setaffinity(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  if (!CPU_ISSET(cpu, &g_start_mask)) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}
}  // namespace cpu

}  // namespace quor
