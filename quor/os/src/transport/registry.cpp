// Discovery: each process publishes a registration record in the runtime
// directory (written atomically), reads the others' records on inotify
// events and a slow rescan, removes the records of dead processes and
// connects to the older peers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "registry.h"
#include "runtime.h"

namespace quor {
namespace core {

namespace {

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

// The next word as a decimal number of at most `max`, digits only.
bool decimal(std::istream& in, unsigned long long max, unsigned long long& out) {
  std::string word;
  in >> word;
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(word.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

}  // namespace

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
      // Only a number a pid can be: one beyond it must not wrap to another
      // process's pid (or to -1, every process).
      unsigned long long v = 0;
      have_pid = decimal(ls, static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()), v) && v > 0;
      r.pid = have_pid ? static_cast<pid_t>(v) : 0;
    } else if (key == "start") {
      unsigned long long v = 0;
      have_start = decimal(ls, std::numeric_limits<uint64_t>::max(), v);
      r.start = v;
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

std::string recordText(pid_t pid, uint64_t start, const std::string& name, const std::string& socket,
                       const std::vector<EndpointInfo>& endpoints) {
  std::ostringstream os;
  os << "pid " << pid << "\nstart " << start << "\nname " << escape(name) << "\nsocket " << socket << "\n";
  for (const auto& e : endpoints) {
    os << "endpoint " << e.eid << (e.publisher ? " pub " : " sub ") << e.kind << ' ' << e.latch << ' ' << e.reliable
       << ' ' << e.queue << ' ' << escape(e.topic) << ' ' << escape(e.type) << ' ' << escape(e.md5) << "\n";
  }
  return os.str();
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
  std::vector<EndpointInfo> endpoints;
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    for (auto& kv : pubs_) endpoints.push_back(kv.second->info);
    for (auto& kv : subs_) endpoints.push_back(kv.second->info);
  }
  const std::string text = recordText(pid_, start_, nodeName(), socket_path_.substr(dir_.size() + 1), endpoints);
  const std::string tmp = dir_ + "/." + std::to_string(pid_) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) {
      coreLog(TRACE_ERROR, "cannot write %s", tmp.c_str());
      return;
    }
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), record_path_.c_str()) != 0) coreLog(TRACE_ERROR, "cannot write %s", record_path_.c_str());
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

}  // namespace core
}  // namespace quor
