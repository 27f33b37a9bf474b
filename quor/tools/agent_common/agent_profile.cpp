#include "quor/tools/agent_common/agent_profile.h"

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "quor/os/core.h"

namespace quor {

int SUB_QUEUE_SIZE = 50;
int CPU_AFFINITY = -1;

AgentProfile& agentProfile() {
  static AgentProfile profile;
  return profile;
}

namespace {
std::atomic<int> g_sessions{0};

bool parseCount(const char* name, long long low, long long high, long long* out) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || *end || v < low || v > high) {
    QUOR_TRACE(TRACE_WARN, "%s=\"%s\" is not a number in [%lld, %lld]; keeping the default", name, text, low, high);
    return false;
  }
  *out = v;
  return true;
}
}  // namespace

void loadAgentSettings() {
  AgentProfile& p = agentProfile();
  long long v = 0;
  if (parseCount("QUOR_AGENT_MAX_SESSIONS", 1, 100000, &v)) p.max_sessions = static_cast<int>(v);
  if (parseCount("QUOR_AGENT_MAX_MIRRORS", 1, 100000, &v)) p.max_mirrors = static_cast<int>(v);
  // At least one largest frame must fit.
  if (parseCount("QUOR_AGENT_QUEUE_BYTES", p.max_frame, 1LL << 40, &v)) p.queue_bytes = static_cast<size_t>(v);
  if (const char* addr = std::getenv("QUOR_AGENT_LISTEN_ADDR")) {
    asio::error_code ec;
    asio::ip::make_address_v4(addr, ec);
    if (*addr && !ec)
      p.listen_addr = addr;
    else if (*addr)
      QUOR_TRACE(TRACE_WARN, "QUOR_AGENT_LISTEN_ADDR=\"%s\" is not an IPv4 address; listening on %s", addr,
                 p.listen_addr.c_str());
  }
  p.remote_write.clear();
  if (const char* list = std::getenv("QUOR_AGENT_REMOTE_WRITE")) {
    std::string item;
    for (const char* c = list;; ++c) {
      if (*c == ',' || *c == ' ' || *c == '\0') {
        if (!item.empty()) p.remote_write.push_back(item[0] == '/' ? item : "/" + item);
        item.clear();
        if (*c == '\0') break;
      } else {
        item += *c;
      }
    }
  }
}

bool acquireSessionSlot() {
  const int limit = agentProfile().max_sessions;
  int n = g_sessions.load();
  do {
    if (n >= limit) return false;
  } while (!g_sessions.compare_exchange_weak(n, n + 1));
  return true;
}

void releaseSessionSlot() { g_sessions.fetch_sub(1); }

int openSessions() { return g_sessions.load(); }

void pinAgentThread() {
  if (CPU_AFFINITY >= 0) quor::cpu::setaffinity(CPU_AFFINITY);
}

bool udpLogAllowed(const char* text) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::system_clock::time_point> stamps;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = stamps.find(text);
  if (it != stamps.end()) {
    const auto since = now - it->second;
    if (since >= std::chrono::milliseconds(0) && since <= std::chrono::seconds(1)) return false;
  }
  stamps[text] = now;
  return true;
}

std::string cleanSessionName(const std::string& name) {
  constexpr size_t kMaxName = 256;
  std::string out = name.substr(0, kMaxName);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace quor
